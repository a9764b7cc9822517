// Opening the state database: creation, the six roots, and the recovery of a corrupt file.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "engine/engine_error.h"
#include "engine/kv_page_source.h"
#include "engine/list_directory.h"
#include "engine/map_resident_limit.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"
#include "state/state_store.h"

namespace zelkon::state {
namespace {

using engine::EngineError;
using engine::EngineErrorKind;

constexpr std::array<std::string_view, 6> kRoots{
    "/client/", "/sync/", "/sync/state/", "/sync/conflicts/", "/sync/activity/", "/settings/"};

// Failures that say the bytes of the file are damaged or are not a database at all. Anything
// else (the lock held by another process, permissions, I/O errors, a patch export) says
// nothing about the file's content, so the file must not be moved or replaced.
bool is_corruption(const EngineError& error) {
  switch (error.kind()) {
    case EngineErrorKind::InvalidMagic:
    case EngineErrorKind::InvalidEntryVersion:
    case EngineErrorKind::InvalidEntryType:
    case EngineErrorKind::InvalidHashAlgorithm:
    case EngineErrorKind::CorruptEntry:
    case EngineErrorKind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

struct RootsFailure {
  ApiError error;
  bool corrupt;  // the engine's failure was one of is_corruption's
};

std::expected<void, RootsFailure> init_roots(const StateStore& store) {
  engine::StorageEngine& db = *store.engine();
  if (auto root = engine::ensure_root_directory(db); !root) {
    return std::unexpected(
        RootsFailure{ApiError::configuration(fmt::format(
                         "failed to initialize state database root: {}", root.error().display())),
                     is_corruption(root.error())});
  }
  const auto context = engine::RequestContext::system();
  static constexpr std::string_view kMarker = "{}";
  for (const std::string_view root : kRoots) {
    auto present = store.exists(root);
    if (present && *present) continue;
    const std::string marker = fmt::format("{}/.keep", root);
    auto stored = engine::store_file(
        db, context, marker,
        engine::ByteSpan(reinterpret_cast<const std::uint8_t*>(kMarker.data()), kMarker.size()),
        std::string("application/json"));
    if (!stored) {
      return std::unexpected(
          RootsFailure{ApiError::server(fmt::format("failed to store {} in state database: {}",
                                                    marker, stored.error().display())),
                       is_corruption(stored.error())});
    }
  }
  return {};
}

// Renames `path` to `base`, or to `base.1`, `base.2`, ... when an earlier backup holds that
// name, never replacing an earlier backup. Gives the name used or the errno.
std::expected<std::string, int> rename_to_backup(const std::string& path, const std::string& base) {
  for (int n = 0; n < 1000; ++n) {
    std::string target = n == 0 ? base : fmt::format("{}.{}", base, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    // A file system without RENAME_NOREPLACE: link() refuses existing names too.
    if (::link(path.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    if (::unlink(path.c_str()) != 0) {
      const int error = errno;
      ::unlink(target.c_str());
      return std::unexpected(error);
    }
    return target;
  }
  return std::unexpected(EEXIST);
}

// The resident pages of each of the engine's maps (its log and its index block): one window
// each. A commit of a pass's batch reads across its tree and index far more than any limit a
// client could hold, so a larger one only raised the pass's peak (8 MiB a map added about
// 12 MiB to a first sync of 100,000 files) while most reads still went to pread.
constexpr std::size_t kMappedResidentLimit = std::size_t{2} << 20;
// The index pages the engine keeps copies of (about 1.4 KiB each): the map and the file cache
// hold the same pages, so a copy saves a check or a pread, not a disk read.
constexpr std::size_t kCachedIndexPages = 512;

// Moves the corrupt file aside and creates a fresh database at `path`. When the file cannot be
// moved aside it stays where it is and the open fails: nothing is deleted without a backup.
std::expected<std::shared_ptr<engine::StorageEngine>, ApiError> backup_and_recreate(
    const std::string& path) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  auto backup = rename_to_backup(path, fmt::format("{}.corrupt.{}", path, seconds));
  if (!backup) {
    const std::string reason = std::system_category().message(backup.error());
    logging::error(kLogTarget, "failed to back up corrupted database: {}", reason);
    return std::unexpected(ApiError::configuration(
        fmt::format("failed to back up corrupted state database at {}: {}", path, reason)));
  }
  logging::info(kLogTarget, "corrupted database backed up to {}", *backup);
  auto created = engine::StorageEngine::create(path);
  if (!created) {
    return std::unexpected(ApiError::configuration(fmt::format(
        "failed to recreate state database at {}: {}", path, created.error().display())));
  }
  return std::move(*created);
}

}  // namespace

std::expected<StateStore, ApiError> StateStore::open(const std::string& path) {
  // A sync pass reads across the whole database (a record per file, the records folder's tree
  // that each batch rewrites): with the engine's maps unbounded, every page it ever read would
  // count in the client's resident memory, hundreds of MiB after a first sync of a large
  // folder. The pages stay in the file cache, so a dropped one costs a fault, not a disk read.
  engine::set_map_resident_limit(kMappedResidentLimit);
  engine::KvPageSource::set_cache_limit(kCachedIndexPages);
  const std::filesystem::path fs_path(path);
  if (fs_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(fs_path.parent_path(), ec);
    if (ec) return std::unexpected(ApiError::io(ec));
  }

  std::shared_ptr<engine::StorageEngine> db;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      return std::unexpected(ApiError::configuration(fmt::format(
          "failed to open state database at {}: {}", path, std::system_category().message(error))));
    }
    auto created = engine::StorageEngine::create(path);
    if (!created) {
      return std::unexpected(ApiError::configuration(fmt::format(
          "failed to create state database at {}: {}", path, created.error().display())));
    }
    db = std::move(*created);
  } else {
    auto opened = engine::StorageEngine::open(path);
    if (opened) {
      db = std::move(*opened);
    } else if (is_corruption(opened.error())) {
      logging::warn(kLogTarget,
                    "state database at {} cannot be opened ({}), backing up and creating fresh",
                    path, opened.error().display());
      auto fresh = backup_and_recreate(path);
      if (!fresh) return std::unexpected(fresh.error());
      db = std::move(*fresh);
    } else {
      return std::unexpected(ApiError::configuration(
          fmt::format("failed to open state database at {}: {}", path, opened.error().display())));
    }
  }

  StateStore store(std::move(db));
  auto roots = init_roots(store);
  if (!roots) {
    logging::warn(kLogTarget, "state database directory init failed ({}), attempting recovery",
                  roots.error().error.text());
    roots = init_roots(store);
    if (roots) logging::info(kLogTarget, "state database recovered on retry");
  }
  if (roots) {
    // Every open takes an automatic snapshot at its first delete: a client restarted over and
    // over, which may not live to its first write, would pile them up.
    store.reclaimer().snapshot_expiry().run(*store.engine());
    return store;
  }
  if (!roots.error().corrupt) return std::unexpected(roots.error().error);
  logging::error(kLogTarget, "state database write path broken ({}), backing up and recreating",
                 roots.error().error.text());
  store.reclaimer_.reset();  // its thread shares the engine
  store.engine_.reset();     // closes the engine and releases its lock before the rename
  auto fresh = backup_and_recreate(path);
  if (!fresh) return std::unexpected(fresh.error());
  StateStore recreated(std::move(*fresh));
  if (auto third = init_roots(recreated); !third) return std::unexpected(third.error().error);
  return recreated;
}

}  // namespace zelkon::state
