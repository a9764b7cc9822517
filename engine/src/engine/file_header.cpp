// File header encode/decode, choice between the two copies and the two-slot write protocol.
#include "engine/file_header.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/file_io.h"

namespace zelkon::engine {

namespace {

// Packs the database header into a fixed block of kFileHeaderSize bytes and keeps two copies of
// it, slot 0 at offset 0 and slot 1 right after it. Encoding and decoding share one offset table,
// part fixed and part moving with the digest length, and a CRC in the last four bytes covers all
// before it. Reading decodes both copies and takes the valid one with the higher generation. A
// rewrite raises the generation and goes to the slot the caller did not name as current, so an
// interrupted write leaves that copy intact. Callers keep track of the slot themselves, since the
// write functions do not return it.
constexpr std::uint8_t kMagic[4] = {'Z', 'E', 'L', 'K'};
constexpr std::size_t kCrcOffset = 252;

// Field offsets that do not depend on the digest length.
constexpr std::size_t kOffFormatVersion = 4;
constexpr std::size_t kOffHashAlgorithm = 5;
constexpr std::size_t kOffGeneration = 7;
constexpr std::size_t kOffCreatedAt = 15;
constexpr std::size_t kOffUpdatedAt = 23;
constexpr std::size_t kOffKvBlockOffset = 31;
constexpr std::size_t kOffKvBlockLength = 39;
constexpr std::size_t kOffKvBlockVersion = 47;
constexpr std::size_t kOffLogEnd = 48;
constexpr std::size_t kOffCheckpoint = 56;
constexpr std::size_t kOffReservedOne = 64;
constexpr std::size_t kOffHeadHash = 65;

// Offsets of the later fields, which move with H.
struct Layout {
  // With 32-byte digests, entry_count lands at 97, base_hash at 133, target_hash at 165,
  // growth_room_end at 197 and end at 205, below the CRC at 252. With 64-byte digests, end would
  // be 301, which overruns it.
  std::size_t entry_count, expansion, compacted, front_void_end, hot_tail, stage, target_stage,
      kind, base_hash, target_hash, growth_room_end, end;
  explicit Layout(std::size_t h)
      : entry_count(65 + h),
        expansion(73 + h),
        compacted(74 + h),
        front_void_end(82 + h),
        hot_tail(90 + h),
        stage(98 + h),
        target_stage(99 + h),
        kind(100 + h),
        base_hash(101 + h),
        target_hash(101 + 2 * h),
        growth_room_end(101 + 3 * h),
        end(109 + 3 * h) {}
};

// Reads kCrcOffset bytes from the pointer, so the caller must hold at least that many. The unused
// gap after the last field is covered too.
std::uint32_t crc_of(const std::uint8_t* bytes) { return crc32_of(ByteSpan(bytes, kCrcOffset)); }

// Copies at most h bytes, so a longer digest is cut and cannot run into the next field. A shorter
// one leaves the rest of the field as it was, which is zero in encode.
void put_digest(std::uint8_t* dst, const std::vector<std::uint8_t>& digest, std::size_t h) {
  std::memcpy(dst, digest.data(), std::min(h, digest.size()));
}

}  // namespace

// Zero means an unknown algorithm. Callers must test for it before using the length to place
// fields.
std::size_t hash_digest_length(std::uint16_t hash_algorithm) {
  switch (hash_algorithm) {
    case 1:
    case 2:
    case 4:
      return 32;
    case 3:
    case 5:
      return 64;
    default:
      return 0;
  }
}

// The fixed part is 31 bytes plus one digest: 63 for algorithm 1, 95 for algorithm 3, and 0 for an
// unknown one.
std::uint32_t entry_header_size(std::uint16_t hash_algorithm) {
  std::size_t h = hash_digest_length(hash_algorithm);
  return h == 0 ? 0 : static_cast<std::uint32_t>(31 + h);
}

std::uint64_t now_millis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

Result<FileHeader> FileHeader::create_new(std::uint16_t hash_algorithm) {
  std::size_t h = hash_digest_length(hash_algorithm);
  // Algorithms 3 and 5 are known but still refused here, because three 64-byte digests push the
  // layout's end to 301, past 252.
  if (h == 0 || Layout(h).end > kCrcOffset) {
    return fail(EngineError::invalid_hash_algorithm(hash_algorithm));
  }
  FileHeader header;
  header.hash_algorithm = hash_algorithm;
  // One clock reading feeds both fields, so they are exactly equal in a new header.
  header.created_at = header.updated_at = now_millis();
  header.head_hash.assign(h, 0);
  header.base_version_hash.assign(h, 0);
  header.target_version_hash.assign(h, 0);
  return header;
}

std::array<std::uint8_t, kFileHeaderSize> FileHeader::encode() const {
  std::array<std::uint8_t, kFileHeaderSize> out{};
  std::uint8_t* b = out.data();
  std::memcpy(b, kMagic, 4);
  b[kOffFormatVersion] = format_version;
  store_u16_le(b + kOffHashAlgorithm, hash_algorithm);
  store_u64_le(b + kOffGeneration, generation);
  store_u64_le(b + kOffCreatedAt, created_at);
  store_u64_le(b + kOffUpdatedAt, updated_at);
  store_u64_le(b + kOffKvBlockOffset, kv_block_offset);
  store_u64_le(b + kOffKvBlockLength, kv_block_length);
  b[kOffKvBlockVersion] = kv_block_version;
  // A nonzero hot tail overrides log_end on disk, so a header with hot_tail_offset 66048 and
  // another log_end decodes with log_end 66048. The member itself is left unchanged.
  store_u64_le(b + kOffLogEnd, hot_tail_offset != 0 ? hot_tail_offset : log_end);
  store_u64_le(b + kOffCheckpoint, checkpoint_offset);
  // Decoding does not look at this byte, though the CRC covers it.
  b[kOffReservedOne] = 1;
  // The header cannot describe a digest longer than fits; such headers are never built
  // (create_new and decode refuse the 64-byte algorithms), so H is 32 here.
  std::size_t h = std::min<std::size_t>(hash_digest_length(hash_algorithm), 32);
  if (h == 0) h = 32;
  Layout at(h);
  put_digest(b + kOffHeadHash, head_hash, h);
  store_u64_le(b + at.entry_count, entry_count);
  b[at.expansion] = expansion_in_progress ? 1 : 0;
  store_u64_le(b + at.compacted, compacted_length);
  store_u64_le(b + at.front_void_end, front_void_end);
  store_u64_le(b + at.hot_tail, hot_tail_offset);
  b[at.stage] = kv_block_stage;
  b[at.target_stage] = target_stage;
  b[at.kind] = database_kind;
  put_digest(b + at.base_hash, base_version_hash, h);
  put_digest(b + at.target_hash, target_version_hash, h);
  store_u64_le(b + at.growth_room_end, growth_room_end);
  // Must stay the last store, since the checksum covers the fields written above; a later change
  // to any of them would make decode reject the block.
  store_u32_le(b + kCrcOffset, crc_of(b));
  return out;
}

Result<FileHeader> FileHeader::decode(ByteSpan bytes) {
  // Longer input is accepted and the bytes past the header are ignored.
  if (bytes.size() < kFileHeaderSize) return fail(EngineError::unexpected_eof());
  const std::uint8_t* b = bytes.data();
  if (std::memcmp(b, kMagic, 4) != 0) return fail(EngineError::invalid_magic());
  // Tested before the CRC, so a block with another format number is reported as such even if its
  // checksum does not match.
  if (b[kOffFormatVersion] != kFileFormatVersion) {
    return fail(EngineError::invalid_entry_version(b[kOffFormatVersion]));
  }
  std::uint32_t stored = load_u32_le(b + kCrcOffset);
  std::uint32_t computed = crc_of(b);
  if (stored != computed) {
    return fail(EngineError::corrupt_entry(
        0, fmt::format("file header CRC mismatch (stored {:08x}, computed {:08x})", stored,
                       computed)));
  }
  std::uint16_t algorithm = load_u16_le(b + kOffHashAlgorithm);
  std::size_t h = hash_digest_length(algorithm);
  if (h == 0) return fail(EngineError::invalid_hash_algorithm(algorithm));
  Layout at(h);
  if (at.end > kCrcOffset) {
    // 64-byte digests do not fit three times into the header: reject this copy.
    return fail(EngineError::corrupt_entry(
        0,
        fmt::format("file header cannot hold {}-byte digests of hash algorithm {}", h, algorithm)));
  }
  FileHeader header;
  header.format_version = b[kOffFormatVersion];
  header.hash_algorithm = algorithm;
  header.generation = load_u64_le(b + kOffGeneration);
  header.created_at = load_u64_le(b + kOffCreatedAt);
  header.updated_at = load_u64_le(b + kOffUpdatedAt);
  header.kv_block_offset = load_u64_le(b + kOffKvBlockOffset);
  header.kv_block_length = load_u64_le(b + kOffKvBlockLength);
  header.kv_block_version = b[kOffKvBlockVersion];
  header.log_end = load_u64_le(b + kOffLogEnd);
  header.checkpoint_offset = load_u64_le(b + kOffCheckpoint);
  header.head_hash.assign(b + kOffHeadHash, b + kOffHeadHash + h);
  header.entry_count = load_u64_le(b + at.entry_count);
  // Any nonzero byte reads as true, while encode writes exactly 1.
  header.expansion_in_progress = b[at.expansion] != 0;
  header.compacted_length = load_u64_le(b + at.compacted);
  header.front_void_end = load_u64_le(b + at.front_void_end);
  header.hot_tail_offset = load_u64_le(b + at.hot_tail);
  header.kv_block_stage = b[at.stage];
  header.target_stage = b[at.target_stage];
  header.database_kind = b[at.kind];
  header.base_version_hash.assign(b + at.base_hash, b + at.base_hash + h);
  header.target_version_hash.assign(b + at.target_hash, b + at.target_hash + h);
  header.growth_room_end = load_u64_le(b + at.growth_room_end);
  return header;
}

Result<HeaderPair> read_header_pair(int fd) {
  std::array<std::uint8_t, kFileHeaderSize> a{}, b{};
  if (auto r = pread_exact(fd, a.data(), a.size(), 0); !r) return fail(r.error());
  // Both slots must be readable in full before either is decoded, so a file shorter than two
  // headers fails even when its first copy is valid.
  if (auto r = pread_exact(fd, b.data(), b.size(), kFileHeaderSize); !r) return fail(r.error());
  auto ha = FileHeader::decode(a);
  auto hb = FileHeader::decode(b);
  if (ha && hb) {
    // Strictly greater, so equal generations resolve to slot 0.
    if (hb->generation > ha->generation) return HeaderPair{std::move(*hb), 1};
    return HeaderPair{std::move(*ha), 0};
  }
  if (ha) return HeaderPair{std::move(*ha), 0};
  if (hb) return HeaderPair{std::move(*hb), 1};
  // When neither copy decodes, the error from slot 0 is returned and the one from slot 1 is
  // dropped.
  return fail(ha.error());
}

Result<void> write_initial_header(int fd, FileHeader& header) {
  std::array<std::uint8_t, kFileHeaderSize> zeros{};
  // Zeroing slot 1 gives the file the full length read_header_pair needs, and the zeros fail the
  // magic check, so slot 0 is the copy chosen.
  if (auto r = pwrite_all(fd, zeros.data(), zeros.size(), kFileHeaderSize); !r) return r;
  header.generation = 1;
  auto bytes = header.encode();
  if (auto r = pwrite_all(fd, bytes.data(), bytes.size(), 0); !r) return r;
  return fdatasync_fd(fd);
}

// active_slot is the slot holding the current copy; the new one goes to the other. After success
// the caller must pass the flipped slot next time, or it would overwrite the newest copy. The
// generation is raised in the caller's header before any I/O and stays raised on failure.
Result<void> write_header(int fd, FileHeader& header, std::uint64_t active_slot) {
  header.generation += 1;
  auto bytes = header.encode();
  // The log data the new header names must be durable before the header is.
  if (auto r = fdatasync_fd(fd); !r) return r;
  std::uint64_t target = active_slot == 0 ? kFileHeaderSize : 0;
  if (auto r = pwrite_all(fd, bytes.data(), bytes.size(), target); !r) return r;
  return fdatasync_fd(fd);
}

// Same slot choice as write_header but with no sync on either side, so neither the order against
// log data nor durability is guaranteed on return. Repeated calls with the same durable_slot
// overwrite the same other slot, and the durable copy stays untouched.
Result<void> write_header_unsynced(int fd, FileHeader& header, std::uint64_t durable_slot) {
  header.generation += 1;
  auto bytes = header.encode();
  const std::uint64_t target = durable_slot == 0 ? kFileHeaderSize : 0;
  return pwrite_all(fd, bytes.data(), bytes.size(), target);
}

}  // namespace zelkon::engine
