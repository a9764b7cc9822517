// Creating, listing and encoding snapshots.
#include "engine/version_manager.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/deletion_record.h"
#include "engine/digest.h"
#include "engine/directory_index.h"
#include "engine/engine_events.h"
#include "engine/file_header.h"
#include "engine/log_entry.h"
#include "engine/mem_profile.h"
#include "engine/path_utils.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

// Turns the engine's current HEAD into a named record and back. Creating a snapshot derives a key
// from the name, refuses a name in use, hands back a listed snapshot of the same HEAD, and
// otherwise stores the encoded record under this type code, by which the listing finds it. Listing
// skips deleted entries, decodes the rest and sorts them by time. Deleting marks the key and
// commits a deletion record. The key and the deletion path share one prefix, and encode and decode
// share one layout, so each pair has to change together.
constexpr std::uint8_t kSnapshotKvFlags = 4;  // the KV type code of a snapshot entry

std::size_t digest_length_of(const StorageEngine& engine) {
  return hash_digest_length(engine.hash_algorithm());
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The codec sees only the value's bytes and not their place in the log, hence the fixed offset 0.
EngineError corrupt(std::string reason) { return EngineError::corrupt_entry(0, std::move(reason)); }

}  // namespace

// Layout: u16 name length, name, root hash of digest_length bytes, u64 time, u32 metadata length,
// metadata as JSON. For the name "ab" and a 32-byte digest the hash starts at 4, the time at 36,
// the metadata length at 44 and the JSON at 48. Both size checks come before the narrowing casts
// below, which would otherwise store a wrong length.
Result<Bytes> SnapshotInfo::encode(std::size_t digest_length) const {
  nlohmann::json meta = nlohmann::json::object();
  for (const auto& [k, v] : metadata) meta[k] = v;
  // An empty map is written as no text at all.
  const std::string meta_text = metadata.empty() ? std::string() : meta.dump();
  if (name.size() > 65535) {
    return fail(EngineError::invalid_input(
        fmt::format("Snapshot name too long: {} bytes exceeds u16 max (65535)", name.size())));
  }
  if (meta_text.size() > 4294967295ULL) {
    return fail(EngineError::invalid_input(
        fmt::format("Snapshot metadata too large: {} bytes exceeds u32 max", meta_text.size())));
  }
  Bytes out;
  out.reserve(2 + name.size() + digest_length + 12 + meta_text.size());
  put_u16(out, static_cast<std::uint16_t>(name.size()));
  put_bytes(out, name);
  Bytes hash = root_hash;
  // The hash has no length field of its own, so it must fill exactly digest_length bytes: a
  // shorter one is zero-filled and a longer one is cut.
  hash.resize(digest_length, 0);
  put_bytes(out, hash);
  // A negative time goes through the unsigned cast and comes back unchanged in decode: -5 is
  // stored as 2^64 - 5.
  put_u64(out, static_cast<std::uint64_t>(created_at));
  put_u32(out, static_cast<std::uint32_t>(meta_text.size()));
  put_bytes(out, meta_text);
  return out;
}

// Reads the fields in the order encode writes them and checks the remaining size before each read.
// The caller must pass the digest length used for encoding, because the record does not hold it.
// Bytes after the metadata are ignored.
Result<SnapshotInfo> SnapshotInfo::decode(ByteSpan bytes, std::size_t digest_length,
                                          std::uint8_t version) {
  if (version != 0) return fail(EngineError::invalid_entry_version(version));
  if (bytes.size() < 2) return fail(corrupt("SnapshotInfo data too short for name_length"));
  const std::size_t n = load_u16_le(bytes.data());
  if (bytes.size() < 2 + n) return fail(corrupt("SnapshotInfo data too short for name"));
  SnapshotInfo info;
  info.name.assign(reinterpret_cast<const char*>(bytes.data() + 2), n);
  if (!utf8_error(info.name).empty()) return fail(corrupt("Invalid UTF-8 in snapshot name"));
  const std::size_t h = 2 + n;
  if (bytes.size() < h + digest_length + 12) {
    return fail(corrupt("SnapshotInfo data too short for hash + timestamp + metadata_length"));
  }
  info.root_hash.assign(bytes.begin() + h, bytes.begin() + h + digest_length);
  info.created_at = static_cast<std::int64_t>(load_u64_le(bytes.data() + h + digest_length));
  const std::size_t m = load_u32_le(bytes.data() + h + digest_length + 8);
  const std::size_t meta_at = h + digest_length + 12;
  // The check above proved that meta_at is within the data, so the subtraction cannot wrap.
  if (bytes.size() - meta_at < m) {
    return fail(corrupt("SnapshotInfo data too short for metadata_json"));
  }
  // Zero length stands for an empty map. The parser would reject empty text, so it must not get
  // that far.
  if (m == 0) return info;
  try {
    const auto meta = nlohmann::json::parse(bytes.begin() + meta_at, bytes.begin() + meta_at + m);
    if (!meta.is_object()) {
      return fail(corrupt(
          fmt::format("Failed to deserialize snapshot metadata: {}", "expected a map of strings")));
    }
    for (const auto& [k, v] : meta.items()) {
      if (!v.is_string()) {
        return fail(corrupt(fmt::format(
            "Failed to deserialize snapshot metadata: expected a string for member `{}`", k)));
      }
      info.metadata[k] = v.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(corrupt(fmt::format("Failed to deserialize snapshot metadata: {}", e.what())));
  }
  return info;
}

// These are the same bytes that snapshot_key() hashes, so the record's path leads back to the
// snapshot's key.
std::string snapshot_deletion_path(std::string_view name) { return "snap:" + std::string(name); }

// Hashes "snap:" and the name in two updates, which equals hashing the joined text: the name
// "first" gets the BLAKE3 digest of "snap:first". Only algorithm 1 is accepted, since the digest
// is computed with BLAKE3 whatever the engine reports.
Result<Bytes> snapshot_key(const StorageEngine& engine, std::string_view name) {
  if (engine.hash_algorithm() != 1) {
    return fail(EngineError::invalid_hash_algorithm(engine.hash_algorithm()));
  }
  Blake3Hasher hasher;
  hasher.update(std::string_view("snap:"));
  hasher.update(name);
  const Digest d = hasher.finalize();
  return Bytes(d.begin(), d.end());
}

// One live record that fails to decode fails the whole list, and with it create_snapshot(), which
// calls this. Deleted entries are skipped before decoding, so their content does not matter.
Result<std::vector<SnapshotInfo>> list_snapshots(const StorageEngine& engine) {
  auto entries = engine.entries_by_type(kSnapshotKvFlags);
  if (!entries) return fail(entries.error());
  std::vector<SnapshotInfo> out;
  for (const auto& [hash, value] : *entries) {
    if (engine.is_entry_deleted(hash)) continue;
    auto info = SnapshotInfo::decode(value, digest_length_of(engine), 0);
    if (!info) return fail(info.error());
    out.push_back(std::move(*info));
  }
  // Snapshots with equal times keep the order in which the engine returned them.
  std::stable_sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) {
    return a.created_at < b.created_at;
  });
  return out;
}

namespace version_manager {

Result<SnapshotInfo> create_snapshot(StorageEngine& engine, const RequestContext& context,
                                     const std::string& name,
                                     std::map<std::string, std::string> metadata) {
  GcMemProfileScope profile("create_snapshot", std::chrono::milliseconds(50));
  auto key = snapshot_key(engine, name);
  if (!key) return fail(key.error());
  // The name is checked before HEAD is compared, so reusing a live name is an error even when
  // nothing has changed since. A deleted snapshot's name is free again.
  if (engine.has_entry(*key) && !engine.is_entry_deleted(*key)) {
    return fail(EngineError::already_exists(fmt::format("Snapshot already exists: {}", name)));
  }
  auto head = engine.head_hash();
  if (!head) return fail(head.error());
  const std::int64_t now = now_ms();
  auto existing = list_snapshots(engine);
  if (!existing) return fail(existing.error());
  // A HEAD that already has a snapshot gets no second one: the oldest match is returned under its
  // own name, the new metadata is dropped, and no counter or event changes.
  for (const auto& s : *existing) {
    if (s.root_hash == *head) return s;
  }
  // Fills in the type only when the caller gave none; a given "auto" stays.
  metadata.try_emplace("type", "manual");
  SnapshotInfo info{name, *head, now, std::move(metadata)};
  auto value = info.encode(digest_length_of(engine));
  if (!value) return fail(value.error());
  if (auto r = engine.store_entry_flagged(static_cast<std::uint8_t>(EntryType::kSnapshot), *key,
                                          *value, kSnapshotKvFlags);
      !r) {
    return fail(r.error());
  }
  // Counted and announced only after the store succeeded, so a failed create leaves neither trace.
  EngineCounters::add(engine.counters()->snapshots, 1);
  VersionEventData event{info.name, "snapshot", to_hex(info.root_hash), info.created_at};
  emit_engine_event(context, "versions_created", versions_payload(event));
  return info;
}

Result<void> delete_snapshot(StorageEngine& engine, const std::string& name) {
  auto key = snapshot_key(engine, name);
  if (!key) return fail(key.error());
  // A deleted bit lives in the index only: a deletion record in the log keeps the snapshot
  // deleted when the index is rebuilt from the log. Its path, "snap:" + the name, makes the
  // record delete the snapshot's key (see keys_deleted_by()). The tree lock keeps HEAD as it
  // is while the record's commit names it.
  TreeLock tree = lock_tree(engine);
  if (!engine.has_entry(*key)) {
    return fail(EngineError::not_found(fmt::format("Snapshot not found: {}", name)));
  }
  auto head = engine.head_hash();
  if (!head) return fail(head.error());
  const std::string path = snapshot_deletion_path(name);
  const DeletionRecord record = DeletionRecord::make(path, std::nullopt);
  // The key is built from the record's own deleted_at, so key and record carry the same time.
  auto record_key = deletion_key(engine.hash_algorithm(), path, record.deleted_at);
  if (!record_key) return fail(record_key.error());
  TypedEntryList batch;
  batch.push(static_cast<std::uint8_t>(EntryType::kDeletionRecord), std::move(*record_key),
             record.encode());
  if (auto r = engine.mark_deleted_for_commit(*key); !r) {
    return fail(EngineError::not_found(fmt::format("Snapshot not found: {}", name)));
  }
  // The index mark is set before this commit. When the commit fails, the index is published before
  // the error is returned, and the counter below is not lowered.
  if (auto r = engine.commit_batch(std::move(batch), *head); !r) {
    engine.publish_index();
    return fail(r.error());
  }
  EngineCounters::sub_floor(engine.counters()->snapshots, 1);
  return {};
}

}  // namespace version_manager

}  // namespace zelkon::engine
