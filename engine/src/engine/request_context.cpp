// The system request context.
#include "engine/request_context.h"

namespace zelkon::engine {

RequestContext RequestContext::system() { return RequestContext{"system", nullptr}; }

}  // namespace zelkon::engine
