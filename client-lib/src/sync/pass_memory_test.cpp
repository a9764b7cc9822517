// The figure a pass reads to decide whether to give freed memory back.
#include "sync/pass_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace zelkon::sync {
namespace {

// RssAnon of /proc/self/status in bytes: the anonymous pages the system counts as resident.
std::uint64_t anonymous_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;  // kB
  }
  return 0;
}

// It is the process's anonymous memory as the system counts it, in bytes, and follows the
// memory the process touches.
TEST(PrivateResidentBytes, IsTheAnonymousMemoryTheSystemCounts) {
  const std::uint64_t before = private_resident_bytes();
  ASSERT_GT(before, 0u);
  constexpr std::size_t kTouched = 32u << 20;
  auto block = std::make_unique<char[]>(kTouched);
  std::memset(block.get(), 1, kTouched);
  const std::uint64_t after = private_resident_bytes();
  const std::uint64_t counted = anonymous_resident_bytes();
  EXPECT_GE(after, before + kTouched * 3 / 4);
  // Read a moment apart, the two may differ by what was touched between them.
  constexpr std::uint64_t kSlack = 4u << 20;
  EXPECT_LT(after, counted + kSlack);
  EXPECT_GT(after + kSlack, counted);
  EXPECT_EQ(block[kTouched - 1], 1);
}

}  // namespace
}  // namespace zelkon::sync
