// The thread of the one update apply a client may run: started by the apply route, stopped by
// the client's shutdown, so that an apply never outlives the state, the log or the process's
// exit path it uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "remote/http_client.h"

namespace zelkon::update {

class ApplyWorker {
 public:
  // How long stop() waits for an apply to end once its download is cancelled: what is left
  // then (the digest of the last blocks, an fsync, a rename) takes a moment, not this long.
  static constexpr std::chrono::milliseconds kStopLimit{10'000};

  explicit ApplyWorker(std::chrono::milliseconds stop_limit = kStopLimit)
      : stop_limit_(stop_limit) {}
  // Stops as stop() does.
  ~ApplyWorker();
  ApplyWorker(const ApplyWorker&) = delete;
  ApplyWorker& operator=(const ApplyWorker&) = delete;

  // Runs `apply` on the worker's thread, `cancel` being the token its download watches.
  // False, and nothing started, while another apply holds the worker (one that succeeded
  // holds it for good: the client is about to end) or once stop() was called.
  bool try_start(remote::CancelToken cancel, std::function<void()> apply);
  // Lets a later try_start run: called by a failed apply as its last step.
  void release();

  // Cancels the running apply's download and waits up to the stop limit for its thread; a
  // thread that has not ended by then is left to the process's exit, with an error logged.
  // Later calls to try_start fail. Called once the server no longer takes requests.
  void stop();

 private:
  // Shared with the thread, which may outlive the worker when the stop limit passed.
  struct State {
    std::mutex mutex;  // guards everything below; never held while an apply runs its steps
    std::condition_variable ended;
    bool busy = false;     // an apply holds the worker
    bool running = false;  // the thread has not yet returned from its apply
    bool stopped = false;
    std::optional<remote::CancelToken> cancel;
  };

  std::chrono::milliseconds stop_limit_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // touched under state_->mutex
};

}  // namespace zelkon::update
