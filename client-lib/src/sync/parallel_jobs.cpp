// ParallelJobs: a batch of indexed jobs handed out one index at a time to a few kept threads.
#include "sync/parallel_jobs.h"

#include <utility>

namespace zelkon::sync {

ParallelJobs::~ParallelJobs() {
  wait();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.clear();  // joins them
}

void ParallelJobs::start(std::size_t count, std::function<void(std::size_t)> job) {
  if (count == 0) return;
  {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    count_ = count;
    next_ = 0;
    finished_ = 0;
  }
  if (workers_.empty()) {
    workers_.reserve(threads_);
    for (std::size_t t = 0; t < threads_; ++t) workers_.emplace_back([this] { work(); });
  }
  wake_.notify_all();
}

void ParallelJobs::wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return finished_ == count_; });
}

void ParallelJobs::work() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || next_ < count_; });
    if (stopping_) return;
    const std::size_t index = next_++;
    lock.unlock();
    job_(index);
    lock.lock();
    if (++finished_ == count_) done_.notify_all();
  }
}

}  // namespace zelkon::sync
