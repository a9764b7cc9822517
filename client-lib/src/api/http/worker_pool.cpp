// The handler threads and their bounded end.
#include "api/http/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelkon::api::detail {

// Shared by the pool and each of its threads, so that a thread left running after the pool
// is gone still has its queue and counters.
struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::size_t running = 0;  // threads not yet ended
  std::vector<std::thread> threads;
};

namespace {

void work(const std::shared_ptr<WorkerPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->stopping) break;
    std::function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it owned goes before the next wait
    lock.lock();
  }
  --state->running;
  state->changed.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : state_(std::make_shared<State>()) {
  if (threads == 0) threads = 1;
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < threads; ++i) {
    auto state = state_;
    state_->threads.emplace_back([state] { work(state); });
    ++state_->running;
  }
}

WorkerPool::~WorkerPool() {
  stop();
  std::vector<std::thread> threads;
  bool all_ended = false;
  {
    std::unique_lock lock(state_->mutex);
    all_ended = state_->changed.wait_for(lock, join_limit, [&] { return state_->running == 0; });
    threads.swap(state_->threads);
  }
  for (auto& thread : threads) {
    if (all_ended)
      thread.join();
    else
      thread.detach();
  }
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(task));
  }
  state_->changed.notify_one();
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
  }
  state_->changed.notify_all();
}

}  // namespace zelkon::api::detail
