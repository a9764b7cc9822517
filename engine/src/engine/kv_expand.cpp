// Growth of the key-value block: the overflow trigger, gap relocation and the open-time redo.
#include "engine/kv_expand.h"

#include <fcntl.h>

#include <algorithm>

#include "engine/disk_kv_store.h"
#include "engine/file_header.h"
#include "engine/file_io.h"
#include "engine/kv_stages.h"
#include "engine/log.h"
#include "engine/log_entry.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kStoreModule = "disk_kv_store";
constexpr std::string_view kExpandModule = "kv_expand";

// Whether the bytes at `at` begin an entry: appends after a growth's journal go on there.
bool entry_begins_at(int fd, std::uint64_t at) {
  std::uint8_t fixed[kEntryFixedSize];
  if (!pread_exact(fd, fixed, sizeof fixed, at)) return false;
  return EntryHeader::decode_fixed(ByteSpan(fixed, sizeof fixed)).has_value();
}

}  // namespace

Result<void> DiskKVStore::try_expand() {
  if (stage_ >= max_stage_) {
    return fail(
        EngineError::from_io(IoError::other("KV store at maximum stage — cannot resize further")));
  }
  const auto next = static_cast<std::uint8_t>(stage_ + 1);
  const std::uint64_t n = kv_stage_size(next) / page_size_;
  const std::uint64_t need = n * page_size_;
  if (need > kv_block_length_) {
    log(LogLevel::kInfo, kStoreModule,
        "KV block expansion needed: stage {} requires {}B, current block is {}B", next, need,
        kv_block_length_);
    pending_target_stage = next;
    return {};
  }

  // The block already has room for the next stage's pages: re-bucket in place.
  auto collected = collect_all_entries();
  if (!collected) return fail(collected.error());
  // Until the header names the new stage, an open after a crash must not trust the pages:
  // without a hot tail it rebuilds the index from the log.
  const std::uint8_t no_tail[HotTail::kHeaderSize] = {};
  if (auto w = pwrite_all(file_.get(), no_tail, sizeof no_tail, hot_tail_offset); !w) return w;
  KvRun::Builder all;
  for (const KvEntry& e : *collected) all.add(e);
  collected->clear();
  const std::shared_ptr<const KvRun> run = all.build();
  publish_without_pages(run);
  if (auto z = zero_pages(n); !z) return z;
  stage_ = next;
  bucket_count_ = n;
  nvt_ = Nvt::new_hash(n);
  if (auto m = make_page_source(); !m) return m;
  const std::uint64_t placed = run->size();
  write_buffer_.clear();
  forget_published_buffer();
  if (auto p = place_in_zeroed_pages(*run); !p) return p;
  if (auto d = drain_to_pages(); !d) return d;
  set_entry_count(placed);
  auto pair = read_header_pair(file_.get());
  if (!pair) return fail(pair.error());
  FileHeader header = pair->header;
  header.kv_block_stage = next;
  if (auto w = write_header(file_.get(), header, pair->active_slot); !w) return w;
  reload_all_pages();
  return write_hot_tail_of_buffer(true);
}

std::vector<HotVoid> relocate_voids(std::span<const HotVoid> voids, std::uint64_t kv_block_offset,
                                    const KvGrowthPlan& plan) {
  std::vector<HotVoid> out;
  auto keep = [&out](std::uint64_t start, std::uint64_t end) {
    if (end > start) out.push_back({start, static_cast<std::uint32_t>(end - start)});
  };
  for (const HotVoid& v : voids) {
    const std::uint64_t start = v.offset;
    const std::uint64_t end = v.offset + v.size;
    // The part before the block and the part behind the zone stay where they are.
    keep(start, std::min(end, kv_block_offset));
    keep(std::max(start, plan.zone_end), end);
    // The part inside the moved zone moves with it.
    const std::uint64_t in_start = std::max(start, plan.old_end);
    const std::uint64_t in_end = std::min(end, plan.zone_end);
    if (in_end > in_start) keep(in_start + plan.shift, in_end + plan.shift);
  }
  const auto [gap_start, gap_end] = plan.front_gap();
  keep(gap_start, gap_end);
  std::sort(out.begin(), out.end(),
            [](const HotVoid& a, const HotVoid& b) { return a.offset < b.offset; });
  return out;
}

Result<KvExpandResult> kv_expand(const std::string& path, std::uint8_t target_stage) {
  auto fd = open_fd(path.c_str(), O_RDWR);
  if (!fd) return fail(fd.error());
  UniqueFd file(*fd);
  auto pair = read_header_pair(file.get());
  if (!pair) return fail(pair.error());
  FileHeader header = pair->header;
  const std::uint64_t length = header.kv_block_length;
  const std::uint64_t target_size = kv_stage_size(target_stage);
  if (target_size <= length) {
    log(LogLevel::kInfo, kExpandModule, "KV block already large enough ({} >= {})", length,
        target_size);
    return KvExpandResult{length, target_stage, 0};
  }
  // Roll back: the online growth leaves every byte below the journal's hot tail offset as it
  // was until its final header is durable, so the old block and log are whole. The copies it
  // may have made behind the log hold only entries the index pointed to and are found again
  // by the rebuild that follows.
  log(LogLevel::kInfo, kExpandModule,
      "KV block growth to stage {} did not finish; rolling back to stage {} (old_kv_length={}, "
      "hot_tail_offset={})",
      target_stage, header.kv_block_stage, length, header.hot_tail_offset);
  // The room behind the log holds the growth's copies (or zeros) and nothing anyone was told
  // is kept, unless a header committed something behind it or an entry was appended there
  // (a single store, which only a rebuild indexes): then it stays, as it did in files of
  // engines before growth_room_end. Cut first: a crash before the header below finds the
  // journal again and cuts nothing more.
  const std::uint64_t room_end = header.growth_room_end;
  if (room_end != 0 && header.hot_tail_offset != 0 && header.hot_tail_offset < room_end &&
      !entry_begins_at(file.get(), room_end)) {
    auto length_now = file_length(file.get());
    if (!length_now) return fail(length_now.error());
    if (*length_now > header.hot_tail_offset) {
      log(LogLevel::kInfo, kExpandModule,
          "Giving back the room the unfinished growth set aside: cutting the file from {} to {} "
          "bytes",
          *length_now, header.hot_tail_offset);
      if (auto t = truncate_fd(file.get(), header.hot_tail_offset); !t) return fail(t.error());
      if (auto s = fsync_fd(file.get()); !s) return fail(s.error());
    }
  }
  header.target_stage = 0;
  header.expansion_in_progress = false;
  header.growth_room_end = 0;
  if (auto w = write_header(file.get(), header, pair->active_slot); !w) return fail(w.error());
  if (auto s = fsync_fd(file.get()); !s) return fail(s.error());
  return KvExpandResult{length, header.kv_block_stage, 0};
}

}  // namespace zelkon::engine
