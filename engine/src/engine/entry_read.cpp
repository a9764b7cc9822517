// AppendWriter: reads of an entry whose place and length the index gives (the read path).
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/append_writer.h"

namespace zelkon::engine {

namespace {

// Larger entries take the checked path, which bounds the allocation by the file length.
constexpr std::uint32_t kSingleReadLimit = 1 << 20;
// Entries shorter than a page are read through the map (see read_entry()).
constexpr std::uint32_t kMappedEntryLimit = 4096;
// A reading thread keeps a buffer of up to this size between reads.
constexpr std::size_t kKeptBufferLimit = 64 * 1024;

// A buffer of at least `length` bytes for one read: the thread's own when the entry is small,
// so that a read allocates only what it hands out.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::uint32_t length) {
    thread_local Bytes kept;
    Bytes& bytes = length <= kKeptBufferLimit ? kept : own_;
    // Only grown, never shrunk: a resize to a larger size would zero the bytes again.
    if (bytes.size() < length) bytes.resize(length);
    data_ = bytes.data();
  }
  std::uint8_t* data() const { return data_; }

 private:
  Bytes own_;
  std::uint8_t* data_ = nullptr;
};

}  // namespace

std::optional<Entry> AppendWriter::checked_entry(std::uint8_t* bytes, std::uint32_t length) const {
  if (length < kEntryFixedSize) return std::nullopt;
  auto header = EntryHeader::decode_fixed(ByteSpan(bytes, kEntryFixedSize));
  // Only BLAKE3 digests can be checked; other algorithms fail in entry_from_buffer().
  if (!header || header->hash_algorithm != kHashBlake3 || header->total_length != length) {
    return std::nullopt;
  }
  const std::uint32_t header_size = header->header_size();
  const std::uint64_t room = length >= header_size ? length - header_size : 0;
  if (length < header_size || std::uint64_t{header->key_length} + header->value_length > room) {
    return std::nullopt;
  }
  const std::uint8_t* stored = bytes + kEntryFixedSize;
  header->hash.assign(stored, stored + (header_size - kEntryFixedSize));
  if (!verify_entry_in_place(std::span<std::uint8_t>(bytes, length), *header)) return std::nullopt;
  Entry entry;
  const std::uint8_t* key = bytes + header_size;
  entry.key.assign(key, key + header->key_length);
  entry.value.assign(key + header->key_length, key + header->key_length + header->value_length);
  entry.header = std::move(*header);
  return entry;
}

Result<Entry> AppendWriter::read_entry(std::uint64_t offset, bool verify,
                                       std::uint32_t expected_length) const {
  if (expected_length < kEntryFixedSize || expected_length > kSingleReadLimit) {
    return read_entry(offset, verify);
  }
  const ReadBuffer buffer(expected_length);
  if (!verify) {
    // One positional read, the fields checked against the index's length; anything else gets
    // the full checks.
    const ssize_t n =
        ::pread(read_handle_.get(), buffer.data(), expected_length, static_cast<off_t>(offset));
    const std::uint32_t header_size = entry_header_size(load_u16_le(buffer.data() + 7));
    if (n != static_cast<ssize_t>(expected_length) || header_size == 0 ||
        load_u32_le(buffer.data() + 27) != expected_length || expected_length < header_size ||
        !EntryHeader::decode_fixed(ByteSpan(buffer.data(), kEntryFixedSize))) {
      return read_entry(offset, verify);
    }
    return entry_from_buffer(offset, ByteSpan(buffer.data(), expected_length), header_size, false);
  }
  // Through the map first, with no system call: its copy fails rather than the process when
  // the file shrank or the disk cannot read a block. Bytes past the end of the file can still
  // read as zeros there, so only an entry whose digest proves its bytes is taken from it.
  // An entry of a page or more is read with pread instead: it shares its pages with few other
  // entries, so the first read of each of its pages through the map (a page table entry to
  // fill, and on a virtual machine a fault of the hypervisor as well, several microseconds)
  // is paid again for almost every such entry, where one system call costs less.
  if (map_ && expected_length < kMappedEntryLimit &&
      map_->copy(buffer.data(), offset, expected_length)) {
    if (auto entry = checked_entry(buffer.data(), expected_length)) return std::move(*entry);
  }
  // One positional read; a short one, or an entry that fails any check, gets the full checks
  // and their exact errors.
  const ssize_t n =
      ::pread(read_handle_.get(), buffer.data(), expected_length, static_cast<off_t>(offset));
  if (n == static_cast<ssize_t>(expected_length)) {
    if (auto entry = checked_entry(buffer.data(), expected_length)) return std::move(*entry);
  }
  return read_entry(offset, verify);
}

}  // namespace zelkon::engine
