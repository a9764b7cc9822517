// The depth-first walk of list_directory_recursive.
#include "engine/recursive_list.h"

#include <fnmatch.h>

#include "engine/btree.h"
#include "engine/directory_index.h"
#include "engine/entry_records.h"
#include "engine/file_header.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {

namespace {

Result<std::vector<ChildEntry>> decode_children(const StorageEngine& engine, ByteSpan value,
                                                std::uint8_t version, std::size_t h) {
  if (value.empty()) return std::vector<ChildEntry>{};
  if (value[0] <= 1) return btree_collect_entries(engine, value, h);
  return decode_child_entries(value, h, version);
}

struct Walk {
  const StorageEngine& engine;
  std::size_t h;
  const std::optional<std::string>& pattern;
  std::optional<std::size_t> limit;
  bool include_dirs;
  std::vector<ListingEntry> out;
  bool stopped = false;

  bool matches(const std::string& name) const { return !pattern || glob_match(*pattern, name); }

  ListingEntry listing(const std::string& path, const ChildEntry& c) const {
    return ListingEntry{path,         c.name,       c.entry_type,   c.hash,      c.total_size,
                        c.created_at, c.updated_at, c.content_type, std::nullopt};
  }

  Result<void> run(const std::vector<ChildEntry>& children, const std::string& parent,
                   std::int32_t depth, std::size_t level) {
    if (level > kMaxDirectoryDepth) {
      return fail(EngineError::corrupt_entry(
          0, fmt::format("directory tree below {} is deeper than {} levels", parent,
                         kMaxDirectoryDepth)));
    }
    const bool may_descend = depth == -1 || depth > 0;
    const std::int32_t next = depth == -1 ? -1 : depth - 1;
    for (const ChildEntry& c : children) {
      if (stopped || (limit && out.size() >= *limit)) {
        stopped = true;
        return {};
      }
      const std::string path = parent == "/" ? "/" + c.name : parent + "/" + c.name;
      if (!valid_entry_type(c.entry_type)) {
        return fail(EngineError::invalid_entry_type(c.entry_type));
      }
      if (c.entry_type == kChildFile) {
        if (matches(c.name)) out.push_back(listing(path, c));
      } else if (c.entry_type == kChildDirectory) {
        if (include_dirs) {
          if (matches(c.name)) out.push_back(listing(path, c));
        } else if (may_descend) {
          auto entry = engine.get_entry(c.hash);
          if (!entry) return fail(entry.error());
          if (!*entry || (*entry)->value.empty()) continue;
          auto sub = decode_children(engine, (*entry)->value, (*entry)->header.entry_version, h);
          if (!sub) return fail(sub.error());
          if (auto r = run(*sub, path, next, level + 1); !r) return r;
        }
      } else if (c.entry_type == kChildSymlink) {
        if (!matches(c.name)) continue;
        ListingEntry e = listing(path, c);
        if (auto link = engine.get_entry(c.hash); link && *link) {
          if (auto rec = SymlinkRecord::decode((*link)->value, 0)) e.target = rec->target;
        }
        out.push_back(std::move(e));
      }
    }
    return {};
  }
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  const std::string p(pattern);
  const std::string n(name);
  return ::fnmatch(p.c_str(), n.c_str(), 0) == 0;
}

Result<std::vector<ListingEntry>> list_directory_recursive(
    const StorageEngine& engine, std::string_view path, std::int32_t depth,
    const std::optional<std::string>& pattern, std::optional<std::size_t> limit) {
  const std::string p = normalize_path(path);
  const std::size_t h = hash_digest_length(engine.hash_algorithm());
  auto key = dir_key(engine.hash_algorithm(), p);
  if (!key) return fail(key.error());
  auto dir = resolve_child_entry(engine, *key);
  if (!dir) return fail(dir.error());
  if (!*dir) return fail(EngineError::not_found(p));
  if ((*dir)->value.empty()) return std::vector<ListingEntry>{};
  auto children = decode_children(engine, (*dir)->value, (*dir)->header.entry_version, h);
  if (!children) return fail(children.error());
  Walk walk{engine, h, pattern, limit, depth == 0, {}};
  if (auto r = walk.run(*children, p, depth, 0); !r) return fail(r.error());
  return std::move(walk.out);
}

}  // namespace zelkon::engine
