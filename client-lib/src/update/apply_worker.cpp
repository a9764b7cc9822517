// The apply thread's start, release and bounded stop.
#include "update/apply_worker.h"

#include <utility>

#include "logging/log.h"
#include "update/update_endpoint.h"

namespace zelkon::update {

ApplyWorker::~ApplyWorker() { stop(); }

bool ApplyWorker::try_start(remote::CancelToken cancel, std::function<void()> apply) {
  std::thread finished;  // the last apply's thread, joined outside the lock
  {
    std::lock_guard lock(state_->mutex);
    if (state_->busy || state_->stopped) return false;
    state_->busy = true;
    state_->running = true;
    state_->cancel = cancel;
    finished = std::move(thread_);
    thread_ = std::thread([state = state_, apply = std::move(apply)] {
      apply();
      std::lock_guard lock(state->mutex);
      state->running = false;
      state->ended.notify_all();
    });
  }
  // It released the worker as its apply's last step, so it has all but returned.
  if (finished.joinable()) finished.join();
  return true;
}

void ApplyWorker::release() {
  std::lock_guard lock(state_->mutex);
  state_->busy = false;
}

void ApplyWorker::stop() {
  std::thread thread;
  bool ended = true;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopped = true;
    if (state_->cancel) state_->cancel->cancel();
    const bool on_own_thread = thread_.get_id() == std::this_thread::get_id();
    if (!on_own_thread) {
      ended = state_->ended.wait_for(lock, stop_limit_, [this] { return !state_->running; });
    }
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  if (ended && thread.get_id() != std::this_thread::get_id()) {
    thread.join();
    return;
  }
  if (!ended) {
    logging::error(kUpdateLogTarget, "update apply did not end within {} ms of the shutdown",
                   stop_limit_.count());
  }
  thread.detach();
}

}  // namespace zelkon::update
