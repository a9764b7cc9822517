// A few threads kept for a pass, that run the jobs of one batch side by side in the background.
//
// The pull syncs each group of downloaded files on them while the next group arrives. Starting
// threads for every group cost as much as the syncs themselves on a busy machine; these start
// with the first batch and stop with the object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelkon::sync {

class ParallelJobs {
 public:
  explicit ParallelJobs(std::size_t threads) : threads_(threads == 0 ? 1 : threads) {}
  // Waits for the running batch, then stops the threads.
  ~ParallelJobs();
  ParallelJobs(const ParallelJobs&) = delete;
  ParallelJobs& operator=(const ParallelJobs&) = delete;

  // Runs job(0) .. job(count - 1), each once, on the threads, and returns at once. The batch
  // before must be waited for first. The job runs on several threads at a time: what it touches
  // for one index is its own.
  void start(std::size_t count, std::function<void(std::size_t)> job);
  // Returns once every job of the last batch has run (at once when none was started).
  void wait();

 private:
  void work();

  const std::size_t threads_;
  // mu_ guards everything below; it is never held while a job runs.
  std::mutex mu_;
  std::condition_variable wake_;  // a batch was started, or the threads are to stop
  std::condition_variable done_;  // the last job of a batch has finished
  std::function<void(std::size_t)> job_;
  std::size_t count_ = 0;     // jobs of the running batch
  std::size_t next_ = 0;      // the next job to hand out
  std::size_t finished_ = 0;  // jobs of the batch that have run
  bool stopping_ = false;
  // Started with the first batch; declared last, so that they are joined before the rest goes.
  std::vector<std::jthread> workers_;
};

}  // namespace zelkon::sync
