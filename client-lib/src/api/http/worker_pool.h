// The threads that run the local API's handlers: plain blocking functions that may wait on
// the storage engine or a remote server for as long as that takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zelkon::api::detail {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Stops taking work, then waits at most `join_limit` for the threads to finish what they
  // run. Threads still busy after that are left to end on their own: a handler stuck on a
  // remote must not hold the server's end. Whatever they run must therefore own what it
  // uses (shared pointers), never refer to the pool or the server.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; dropped without running once the pool is stopping.
  void post(std::function<void()> task);
  // Drops queued tasks and lets the threads end after their current task.
  void stop();

  std::chrono::milliseconds join_limit{2000};

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelkon::api::detail
