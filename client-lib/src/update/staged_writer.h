// The staged file's writer: download bytes gathered into blocks, written in order, and hashed
// with SHA-256 on a thread of its own, so that the digest overlaps receiving and writing
// instead of adding to them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelkon::update {

class StagedWriter {
 public:
  // Memory stays at `block_count` blocks of `block_size` bytes, whatever the file's size.
  static constexpr std::size_t kBlockSize = 1024 * 1024;
  static constexpr std::size_t kBlockCount = 4;

  // Writes to `fd` (owned by the caller) from its current offset.
  explicit StagedWriter(int fd, std::size_t block_size = kBlockSize,
                        std::size_t block_count = kBlockCount);
  // Ends the hashing thread; what was not finished is dropped.
  ~StagedWriter();
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;

  // Takes `bytes`; full blocks are written and handed to the hashing thread, which may make
  // this wait for a free block. False once a write failed (see failure()).
  bool append(std::string_view bytes);
  // Writes what is left and waits for the hashing thread: the lower-case hex SHA-256 of every
  // byte written, or the failure's text. Call once.
  std::expected<std::string, std::string> finish();

  // "write staged file: {cause}" once a write failed, else empty.
  const std::string& failure() const { return failure_; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };
  // Writes the current block and queues it for hashing; false when the write failed.
  bool hand_over();
  void hash_blocks();

  int fd_;
  std::size_t block_size_;
  std::vector<Block> blocks_;
  std::size_t current_ = 0;  // the block being filled, while has_current_
  bool has_current_ = false;
  std::uint64_t written_ = 0;  // bytes written to fd_ so far
  std::string failure_;        // touched by the appending thread only

  std::mutex mutex_;  // guards free_, queued_, closing_ and digest_
  std::condition_variable changed_;
  std::deque<std::size_t> free_;    // blocks the appending thread may fill
  std::deque<std::size_t> queued_;  // written blocks waiting to be hashed, in file order
  bool closing_ = false;
  std::string digest_;  // set by the hashing thread when it ends
  std::thread hasher_;  // last: started once everything above exists
};

}  // namespace zelkon::update
