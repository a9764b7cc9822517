// The same bytes sent on several connections at once, so that the server's two io threads
// run sessions side by side and hand coroutines to each other: what one thread frees, the other
// must never reuse (a fault of that kind shows only under this concurrency).
#include <barrier>
#include <thread>
#include <vector>

#include "api/http/fuzz_server.h"

namespace {
constexpr int kConnections = 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t port = zelkon::api::fuzzing::server().port;
  std::barrier start(kConnections);
  std::vector<std::jthread> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.emplace_back([&] {
      start.arrive_and_wait();
      zelkon::api::fuzzing::exchange(port, data, size);
    });
  return 0;
}
