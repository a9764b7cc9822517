// The shutdown route.
#include "api/routes/system_routes.h"

#include <utility>

#include "logging/log.h"

namespace zelkon::api {

// Requests the shutdown through a notification instead of exiting here, so the worker running this
// handler can still return its answer.
Handler shutdown_handler(std::shared_ptr<ClientState> state) {
  return [state = std::move(state)](const Request&) {
    logging::info(kSystemLogTarget, "shutdown requested via API");
    if (state->shutdown_notify) state->shutdown_notify->notify();
    return Response::json(200, R"({"message":"shutdown initiated"})");
  };
}

}  // namespace zelkon::api
