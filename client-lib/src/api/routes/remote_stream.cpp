// The pass-through of a remote GET: a transfer thread, a bounded queue and the answer body.
#include "api/routes/remote_stream.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "logging/log.h"

namespace zelkon::api {
namespace {

// The buffer reserved for what the transfer queues.
constexpr std::size_t kMaxChunk = 512 * 1024;

// Shared by the transfer thread (producer) and the answer body (consumer).
class TransferPipe {
 public:
  explicit TransferPipe(std::size_t limit) : limit_(limit) {}

  void publish_head(std::uint16_t status, const std::vector<remote::HttpHeader>& headers) {
    std::lock_guard lock(mutex_);
    head_ = RemoteStreamHead{status, headers};
    changed_.notify_all();
  }

  // Waits for room at most `stall`: a local reader that takes nothing for that long stalls the
  // transfer like a remote that sends nothing. False ends the transfer.
  bool push(std::string_view data, std::chrono::milliseconds stall) {
    std::unique_lock lock(mutex_);
    const bool room =
        changed_.wait_for(lock, stall, [&] { return abandoned_ || queued_.size() < limit_; });
    if (!room || abandoned_) return false;
    // One buffer for everything queued: no allocation per piece the transfer delivers.
    if (queued_.capacity() == 0) queued_.reserve(std::min(limit_, kMaxChunk));
    queued_.append(data);
    changed_.notify_all();
    return true;
  }

  void finish(bool complete, std::optional<RemoteStreamFailure> failure) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    complete_ = complete;
    failure_ = std::move(failure);
    changed_.notify_all();
  }

  // The head, or the failure that came instead; none when `deadline` passed first.
  std::optional<std::expected<RemoteStreamHead, RemoteStreamFailure>> wait_head(
      std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return head_.has_value() || finished_; });
    if (head_) return *head_;
    if (finished_) {
      RemoteStreamFailure failure = failure_.value_or(
          RemoteStreamFailure{RemoteStreamFailure::Kind::kTransport, "no answer", 0});
      return std::unexpected(std::move(failure));
    }
    return std::nullopt;
  }

  BodyStream::Chunk take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return !queued_.empty() || finished_; });
    BodyStream::Chunk chunk;
    if (!queued_.empty()) {
      chunk.kind = BodyStream::Chunk::Kind::kData;
      chunk.data.swap(queued_);  // all of it; the transfer refills a fresh buffer
      changed_.notify_all();
    } else if (finished_) {
      chunk.kind = complete_ ? BodyStream::Chunk::Kind::kEnd : BodyStream::Chunk::Kind::kAbort;
    }
    return chunk;
  }

  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  const std::size_t limit_;
  // Guards everything below; never held across a remote call.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<RemoteStreamHead> head_;
  std::string queued_;  // received, not yet taken
  bool finished_ = false;
  bool complete_ = false;
  bool abandoned_ = false;
  std::optional<RemoteStreamFailure> failure_;
};

void run_transfer(remote::RemoteClient client, std::string url, RemoteRouteLimits limits,
                  RemoteStreamOptions options, std::shared_ptr<TransferPipe> pipe,
                  remote::CancelToken cancel) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool passing = false;  // this answer's head was published: its body is the answer's
    remote::HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::milliseconds(0);  // none: the stall limit watches instead
    request.connect_timeout = limits.connect_timeout;
    request.stall_limit = limits.stall_limit;
    request.cancel = cancel;
    request.sink_every_status = options.any_status;
    request.stop_after_head = options.head_only;
    request.on_head = [&](std::uint16_t status, const std::vector<remote::HttpHeader>& headers) {
      if (attempt == 0 && status == 401) return true;  // answered again below
      if (!options.any_status && (status < 200 || status > 299)) return true;
      passing = true;
      pipe->publish_head(status, headers);
      return true;
    };
    request.body_sink = [&](std::string_view chunk) {
      return !passing || pipe->push(chunk, limits.stall_limit);
    };
    auto answer = client.send_authorized(request);
    if (answer && answer->status == 401 && attempt == 0) {
      logging::debug(remote::kRemoteLogTarget,
                     "RemoteClient: 401 from engine, invalidating JWT and retrying once");
      client.invalidate_jwt();
      continue;
    }
    if (!answer) {
      if (passing) {
        logging::warn(kFilesLogTarget, "passing on {} broke: {}", url, answer.error().message);
        pipe->finish(false, std::nullopt);
      } else {
        pipe->finish(false, RemoteStreamFailure{RemoteStreamFailure::Kind::kTransport,
                                                answer.error().message, 0});
      }
      return;
    }
    if (!passing) {
      pipe->finish(false,
                   RemoteStreamFailure{RemoteStreamFailure::Kind::kStatus, {}, answer->status});
      return;
    }
    pipe->finish(true, std::nullopt);
    return;
  }
}

class PipeBodyStream : public BodyStream {
 public:
  PipeBodyStream(std::shared_ptr<TransferPipe> pipe, remote::CancelToken cancel, std::thread thread)
      : pipe_(std::move(pipe)), cancel_(std::move(cancel)), thread_(std::move(thread)) {}
  ~PipeBodyStream() override {
    // The answer ended (finished, client gone, shutdown): the transfer stops within its poll.
    pipe_->abandon();
    cancel_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  Chunk next(std::chrono::milliseconds wait) override { return pipe_->take(wait); }

 private:
  std::shared_ptr<TransferPipe> pipe_;
  remote::CancelToken cancel_;
  std::thread thread_;
};

}  // namespace

std::expected<StartedRemoteStream, RemoteStreamFailure> start_remote_stream(
    const remote::RemoteClient& client, std::string url, const RemoteRouteLimits& limits,
    RemoteStreamOptions options) {
  auto pipe = std::make_shared<TransferPipe>(options.queue_bytes);
  remote::CancelToken cancel;
  std::thread thread(run_transfer, client, url, limits, options, pipe, cancel);
  // The transfer bounds itself (connect limit, then the stall limit for each answer); this
  // deadline only guards against a head that never completes while bytes trickle in.
  const auto deadline =
      std::chrono::steady_clock::now() + 2 * limits.connect_timeout + 4 * limits.stall_limit;
  auto head = pipe->wait_head(deadline);
  if (!head || !*head) {
    pipe->abandon();
    cancel.cancel();
    thread.join();
    if (!head)
      return std::unexpected(RemoteStreamFailure{RemoteStreamFailure::Kind::kTransport,
                                                 "GET " + url + ": no answer in time", 0});
    return std::unexpected(std::move(head->error()));
  }
  StartedRemoteStream started;
  started.head = std::move(**head);
  started.body = std::make_shared<PipeBodyStream>(pipe, cancel, std::move(thread));
  return started;
}

}  // namespace zelkon::api
