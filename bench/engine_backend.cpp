// The storage engine behind the benchmark's key-value interface.
#include "kv_backend.h"

namespace zelkon::bench {

// Filled in once the engine's store and read operations are in place.
std::vector<BackendKind> engine_backends() { return {}; }

}  // namespace zelkon::bench
