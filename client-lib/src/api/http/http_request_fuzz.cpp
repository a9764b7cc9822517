// Any bytes sent on one connection to the local API's server: it answers or closes, within
// its time limits, and never crashes. The server runs once per process, with short limits.
#include "api/http/fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelkon::api::fuzzing::exchange(zelkon::api::fuzzing::server().port, data, size);
  return 0;
}
