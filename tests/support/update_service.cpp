// The stand-in update service on cpp-httplib.
#include "update_service.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zelkon::update_service {

// Runs an HTTP server on a background thread and answers version and download requests from a
// script that tests may change while it runs. Handlers run on pool threads: they record the
// request and copy the scripted answer under the mutex, then work on the copy, so slow transfers
// do not block the setters. One condition variable wakes both hung version requests and paused
// downloads, on shutdown or when a new version answer arrives. Stopping must raise the flag before
// the server is joined.
struct UpdateService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable stop_changed;
  bool stopping = false;
  VersionAnswer version{};
  std::map<std::string, ServedFile> files;
  std::vector<std::string> version_queries;
  std::vector<std::string> download_targets;

  // Waits `duration` unless the service stops first; false when it stopped.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate ignores wake-ups caused by a new version answer, so the pause then goes on for
    // its remaining time.
    return !stop_changed.wait_for(lock, duration, [this] { return stopping; });
  }

  void answer_version(const httplib::Request& request, httplib::Response& response) {
    VersionAnswer answer;
    {
      std::lock_guard lock(mutex);
      const auto at = request.target.find('?');
      version_queries.push_back(at == std::string::npos ? "" : request.target.substr(at + 1));
      answer = version;
    }
    if (answer.hang) {
      // Held until the service stops or the test scripts an answer that does not hang.
      std::unique_lock lock(mutex);
      // Waiting releases the mutex, which lets set_version_answer get in. A new answer that hangs
      // too keeps the request waiting.
      stop_changed.wait(lock, [this] { return stopping || !version.hang; });
      if (stopping) return;
      // Read again under the lock, because the copy taken above is the hanging answer.
      answer = version;
    }
    response.status = answer.status;
    if (!answer.body.empty()) response.set_content(answer.body, "application/json");
  }

  void answer_download(const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.matches[1];
    std::optional<ServedFile> served;
    {
      std::lock_guard lock(mutex);
      download_targets.push_back(request.target);
      auto it = files.find(name);
      // A copy, so a later serve_file for this name changes new requests but not a download
      // already under way.
      if (it != files.end()) served = it->second;
    }
    if (!served) {
      response.status = 404;
      return;
    }
    response.status = served->status;
    if (served->status != 200) return;
    const int fd = ::open(served->content.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      response.status = 500;
      return;
    }
    const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
    // The provider runs after this handler has returned, and std::function needs it copyable.
    // Sharing the descriptor closes it once, when the last copy of the provider goes.
    auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    // Called repeatedly with the offset reached so far, sending at most one chunk per call.
    // Returning false aborts the transfer.
    auto provide = [this, shared_fd, served = *served, size](std::size_t offset,
                                                             httplib::DataSink& sink) {
      if (served.cut_after && offset >= *served.cut_after) return false;  // cut: close
      if (offset >= size) {
        // A chunked body has no announced end, so it must be finished explicitly; with a length,
        // httplib stops at that size.
        if (!served.content_length) sink.done();
        return true;
      }
      if (served.chunk_delay.count() > 0 && !pause(served.chunk_delay)) return false;
      std::uint64_t length = std::min<std::uint64_t>(served.chunk_size, size - offset);
      // Makes the cut exact. With 65536-byte chunks and a cut at 100000, a larger file goes out as
      // 65536 and then 34464 bytes, and the next call aborts.
      if (served.cut_after) length = std::min<std::uint64_t>(length, *served.cut_after - offset);
      std::string buffer(length, '\0');
      // Reads at an explicit offset, so the position that lseek left at the end does not matter. A
      // short read is fine: the next call resumes after the bytes sent.
      const ssize_t n = ::pread(*shared_fd, buffer.data(), length, static_cast<off_t>(offset));
      if (n <= 0) return false;
      return sink.write(buffer.data(), static_cast<std::size_t>(n));
    };
    if (served->content_length) {
      // The full file size is announced even when a cut is scripted, so the client sees a body
      // shorter than promised.
      response.set_content_provider(
          size, "application/octet-stream",
          [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return provide(offset, sink);
          });
    } else {
      response.set_chunked_content_provider("application/octet-stream", provide);
    }
  }
};

UpdateService::UpdateService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<UpdateService>, std::string> UpdateService::start() {
  auto impl = std::make_unique<Impl>();
  // Handlers keep this raw pointer. It stays valid because moving the unique_ptr into
  // UpdateService does not move the Impl itself.
  Impl* raw = impl.get();
  // A hung or paused request occupies one of these eight workers for as long as it waits.
  raw->server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  raw->server.set_keep_alive_timeout(1);
  raw->server.set_tcp_nodelay(true);
  raw->server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  raw->server.Get("/api/version",
                  [raw](const httplib::Request& request, httplib::Response& response) {
                    raw->answer_version(request, response);
                  });
  raw->server.Get("/downloads/([^/]+)",
                  [raw](const httplib::Request& request, httplib::Response& response) {
                    raw->answer_download(request, response);
                  });
  raw->port = raw->server.bind_to_any_port("127.0.0.1");
  if (raw->port <= 0) return std::unexpected("cannot listen on 127.0.0.1");
  // The port is already bound, so base_url is known by now. Waiting for is_running ensures that a
  // stop right after start meets a running server.
  raw->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  while (!raw->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<UpdateService>(new UpdateService(std::move(impl)));
}

UpdateService::~UpdateService() {
  {
    std::lock_guard lock(impl_->mutex);
    // Must come before the join: a handler still waiting on the condition would keep its worker,
    // and so the listening thread, from finishing.
    impl_->stopping = true;
  }
  impl_->stop_changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string UpdateService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void UpdateService::set_version_answer(VersionAnswer answer) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->version = std::move(answer);
  }
  impl_->stop_changed.notify_all();
}

void UpdateService::serve_file(const std::string& file, ServedFile served) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[file] = std::move(served);
}

std::vector<std::string> UpdateService::version_queries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->version_queries;
}

std::vector<std::string> UpdateService::download_targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->download_targets;
}

}  // namespace zelkon::update_service
