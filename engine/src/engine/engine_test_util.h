// Test helpers for the engine's file tests: a scratch directory and raw file access.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/append_writer.h"
#include "engine/file_header.h"
#include "engine/log.h"
#include "engine/map_resident_limit.h"

namespace zelkon::engine::testing {

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelkon-engine-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes at `offset` in place (the file keeps its length unless it grows).
inline void patch_file(const std::string& path, std::uint64_t offset,
                       const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(fd);
}

inline void flip_byte(const std::string& path, std::uint64_t offset) {
  auto bytes = read_file(path);
  if (offset < bytes.size())
    patch_file(path, offset, {static_cast<std::uint8_t>(bytes[offset] ^ 0xFF)});
}

// Makes the next open rebuild the index from the log, as a kill does that hits the first
// commit after a checkpoint: the hot tail the header names loses its magic.
inline void spoil_hot_tail(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  auto pair = read_header_pair(fd);
  ::close(fd);
  if (pair) patch_file(path, pair->header.hot_tail_offset, {0, 0, 0, 0, 0});
}

inline std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// A read-only span of `size` zero bytes backed by address space only, for length-limit tests
// that must not allocate gigabytes.
class HugeSpan {
 public:
  explicit HugeSpan(std::size_t size) : size_(size) {
    map_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeSpan() {
    if (map_ != MAP_FAILED) ::munmap(map_, size_);
  }
  HugeSpan(const HugeSpan&) = delete;
  HugeSpan& operator=(const HugeSpan&) = delete;
  std::span<const std::uint8_t> span() const {
    return {static_cast<const std::uint8_t*>(map_), size_};
  }

 private:
  void* map_;
  std::size_t size_;
};

// Lifts the maps' resident limit when a test ends, however it ends: a limit left set would
// bound every map the next test makes.
struct ResidentLimitReset {
  ~ResidentLimitReset() { set_map_resident_limit(0); }
};

// Captures engine log lines ("LEVEL message") while alive.
class CapturedLog {
 public:
  CapturedLog() {
    set_log_capture([this](LogLevel level, std::string_view, std::string_view message) {
      lines.push_back(std::string(log_level_name(level)) + " " + std::string(message));
    });
  }
  ~CapturedLog() { set_log_capture({}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // True when some line contains `text`.
  bool contains(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// One round of a kill test. `writer(first_step, report_fd)` runs in a child and writes each
// step number it has committed to `report_fd` as a u64; it never returns. The parent waits
// until the child has reported `wanted` (progress, not time, so a loaded machine behaves the
// same), then kills it `delay_us` later, so the kill lands anywhere inside the next step.
// Returns the highest step reported before the kill, reports written just before it included.
inline std::uint64_t run_writer_until_killed(
    const std::function<void(std::uint64_t first_step, int report_fd)>& writer,
    std::uint64_t committed, std::uint64_t wanted, unsigned delay_us) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return committed;
  }
  pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return committed;
  }
  if (child == 0) {
    ::close(fds[0]);
    writer(committed + 1, fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (committed < wanted && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint64_t step = 0;
    if (::read(fds[0], &step, sizeof step) != sizeof step) break;
    committed = std::max(committed, step);
  }
  ::usleep(delay_us);
  ::kill(child, SIGKILL);
  std::uint64_t step = 0;
  while (::read(fds[0], &step, sizeof step) == sizeof step) committed = std::max(committed, step);
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
  return committed;
}

// Clears the header's hot tail, as a shutdown without access to the index leaves it: the next
// open rebuilds the index from the log alone.
inline void drop_hot_tail(const std::string& path) {
  auto writer = AppendWriter::open(path);
  ASSERT_TRUE(writer);
  FileHeader header = writer->header();
  header.hot_tail_offset = 0;
  ASSERT_TRUE(writer->update_header(header));
}

}  // namespace zelkon::engine::testing
