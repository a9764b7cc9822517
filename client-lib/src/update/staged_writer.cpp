// Blocks written on the receiving thread and hashed on another.
#include "update/staged_writer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "update/strict_codecs.h"

namespace zelkon::update {
namespace {

// A whole block in one write makes the page cache ask for large folios, which on fragmented
// memory sends the kernel into direct compaction: measured, it more than doubled the
// download's CPU time. Writes of this size, as curl's own, do not.
constexpr std::size_t kWriteSlice = 16 * 1024;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min(size, kWriteSlice));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StagedWriter::StagedWriter(int fd, std::size_t block_size, std::size_t block_count)
    : fd_(fd), block_size_(std::max<std::size_t>(block_size, 1)) {
  // Two blocks at least, so that one is filled while the other is hashed.
  blocks_.resize(std::max<std::size_t>(block_count, 2));
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    blocks_[i].data = std::make_unique<char[]>(block_size_);
    free_.push_back(i);
  }
  hasher_ = std::thread([this] { hash_blocks(); });
}

StagedWriter::~StagedWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
}

bool StagedWriter::append(std::string_view bytes) {
  if (!failure_.empty()) return false;
  while (!bytes.empty()) {
    if (!has_current_) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !free_.empty(); });
      current_ = free_.front();
      free_.pop_front();
      has_current_ = true;
      blocks_[current_].size = 0;
    }
    Block& block = blocks_[current_];
    const std::size_t n = std::min(bytes.size(), block_size_ - block.size);
    std::memcpy(block.data.get() + block.size, bytes.data(), n);
    block.size += n;
    bytes.remove_prefix(n);
    if (block.size == block_size_ && !hand_over()) return false;
  }
  return true;
}

bool StagedWriter::hand_over() {
  Block& block = blocks_[current_];
  if (!write_all(fd_, block.data.get(), block.size)) {
    failure_ = fmt::format("write staged file: {}", std::strerror(errno));
    return false;
  }
  // Start writing the block back to the disk now, so that the fsync before the rename finds
  // little left to do; a refusal (a file system without it) only loses that head start.
  ::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(block.size),
                    SYNC_FILE_RANGE_WRITE);
  written_ += block.size;
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(current_);
    has_current_ = false;
  }
  changed_.notify_all();
  return true;
}

void StagedWriter::hash_blocks() {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !queued_.empty(); });
    if (queued_.empty()) break;  // closing, and everything written is hashed
    const std::size_t index = queued_.front();
    queued_.pop_front();
    lock.unlock();
    // The block is neither filled nor freed while it is queued, so it is read unlocked.
    EVP_DigestUpdate(context.get(), blocks_[index].data.get(), blocks_[index].size);
    lock.lock();
    free_.push_back(index);
    changed_.notify_all();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  digest_ = encode_hex(digest, length);
}

std::expected<std::string, std::string> StagedWriter::finish() {
  if (failure_.empty() && has_current_ && blocks_[current_].size > 0) hand_over();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
  if (!failure_.empty()) return std::unexpected(failure_);
  return digest_;
}

}  // namespace zelkon::update
