// The roots a reclamation found in the log, kept in a file beside the database (see FORMAT.md,
// Reclamation).
#include "engine/reclaim_roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/file_io.h"

namespace zelkon::engine {

namespace {

constexpr std::uint32_t kMagic = 0x4C52525A;  // "ZRRL"
// Files of versions 1 (no walked entries), 2 (no anchor: nothing tied them to the content they
// were found in) and 3 (walked snapshots not told apart: a list would outlive the deletion of
// one) are ignored: a run then reads and walks anew.
constexpr std::uint8_t kVersion = 4;
constexpr std::size_t kIdentityAt = 5;
constexpr std::size_t kAnchorAt = kIdentityAt + 5 * 8;
// magic, version, identity (5 x 8), anchor end and digest, end, count of roots, count of
// walked entries
constexpr std::size_t kFixedSize = kAnchorAt + 8 + sizeof(Digest) + 8 + 8 + 8;
// The anchor covers this much of the log below its end: the commit entry that ends there
// (at least 145 bytes) and the entries it closed.
constexpr std::uint64_t kAnchorSpan = 4096;
// A record: offset, length, role bits, index flags, then the key.
constexpr std::size_t kRecordFixed = 8 + 4 + 1 + 1;

void put_record(Bytes& out, const EntryList& list, std::size_t i) {
  const KvPage::Location& at = list.at(i);
  put_u64(out, at.offset);
  put_u32(out, at.length);
  put_u8(out, list.bits(i));
  put_u8(out, at.flags);
  put_bytes(out, list.key(i));
}

// The identity written at `p`: device, inode, created_at, kv_block_offset, kv_block_length.
ReclaimRootsIdentity identity_at(const std::uint8_t* p) {
  ReclaimRootsIdentity id;
  for (std::uint64_t* field :
       {&id.device, &id.inode, &id.created_at, &id.kv_block_offset, &id.kv_block_length}) {
    *field = load_u64_le(p);
    p += 8;
  }
  return id;
}

ReclaimRootsAnchor anchor_at(const std::uint8_t* p) {
  ReclaimRootsAnchor anchor;
  anchor.end = load_u64_le(p);
  std::copy(p + 8, p + 8 + anchor.digest.size(), anchor.digest.begin());
  return anchor;
}

// True when the fixed part `fixed` (kFixedSize bytes) is of this version, names `identity` and
// its anchor holds in the log of `fd`.
bool describes(const std::uint8_t* fixed, const ReclaimRootsIdentity& identity, int fd,
               const FileHeader& header) {
  if (load_u32_le(fixed) != kMagic || fixed[4] != kVersion ||
      identity_at(fixed + kIdentityAt) != identity) {
    return false;
  }
  const ReclaimRootsAnchor saved = anchor_at(fixed + kAnchorAt);
  auto now = reclaim_roots_anchor(fd, header, saved.end);
  return now && *now == saved;
}

// Adds the record at `p`, `record` bytes long, to `list`, with the role bits in `mask`.
void get_record(const std::uint8_t* p, std::size_t record, std::uint8_t mask, EntryList& list) {
  const KvPage::Location at{load_u64_le(p), load_u32_le(p + 8), p[13]};
  list.push(ByteSpan(p + kRecordFixed, record - kRecordFixed), at, p[12] & mask);
}

}  // namespace

std::string reclaim_roots_path(const std::string& database_path) {
  return database_path + ".reclaim-roots";
}

Result<ReclaimRootsIdentity> reclaim_roots_identity(int fd, std::uint64_t created_at,
                                                    std::uint64_t kv_block_offset,
                                                    std::uint64_t kv_block_length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(EngineError::from_io(IoError::from_errno(errno)));
  return ReclaimRootsIdentity{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino), created_at, kv_block_offset,
                              kv_block_length};
}

Result<ReclaimRootsAnchor> reclaim_roots_anchor(int fd, const FileHeader& header,
                                                std::uint64_t end) {
  // The log starts behind the block, or at 512 for the part of a legacy log in front of a
  // block placed behind it; header copies and pages change and are never part of it.
  const std::uint64_t block_end = header.kv_block_offset + header.kv_block_length;
  std::uint64_t start =
      header.kv_block_offset != 0 && end > block_end ? block_end : kHeaderRegionSize;
  start = std::min(end, std::max(start, end >= kAnchorSpan ? end - kAnchorSpan : 0));
  Bytes bytes(end - start);
  if (auto r = pread_exact(fd, bytes.data(), bytes.size(), start); !r) return fail(r.error());
  ReclaimRootsAnchor anchor;
  anchor.end = end;
  Blake3Hasher hasher;
  Bytes end_bytes;
  put_u64(end_bytes, end);
  hasher.update(end_bytes);
  hasher.update(bytes);
  anchor.digest = hasher.finalize();
  return anchor;
}

Result<void> save_reclaim_roots(const std::string& database_path, const ReclaimRoots& roots,
                                std::size_t digest_length) {
  Bytes out;
  put_u32(out, kMagic);
  put_u8(out, kVersion);
  const ReclaimRootsIdentity& id = roots.identity;
  for (std::uint64_t v :
       {id.device, id.inode, id.created_at, id.kv_block_offset, id.kv_block_length}) {
    put_u64(out, v);
  }
  put_u64(out, roots.anchor.end);
  put_bytes(out, roots.anchor.digest);
  for (std::uint64_t v :
       {roots.end, std::uint64_t{roots.roots.size()}, std::uint64_t{roots.walked.size()}}) {
    put_u64(out, v);
  }
  // Index keys are digests: a list of another key length cannot be written.
  if ((!roots.roots.empty() && roots.roots.key_length() != digest_length) ||
      (!roots.walked.empty() && roots.walked.key_length() != digest_length)) {
    return fail(EngineError::invalid_input("a listed entry's key is not a digest"));
  }
  out.reserve(out.size() +
              (roots.roots.size() + roots.walked.size()) * (kRecordFixed + digest_length) + 4);
  for (std::size_t i = 0; i < roots.roots.size(); ++i) put_record(out, roots.roots, i);
  for (std::size_t i = 0; i < roots.walked.size(); ++i) put_record(out, roots.walked, i);
  put_u32(out, crc32_of(out));
  const std::string path = reclaim_roots_path(database_path);
  const std::string staging = path + ".tmp";
  auto fd = open_fd(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return fail(fd.error());
  UniqueFd file(*fd);
  if (auto w = pwrite_all(file.get(), out.data(), out.size(), 0); !w) return w;
  file = UniqueFd();
  return replace_name(staging, path);
}

std::optional<ReclaimRoots> load_reclaim_roots(const std::string& database_path,
                                               const ReclaimRootsIdentity& identity, int fd,
                                               const FileHeader& header,
                                               std::size_t digest_length) {
  auto opened = open_fd(reclaim_roots_path(database_path).c_str(), O_RDONLY);
  if (!opened) return std::nullopt;
  UniqueFd file(*opened);
  auto length = file_length(file.get());
  if (!length || *length < kFixedSize + 4) return std::nullopt;
  Bytes in(*length);
  if (!pread_exact(file.get(), in.data(), in.size(), 0)) return std::nullopt;
  const std::size_t body = in.size() - 4;
  if (load_u32_le(in.data() + body) != crc32_of(ByteSpan(in.data(), body)) ||
      !describes(in.data(), identity, fd, header)) {
    return std::nullopt;
  }
  const std::uint8_t* p = in.data() + kIdentityAt;
  auto next = [&p] {
    const std::uint64_t v = load_u64_le(p);
    p += 8;
    return v;
  };
  ReclaimRoots roots;
  roots.identity = identity_at(p);
  roots.anchor = anchor_at(in.data() + kAnchorAt);
  p = in.data() + kAnchorAt + 8 + roots.anchor.digest.size();
  roots.end = next();
  const std::uint64_t count = next();
  const std::uint64_t walked = next();
  const std::size_t record = kRecordFixed + digest_length;
  const std::uint64_t fits = (body - kFixedSize) / record;
  if (roots.end > roots.anchor.end || count > fits || walked > fits - count ||
      kFixedSize + (count + walked) * record != body) {
    return std::nullopt;
  }
  roots.roots = EntryList(digest_length);
  roots.walked = EntryList(digest_length);
  for (std::uint64_t i = 0; i < count; ++i, p += record) {
    get_record(p, record, ReclaimRoots::kSnapshot, roots.roots);
  }
  for (std::uint64_t i = 0; i < walked; ++i, p += record) {
    get_record(p, record, ReclaimRoots::kFixedContent | ReclaimRoots::kSnapshot, roots.walked);
  }
  return roots;
}

void remove_reclaim_roots(const std::string& database_path) {
  ::unlink(reclaim_roots_path(database_path).c_str());
}

void remove_reclaim_roots_of_other_files(const std::string& database_path,
                                         const ReclaimRootsIdentity& identity, int fd,
                                         const FileHeader& header) {
  const std::string path = reclaim_roots_path(database_path);
  ::unlink((path + ".tmp").c_str());
  auto opened = open_fd(path.c_str(), O_RDONLY);
  if (!opened) return;
  UniqueFd file(*opened);
  std::uint8_t fixed[kFixedSize];
  const bool ours = pread_exact(file.get(), fixed, sizeof fixed, 0).has_value() &&
                    describes(fixed, identity, fd, header);
  if (!ours) ::unlink(path.c_str());
}

}  // namespace zelkon::engine
