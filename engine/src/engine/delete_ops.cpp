// directory_ops::delete_file and the automatic snapshot it takes first.
#include "engine/delete_ops.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/deletion_record.h"
#include "engine/digest.h"
#include "engine/directory_index.h"
#include "engine/engine_events.h"
#include "engine/entry_records.h"
#include "engine/file_header.h"
#include "engine/log.h"
#include "engine/log_entry.h"
#include "engine/path_utils.h"
#include "engine/storage_engine.h"
#include "engine/version_manager.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "directory_ops";

std::int64_t clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The automatic-snapshot clock of each open engine. The clock belongs to one open handle: a
// database opened again starts at 0. A handle is told apart from a later one at the same
// address by its counters record, which open installs anew and nothing replaces afterwards.
struct ClockSlot {
  std::weak_ptr<EngineCounters> owner;
  std::shared_ptr<std::atomic<std::int64_t>> last_ms;
};

std::shared_ptr<std::atomic<std::int64_t>> auto_snapshot_clock(const StorageEngine& engine) {
  static std::mutex lock;  // guards `slots`
  static std::unordered_map<const StorageEngine*, ClockSlot> slots;
  const std::shared_ptr<EngineCounters> owner = engine.counters();
  std::lock_guard guard(lock);
  std::erase_if(slots, [](const auto& s) { return s.second.owner.expired(); });
  ClockSlot& slot = slots[&engine];
  if (slot.owner.lock() != owner || !slot.last_ms) {
    slot.owner = owner;
    slot.last_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  }
  return slot.last_ms;
}

// Runs `flush_hot_buffer` on every way out of a delete.
class TransactionBracket {
 public:
  explicit TransactionBracket(StorageEngine& engine) : engine_(engine) {
    engine_.begin_transaction();
  }
  ~TransactionBracket() { engine_.flush_hot_buffer(); }
  TransactionBracket(const TransactionBracket&) = delete;
  TransactionBracket& operator=(const TransactionBracket&) = delete;

 private:
  StorageEngine& engine_;
};

}  // namespace

std::string auto_snapshot_name(std::string_view label, std::int64_t now_ms) {
  std::int64_t secs = now_ms / 1000;
  std::int64_t millis = now_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm_utc {};
  ::gmtime_r(&t, &tm_utc);
  return fmt::format("{} {:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", label, tm_utc.tm_year + 1900,
                     tm_utc.tm_mon + 1, tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min,
                     tm_utc.tm_sec, millis);
}

std::int64_t last_auto_snapshot_ms(const StorageEngine& engine) {
  return auto_snapshot_clock(engine)->load();
}

void auto_snapshot(StorageEngine& engine, std::string_view label) {
  auto_snapshot_at(engine, label, clock_ms());
}

void auto_snapshot_at(StorageEngine& engine, std::string_view label, std::int64_t now_ms) {
  auto clock = auto_snapshot_clock(engine);
  std::int64_t last = clock->load();
  if (last > 0 && now_ms - last < kAutoSnapshotIntervalMs) return;
  if (!clock->compare_exchange_strong(last, now_ms)) return;  // another delete got there first

  const std::string name = auto_snapshot_name(label, now_ms);
  auto snap =
      version_manager::create_snapshot(engine, RequestContext::system(), name, {{"type", "auto"}});
  if (snap) {
    log(LogLevel::kInfo, kModule, "Auto-snapshot ({}) snapshot={}", label, name);
  } else {
    log(LogLevel::kWarn, kModule, "Auto-snapshot ({}) failed: {}", label, snap.error().display());
    clock->store(last);
  }
}

namespace directory_ops {

Result<void> delete_file(StorageEngine& engine, const RequestContext& context,
                         std::string_view path) {
  const std::string p = normalize_path(path);
  // Deletes change the tree like stores do and are serialised with them.
  TreeLock tree = lock_tree(engine);
  TransactionBracket bracket(engine);
  const std::size_t h = hash_digest_length(engine.hash_algorithm());
  const bool sys = is_system_path(p);

  auto key = file_key(engine.hash_algorithm(), p);
  if (!key) return fail(key.error());
  auto entry = engine.get_entry(*key);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(EngineError::not_found(p));
  auto record = FileRecord::decode((*entry)->value, h, (*entry)->header.entry_version);
  if (!record) return fail(record.error());

  if (!sys) auto_snapshot(engine, "auto-pre-delete");

  // The deletion record goes into the batch of the directory changes, so that the delete is
  // one commit with one disk sync: after a power cut either both are in the log or neither is.
  // The tombstone is set before the commit, whose hot tail must carry it.
  const DeletionRecord deletion = DeletionRecord::make(p, std::nullopt);
  auto del_key = deletion_key(engine.hash_algorithm(), p, deletion.deleted_at);
  if (!del_key) return fail(del_key.error());
  TypedEntryList batch;
  batch.push(static_cast<std::uint8_t>(EntryType::kDeletionRecord), std::move(*del_key),
             deletion.encode(), sys ? 1 : 0, 0);
  // The commit's index update publishes the mark with the directory changes: one publication
  // per delete, each of which copies part of the index's write buffer.
  if (auto r = engine.mark_deleted_for_commit(*key); !r) return fail(r.error());
  if (auto r = remove_from_parent_index(engine, p, std::move(batch)); !r) {
    engine.publish_index();
    return fail(r.error());
  }

  auto counters = engine.counters();
  EngineCounters::sub_floor(counters->files, 1);
  EngineCounters::sub_floor(counters->logical_data, record->total_size);

  EntryEventData event;
  event.path = p;
  event.content_type = record->content_type;
  event.size = record->total_size;
  event.hash = record->chunk_hashes.empty() ? std::string() : to_hex(record->chunk_hashes[0]);
  event.created_at = static_cast<std::int64_t>(record->created_at);
  event.updated_at = static_cast<std::int64_t>(record->updated_at);
  emit_engine_event(context, "entries_deleted", entries_payload(event));
  return {};
}

}  // namespace directory_ops

}  // namespace zelkon::engine
