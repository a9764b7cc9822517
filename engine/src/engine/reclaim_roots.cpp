// The roots a reclamation found in the log, kept in a file beside the database (see FORMAT.md,
// Reclamation).
#include "engine/reclaim_roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/file_io.h"

namespace zelkon::engine {

namespace {

constexpr std::uint32_t kMagic = 0x4C52525A;  // "ZRRL"
// Version 1 files (no walked entries) are ignored: a run then reads and walks anew.
constexpr std::uint8_t kVersion = 2;
// magic, version, identity (5 x 8), end, count of roots, count of walked entries
constexpr std::size_t kFixedSize = 4 + 1 + 5 * 8 + 8 + 8 + 8;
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

Result<void> save_reclaim_roots(const std::string& database_path, const ReclaimRoots& roots,
                                std::size_t digest_length) {
  Bytes out;
  put_u32(out, kMagic);
  put_u8(out, kVersion);
  const ReclaimRootsIdentity& id = roots.identity;
  for (std::uint64_t v :
       {id.device, id.inode, id.created_at, id.kv_block_offset, id.kv_block_length, roots.end,
        std::uint64_t{roots.roots.size()}, std::uint64_t{roots.walked.size()}}) {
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
                                               const ReclaimRootsIdentity& identity,
                                               std::size_t digest_length) {
  auto fd = open_fd(reclaim_roots_path(database_path).c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  UniqueFd file(*fd);
  auto length = file_length(file.get());
  if (!length || *length < kFixedSize + 4) return std::nullopt;
  Bytes in(*length);
  if (!pread_exact(file.get(), in.data(), in.size(), 0)) return std::nullopt;
  const std::size_t body = in.size() - 4;
  if (load_u32_le(in.data()) != kMagic || in[4] != kVersion ||
      load_u32_le(in.data() + body) != crc32_of(ByteSpan(in.data(), body))) {
    return std::nullopt;
  }
  const std::uint8_t* p = in.data() + 5;
  auto next = [&p] {
    const std::uint64_t v = load_u64_le(p);
    p += 8;
    return v;
  };
  ReclaimRoots roots;
  roots.identity = identity_at(p);
  p += 5 * 8;
  roots.end = next();
  const std::uint64_t count = next();
  const std::uint64_t walked = next();
  const std::size_t record = kRecordFixed + digest_length;
  const std::uint64_t fits = (body - kFixedSize) / record;
  if (roots.identity != identity || count > fits || walked > fits - count ||
      kFixedSize + (count + walked) * record != body) {
    return std::nullopt;
  }
  roots.roots = EntryList(digest_length);
  roots.walked = EntryList(digest_length);
  for (std::uint64_t i = 0; i < count; ++i, p += record) {
    get_record(p, record, ReclaimRoots::kSnapshot, roots.roots);
  }
  for (std::uint64_t i = 0; i < walked; ++i, p += record) {
    get_record(p, record, ReclaimRoots::kFixedContent, roots.walked);
  }
  return roots;
}

void remove_reclaim_roots(const std::string& database_path) {
  ::unlink(reclaim_roots_path(database_path).c_str());
}

void remove_reclaim_roots_of_other_files(const std::string& database_path,
                                         const ReclaimRootsIdentity& identity) {
  const std::string path = reclaim_roots_path(database_path);
  ::unlink((path + ".tmp").c_str());
  auto fd = open_fd(path.c_str(), O_RDONLY);
  if (!fd) return;
  UniqueFd file(*fd);
  std::uint8_t fixed[kFixedSize];
  const bool ours = pread_exact(file.get(), fixed, sizeof fixed, 0).has_value() &&
                    load_u32_le(fixed) == kMagic && fixed[4] == kVersion &&
                    identity_at(fixed + 5) == identity;
  if (!ours) ::unlink(path.c_str());
}

}  // namespace zelkon::engine
