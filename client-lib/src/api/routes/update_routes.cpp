// The update routes and the apply task behind the progress stream.
#include "api/routes/update_routes.h"

#include <thread>
#include <utility>

#include "api/routes/detached_tasks.h"
#include "logging/log.h"
#include "model/json.h"
#include "update/update_endpoint.h"

namespace zelkon::api {
namespace {

// The apply route's body: one compact JSON line per progress event, ending once the apply
// has closed its end and every event is written. The channel's reader closes when the answer
// goes, so an apply whose reader left runs on without blocking.
class ProgressBodyStream : public BodyStream {
 public:
  explicit ProgressBodyStream(std::shared_ptr<update::ProgressChannel> channel)
      : channel_(std::move(channel)) {}
  ~ProgressBodyStream() override { channel_->close_receiving(); }

  Chunk next(std::chrono::milliseconds wait) override {
    auto received = channel_->receive_for(wait);
    switch (received.status) {
      case update::ProgressChannel::Received::Status::kEvent:
        return {Chunk::Kind::kData, model::to_json_compact(received.event) + "\n"};
      case update::ProgressChannel::Received::Status::kClosed:
        return {Chunk::Kind::kEnd, {}};
      case update::ProgressChannel::Received::Status::kEmpty:
        break;
    }
    return {Chunk::Kind::kIdle, {}};
  }

 private:
  std::shared_ptr<update::ProgressChannel> channel_;
};

Response status_answer(const UpdateState& update) {
  return Response::json(200, model::to_json_compact(update.read()));
}

}  // namespace

void run_update_check(UpdateState& state, const update::CheckOptions& options) {
  state.replace(update::check_for_update(options));
}

Handler update_status_handler(std::shared_ptr<ClientState> state) {
  return [state = std::move(state)](const Request&) { return status_answer(*state->update); };
}

Handler check_for_update_handler(std::shared_ptr<ClientState> state) {
  // A check can wait on the update service for its whole time-out: it must not hold one of
  // the server's few workers meanwhile. The task holds only the update record.
  auto tasks = std::make_shared<DetachedTasks>();
  return [update = state->update, tasks](const Request&) {
    return tasks->run([update] {
      run_update_check(*update);
      return status_answer(*update);
    });
  };
}

Handler apply_update_handler(std::shared_ptr<ClientState> state, update::ApplyOptions options,
                             std::chrono::milliseconds exit_grace) {
  return [state = std::move(state), options = std::move(options), exit_grace](const Request&) {
    model::UpdateStatus status = state->update->read();
    if (!status.available) return Response::text(409, "no update available");

    auto channel = std::make_shared<update::ProgressChannel>();
    update::ApplyOptions apply_options = options;
    remote::CancelToken cancel;
    apply_options.cancel = cancel;
    // The thread holds what it uses, not the client state: the worker it runs on belongs to
    // that state and stops it.
    std::shared_ptr<update::ApplyWorker> worker = state->update_apply;
    std::shared_ptr<ShutdownNotify> shutdown = state->shutdown_notify;
    auto apply = [worker, shutdown, channel, status = std::move(status),
                  apply_options = std::move(apply_options), exit_grace] {
      update::ProgressSender progress(channel);
      auto applied = update::apply_update(status, progress, apply_options);
      if (!applied) {
        logging::warn(update::kUpdateLogTarget, "update apply failed: {}: {}",
                      applied.error().message, applied.error().cause);
        progress.send(model::UpdateProgress::error(applied.error().message));
        progress.close();
        worker->release();
        return;
      }
      progress.close();
      // The stream's last lines go out before the server drains; a shutdown already under
      // way cuts the wait short.
      if (shutdown) {
        shutdown->wait_for(exit_grace);
      } else {
        std::this_thread::sleep_for(exit_grace);
      }
      logging::info(update::kUpdateLogTarget,
                    "update applied — exiting to let relauncher swap in new binary");
      if (shutdown) shutdown->notify();
    };
    // Two applies would write and rename one staged file at once; the second is refused.
    if (!worker->try_start(cancel, std::move(apply))) {
      return Response::text(409, "update already in progress");
    }
    // A shutdown during the download ends the transfer instead of holding the exit.
    if (shutdown) shutdown->on_notify([cancel] { cancel.cancel(); });

    Response response = Response::streamed(200, "application/x-ndjson",
                                           std::make_shared<ProgressBodyStream>(channel));
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("X-Accel-Buffering", "no");
    return response;
  };
}

}  // namespace zelkon::api
