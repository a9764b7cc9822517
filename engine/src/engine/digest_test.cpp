#include "engine/digest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zelkon::engine {
namespace {

// b3sum, a separate implementation of the same function, is the oracle.
std::string b3sum_of(const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / ("digest_test_" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << content;
  std::string cmd = "b3sum --no-names " + path.string();
  FILE* pipe = popen(cmd.c_str(), "r");
  std::array<char, 128> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  pclose(pipe);
  std::filesystem::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sumAcrossChunkBoundaries) {
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 65536u, 1000003u}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 251);
    EXPECT_EQ(to_hex(blake3(content)), b3sum_of(content)) << "size " << size;
  }
}

// The direct hashing of one chunk against the library, at every length up to a chunk (each
// block boundary and padding) and past it.
TEST(Blake3, SmallInputsHashAsTheLibraryDoes) {
  std::vector<std::uint8_t> bytes(1100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    const std::span<const std::uint8_t> input(bytes.data(), size);
    ASSERT_EQ(to_hex(blake3_small(input)), to_hex(blake3(input))) << "size " << size;
  }
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::string content(100000, 'x');
  Blake3Hasher h;
  h.update(std::string_view(content).substr(0, 7));
  h.update(std::string_view(content).substr(7));
  EXPECT_EQ(h.finalize(), blake3(content));
}

}  // namespace
}  // namespace zelkon::engine
