// GET /api/v1/status: the running client's liveness and identity report.
#pragma once

#include <memory>

#include "api/client_state.h"
#include "api/http/router.h"
#include "model/answers.h"

namespace zelkon::api {

// "running", the version, whole seconds since the state was built, the stored client identity
// (null members when the state store yields none) and the absolute paths of config.yaml and of
// the state database. Reads no configuration.
model::StatusResponse build_status(const ClientState& state);

Handler status_handler(std::shared_ptr<ClientState> state);

}  // namespace zelkon::api
