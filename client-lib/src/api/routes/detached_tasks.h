// Handler work that may block for long (a sync pass, a dialog the user keeps open) runs on a
// thread of its own, and its answer is deferred, so the server's few workers stay free.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "api/http/router.h"

namespace zelkon::api {

class DetachedTasks {
 public:
  DetachedTasks() = default;
  // Waits for every task still running: the owner makes them end first (cancel, stop).
  ~DetachedTasks();
  DetachedTasks(const DetachedTasks&) = delete;
  DetachedTasks& operator=(const DetachedTasks&) = delete;

  // Starts `work` on a new thread and returns the deferred answer it will give.
  Response run(std::function<Response()> work);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  // Joins the threads of finished tasks; called with mutex_ held.
  void reap_finished();

  std::mutex mutex_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace zelkon::api
