// The system routes of the local API that this build serves: the shutdown request.
#pragma once

#include <memory>
#include <string_view>

#include "api/client_state.h"
#include "api/http/router.h"

namespace zelkon::api {

inline constexpr std::string_view kSystemLogTarget = "zelkon_client_lib::api::routes::system";

// POST /api/v1/shutdown: logs the request, notifies the state's shutdown notification when one
// is set, and answers {"message":"shutdown initiated"} at once. The body is ignored.
Handler shutdown_handler(std::shared_ptr<ClientState> state);

}  // namespace zelkon::api
