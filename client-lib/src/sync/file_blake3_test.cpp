// Streamed BLAKE3 file digests, checked against the b3sum command.
#include "sync/file_blake3.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;

// Needs the b3sum command on the PATH. If it can't run, the text returned is no digest and the
// comparison fails, so the test is not silently passed. The path is put between single quotes for
// the shell and must not contain one.
std::string b3sum(const fs::path& file) {
  std::string command = fmt::format("b3sum --no-names '{}'", file.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[128] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class FileBlake3 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = fs::temp_directory_path() / fmt::format("zelkon-s1-b3-{}", ::getpid());
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FileBlake3, AgreesWithB3sumAcrossReadBoundaries) {
  // A fixed seed, so each run hashes the same bytes.
  std::mt19937 random(7);
  // Sizes around the 256 KiB read size and BLAKE3's 1 KiB chunk.
  for (std::size_t size : {0u, 1u, 1024u, 1025u, 262'143u, 262'144u, 262'145u, 600'001u}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const fs::path file = dir / fmt::format("f{}", size);
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the file is hashed.
    std::ofstream(file, std::ios::binary) << bytes;
    auto digest = blake3_of_file(file);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(digest->size, size);
    EXPECT_EQ(digest->blake3_hex, b3sum(file));
    // Ties the in-memory digest to the streamed one.
    EXPECT_EQ(blake3_hex(bytes), digest->blake3_hex);
  }
}

TEST_F(FileBlake3, ReportsMissingFilesFoldersAndCancellation) {
  EXPECT_EQ(blake3_of_file(dir / "absent").error(), std::errc::no_such_file_or_directory);
  // On Linux a folder can be opened for reading, so this error comes from the first read and not
  // from the open.
  EXPECT_EQ(blake3_of_file(dir).error(), std::errc::is_a_directory);
  std::ofstream(dir / "f") << "data";
  remote::CancelToken cancel;
  // Set before the call: the file is readable, so the check ahead of the first read is what ends
  // it.
  cancel.cancel();
  EXPECT_EQ(blake3_of_file(dir / "f", &cancel).error(), std::errc::operation_canceled);
}

}  // namespace
}  // namespace zelkon::sync
