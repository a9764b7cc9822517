// The staged file's writer: the file and the digest hold exactly the bytes given, however the
// chunks fall against the blocks, and a failed write stops it with its cause.
#include "update/staged_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/unique_fd.h"
#include "update/strict_codecs.h"

namespace zelkon::update {
namespace {
namespace fs = std::filesystem;

// Runs StagedWriter against a real temporary file and compares both the file and the returned
// digest with the input. The fixture gives each test its own file and a read-write descriptor, and
// the failure tests open the same file for reading only to make writes fail. Blocks of 8 or 16
// bytes, two per writer, let short inputs cross block borders and force blocks to be reused. The
// expected digest comes from OpenSSL's one-shot SHA256 over the whole input, so it does not depend
// on how the writer splits the bytes.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return encode_hex(digest, sizeof digest);
}

class StagedWriterTest : public ::testing::Test {
 protected:
  // mkostemp fills in the X's inside `pattern` itself, so the returned string is the final name.
  // Its descriptor is closed because fd_ opens the file again by path.
  static fs::path new_file() {
    std::string pattern = (fs::temp_directory_path() / "zelkon-staged-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return pattern;
  }
  // The open happens in a field initialiser, where an ASSERT cannot stop the test, so its result
  // is checked here.
  void SetUp() override { ASSERT_GE(fd_.get(), 0); }
  void TearDown() override { ::unlink(path_.c_str()); }

  // Reads through a stream of its own, which leaves the offset of fd_ alone. An empty file gives
  // an empty string.
  std::string file_content() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Must stay declared before fd_: fields are initialised in order, and fd_ opens this path.
  fs::path path_ = new_file();
  UniqueFd fd_{::open(path_.c_str(), O_RDWR | O_CLOEXEC)};
};

TEST_F(StagedWriterTest, FileAndDigestHoldEveryByteInOrder) {
  constexpr std::size_t kBlock = 16;
  // Bytes that differ at every offset, so a block written twice, dropped or reordered shows.
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * 131 + i / 7) & 0xFF);
  const struct {
    const char* name;
    std::size_t chunk;
    std::size_t total;
  } cases[] = {
      {"nothing", 1, 0},
      {"less than a block", 5, 9},
      {"byte by byte", 1, 100},
      {"one short of a block", kBlock - 1, 1000},
      {"exactly a block", kBlock, 1000},
      {"exactly the blocks", kBlock, kBlock * 2},
      {"one past a block", kBlock + 1, 1000},
      {"several blocks a chunk", 3 * kBlock + 7, 1000},
  };
  // With 16-byte blocks, 1000 bytes make 62 full blocks and a last one of 8, so the two blocks
  // have to be recycled many times.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(fd_.get(), 0), 0);
    // Truncating does not move the offset. Without the seek, the next case would write behind a
    // gap of zero bytes left by the previous one.
    ASSERT_EQ(::lseek(fd_.get(), 0, SEEK_SET), 0);
    const std::string expected = data.substr(0, c.total);
    StagedWriter writer(fd_.get(), kBlock, 2);
    for (std::size_t at = 0; at < expected.size(); at += c.chunk) {
      // substr cuts the last chunk short: 1000 bytes in chunks of 15 end with one of 10.
      ASSERT_TRUE(writer.append(std::string_view(expected).substr(at, c.chunk)));
    }
    auto digest = writer.finish();
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(*digest, sha256_hex(expected));
    EXPECT_EQ(file_content(), expected);
  }
}

TEST_F(StagedWriterTest, AFailedWriteStopsItWithTheCause) {
  // A descriptor open for reading only refuses every write, for root too.
  UniqueFd read_only(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(read_only.get(), 0);
  StagedWriter writer(read_only.get(), 8, 2);
  EXPECT_TRUE(writer.append("1234567"));  // not a whole block yet: nothing written
  // The 8 completes the first block and triggers the write that fails; the 9 would have belonged
  // to the next block.
  EXPECT_FALSE(writer.append("89"));
  EXPECT_EQ(writer.failure(), "write staged file: Bad file descriptor");
  // The failure sticks: four bytes would fit into a block, yet they are refused.
  EXPECT_FALSE(writer.append("more"));
  auto digest = writer.finish();
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error(), "write staged file: Bad file descriptor");
}

// Three bytes never fill the 8-byte block, so append() has nothing to write and reports success.
// The error first shows in finish(), which is why callers must check both.
TEST_F(StagedWriterTest, ALastPartialBlockThatCannotBeWrittenFailsTheFinish) {
  UniqueFd read_only(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(read_only.get(), 0);
  StagedWriter writer(read_only.get(), 8, 2);
  EXPECT_TRUE(writer.append("123"));
  auto digest = writer.finish();
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error(), "write staged file: Bad file descriptor");
}

}  // namespace
}  // namespace zelkon::update
