// Threads of long handler work.
#include "api/routes/detached_tasks.h"

#include <exception>
#include <utility>

#include "logging/log.h"

namespace zelkon::api {

DetachedTasks::~DetachedTasks() {
  std::lock_guard lock(mutex_);
  for (auto& task : tasks_) task.thread.join();
}

Response DetachedTasks::run(std::function<Response()> work) {
  auto deferred = std::make_shared<DeferredResponse>();
  std::lock_guard lock(mutex_);
  reap_finished();
  auto& task = tasks_.emplace_back();
  task.thread = std::thread([work = std::move(work), deferred, done = task.done] {
    Response answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      logging::error("zelkon_client_lib::api", "detached handler work failed: {}", e.what());
      answer = Response::text(500, "internal error");
    }
    deferred->complete(std::move(answer));
    done->store(true);
  });
  return Response::later(std::move(deferred));
}

void DetachedTasks::reap_finished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zelkon::api
