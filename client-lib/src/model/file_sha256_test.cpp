// Tests of the streaming SHA-256 of an open file, against OpenSSL's one-shot digest and the
// sha256sum program.
#include "model/file_sha256.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

// Runs sha256_of_file over temporary files, pipes and a directory, and checks the byte count, the
// digest or the error. Each digest test starts a new context, lets the function feed it, and
// finalises it afterwards, since the function itself does neither. File digests are compared with
// OpenSSL's one-shot call and with the sha256sum program, which is spawned with this process's
// environment; pipe digests are compared with fixed values.
extern char** environ;

namespace zelkon::model {
namespace {

// Lets a unique_ptr own the OpenSSL context, so it is freed also when a failed ASSERT leaves the
// test early.
struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

std::string hex(const unsigned char* data, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xe3 gives index 14, 'e', then index 3, '3'. The bytes are
    // unsigned, so neither index can be negative.
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

Ctx fresh_sha256() {
  Ctx ctx(EVP_MD_CTX_new());
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns one.
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), 1);
  return ctx;
}

// Ends the digest, so call it once per context; the context takes no more data until it is
// initialised again.
std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, digest, &size), 1);
  return hex(digest, size);
}

std::string one_shot(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  return hex(digest, size);
}

// The first word that `sha256sum <path>` prints.
std::string sha256sum_of(const std::string& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made on the child's standard output does not inherit close-on-exec, so it survives
  // the exec while both original pipe ends are closed in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const char* argv[] = {"sha256sum", path.c_str(), nullptr};
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, "sha256sum", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the loop below: while it is open, read never reports end
  // of file and would wait forever.
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  // Checked after the descriptors are closed, so a failed spawn leaks nothing; there is then no
  // child to wait for.
  if (rc != 0) return "spawn failed";
  int status = 0;
  waitpid(pid, &status, 0);
  return out.substr(0, out.find(' '));
}

// The parameter is the file size in bytes. Each case gets its own directory, named after the
// process and the size, so parallel runs do not overwrite each other's file.
class Sha256OfFileTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zelkon-sha256-" + std::to_string(getpid()) + "-" + std::to_string(GetParam()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& bytes) {
    const std::string path = dir_ / "data.bin";
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes, which must be in the file before it is opened again for
    // reading.
    std::fclose(f);
    return path;
  }

  std::filesystem::path dir_;
};

// Sizes around the 8 KiB chunk, where an off-by-one in the read loop would show.
TEST_P(Sha256OfFileTest, MatchesWholeDigestAndSha256sum) {
  std::string bytes(GetParam(), '\0');
  // Seeding with the size gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(static_cast<unsigned>(GetParam()));
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string path = write_file(bytes);

  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Ctx ctx = fresh_sha256();
  const auto read = sha256_of_file(fd, ctx.get());
  close(fd);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, bytes.size());
  const std::string digest = finish(ctx.get());
  EXPECT_EQ(digest, one_shot(bytes));
  EXPECT_EQ(digest, sha256sum_of(path));
}

// 8192 fills the buffer exactly once, 8193 leaves one byte for a second read, and 3 * 8192 + 17
// ends on a partial chunk of 17 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, Sha256OfFileTest,
                         ::testing::Values(0, 1, 8191, 8192, 8193, 3 * 8192 + 17, 1 << 20));

TEST(Sha256OfFile, EmptyFileLeavesTheDigestOfNothing) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // With no writer left, the first read returns 0 at once, as at the end of an empty file.
  close(fds[1]);
  Ctx ctx = fresh_sha256();
  const auto read = sha256_of_file(fds[0], ctx.get());
  close(fds[0]);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, 0u);
  EXPECT_EQ(finish(ctx.get()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256OfFile, ReadsFromTheCurrentOffsetOfAPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Three bytes fit in the pipe's buffer, so the write returns before anyone reads. A pipe cannot
  // seek or tell its size, so this also shows that the function needs neither.
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  Ctx ctx = fresh_sha256();
  const auto read = sha256_of_file(fds[0], ctx.get());
  close(fds[0]);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, 3u);
  EXPECT_EQ(finish(ctx.get()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256OfFile, ReportsAReadFailure) {
  // Reading a directory fails with EISDIR, also for root.
  const int fd =
      open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Ctx ctx = fresh_sha256();
  const auto read = sha256_of_file(fd, ctx.get());
  close(fd);
  ASSERT_FALSE(read.has_value());
  // An errc value compares equal because the function reports errno in the generic category.
  EXPECT_EQ(read.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace zelkon::model
