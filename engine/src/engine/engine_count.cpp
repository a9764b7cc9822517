// EngineCounters initialisation at open and the walk that counts the live tree.
#include "engine/engine_count.h"

#include <cstdlib>
#include <string_view>

#include "engine/btree.h"
#include "engine/directory_index.h"
#include "engine/entry_records.h"
#include "engine/file_header.h"
#include "engine/log.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/snapshot_keys.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

constexpr std::string_view kModule = "engine_counters";

// Running totals of one walk over the directory tree. They are shared by the whole recursion, so
// `max_directories` limits the tree as a whole and not one branch. When a walk fails the totals
// are partial, and count_tree_within drops them.
struct TreeCount {
  const StorageEngine& engine;
  std::size_t h;
  std::uint64_t max_directories;
  std::uint64_t files = 0;
  std::uint64_t directories = 0;

  // `value` must not be empty, because its first byte is read below; both callers test this first.
  // The root is level 0, and a directory at level kMaxDirectoryDepth itself is still walked.
  Result<void> walk(ByteSpan value, std::uint8_t version, std::size_t level) {
    if (level > kMaxDirectoryDepth) {
      return fail(EngineError::corrupt_entry(
          0, fmt::format("directory tree deeper than {} levels", kMaxDirectoryDepth)));
    }
    // The first byte tells the two layouts apart: 0 or 1 is a B-tree node whose entries are
    // collected through the engine, anything higher is a flat child list decoded in place. Only
    // the flat form needs `version`.
    Result<std::vector<ChildEntry>> children = value[0] <= 1
                                                   ? btree_collect_entries(engine, value, h)
                                                   : decode_child_entries(value, h, version);
    if (!children) return fail(children.error());
    for (const ChildEntry& c : *children) {
      // One bad type fails the whole walk instead of being skipped. Valid types other than file
      // and directory pass uncounted.
      if (!valid_entry_type(c.entry_type)) {
        return fail(EngineError::invalid_entry_type(c.entry_type));
      }
      if (c.entry_type == kChildFile) {
        ++files;
      } else if (c.entry_type == kChildDirectory) {
        // Counted before the child is read, so a directory that links to itself uses up the bound
        // on each round. With a bound of 5, the sixth directory met is the error, even if the
        // depth limit is still far off.
        if (++directories > max_directories) {
          return fail(EngineError::corrupt_entry(
              0, fmt::format("directory tree names more than {} directories", max_directories)));
        }
        auto entry = engine.get_entry(c.hash);
        if (!entry) return fail(entry.error());
        // A directory whose entry is missing or empty stays counted but has nothing to descend
        // into.
        if (!*entry || (*entry)->value.empty()) continue;
        if (auto r = walk((*entry)->value, (*entry)->header.entry_version, level + 1); !r) return r;
      }
    }
    return {};
  }
};

bool full_count_requested() {
  // Any non-empty valid text turns the full count on, even "0".
  const char* v = std::getenv("ZELKON_INIT_COUNTERS_FULL");
  return v != nullptr && *v != '\0' && utf8_error(v).empty();
}

}  // namespace

namespace {

// The walk, bounded by `live_entries`: it cannot meet more directories than the index holds
// live entries.
Result<std::pair<std::uint64_t, std::uint64_t>> count_tree_within(const StorageEngine& engine,
                                                                  std::uint64_t live_entries) {
  using Count = std::pair<std::uint64_t, std::uint64_t>;
  auto key = dir_key(engine.hash_algorithm(), "/");
  if (!key) return fail(key.error());
  auto root = resolve_child_entry(engine, *key);
  if (!root) return fail(root.error());
  // A database with no root entry, or an empty one, is a count of zero and not an error.
  if (!*root || (*root)->value.empty()) return Count{0, 0};
  TreeCount count{engine, hash_digest_length(engine.hash_algorithm()), live_entries};
  if (auto r = count.walk((*root)->value, (*root)->header.entry_version, 0); !r) {
    return fail(r.error());
  }
  return Count{count.files, count.directories};
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> count_live_tree(const StorageEngine& engine) {
  // Counted, not listed.
  std::uint64_t bound = 0;
  // Without a snapshot the bound stays 0, so a tree with any directory below the root fails while
  // one holding only files is still counted.
  if (auto snap = engine.snapshot()) {
    snap->for_each_live_location([&](const KvPage::Location&) {
      ++bound;
      return true;
    });
  }
  return count_tree_within(engine, bound);
}

OpenCount initialize_counters(const StorageEngine& engine, KvCensus* census) {
  OpenCount out{std::make_shared<EngineCounters>(), {}};
  EngineCounters* c = out.counters.get();
  const std::size_t h = hash_digest_length(engine.hash_algorithm());
  const bool full = full_count_requested();
  KvCensus counted;
  auto snap = engine.snapshot();
  // The census is moved from, so the caller must not rely on its contents afterwards.
  if (census != nullptr) {
    counted = std::move(*census);
  } else if (snap) {
    // Counting streams over the pages once (the same pass bounds the tree walk below).
    snap->for_each_live_entry([&](std::span<const std::uint8_t> hash, const KvPage::Location& e) {
      counted.add(e.flags, hash);
      return true;
    });
  }
  const std::uint64_t live = counted.live;
  // The full count adds chunks one at a time in the loop below; adding the total here as well
  // would count them twice.
  if (!full) EngineCounters::add(c->chunks, counted.by_type[0]);
  EngineCounters::add(c->snapshots, counted.by_type[kKvSnapshotTypeCode]);
  EngineCounters::add(c->forks, counted.by_type[7]);
  EngineCounters::add(c->symlinks, counted.by_type[9]);
  out.snapshot_keys = std::move(counted.snapshot_keys);
  if (full && snap) {
    // Only the full count, which reads entries by hash, lists them.
    for (const KvEntry& e : snap->all_entries()) {
      if (e.type_code() == 0) {
        EngineCounters::add(c->chunks, 1);
        // An entry that cannot be read adds no bytes, but its chunk is already counted.
        if (auto entry = engine.get_entry(e.hash); entry && *entry) {
          EngineCounters::add(c->chunk_data, (*entry)->value.size());
        }
      } else if (e.type_code() == 1) {
        if (auto entry = engine.get_entry(e.hash); entry && *entry) {
          // Sizes add up per index entry, not per file: a 5-byte file whose record is indexed
          // under three keys adds 15.
          if (auto rec = FileRecord::decode((*entry)->value, h, 0)) {
            EngineCounters::add(c->logical_data, rec->total_size);
          }
        }
      }
    }
  }
  // A failed walk costs only these two counts, which stay at 0; the counters filled above keep
  // their values.
  if (auto tree = count_tree_within(engine, live)) {
    EngineCounters::set(c->files, tree->first);
    EngineCounters::set(c->directories, tree->second);
  } else {
    log(LogLevel::kWarn, kModule,
        "count_live_tree failed at startup; live file/dir counts default to 0 error={}",
        tree.error().display());
  }
  std::uint64_t void_bytes = 0;
  for (const Void& v : engine.voids()) void_bytes += v.size;
  EngineCounters::set(c->total_void_bytes, void_bytes);
  return out;
}

}  // namespace zelkon::engine
