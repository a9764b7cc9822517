// Documents of the state store: store, read, list, delete, existence, and the client identity.
#include "state/state_store.h"

#include <sys/random.h>
#include <sys/utsname.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "engine/delete_ops.h"
#include "engine/list_directory.h"
#include "engine/read_file.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"
#include "state/folder_status_index.h"
#include "state/held_documents.h"
#include "state/record_cache.h"
#include "state/space_reclaimer.h"

namespace zelkon::state {

StateStore::StateStore(std::shared_ptr<engine::StorageEngine> engine)
    : engine_(std::move(engine)),
      record_cache_(std::make_shared<SyncRecordCache>()),
      folder_index_(std::make_shared<FolderStatusIndex>()),
      activity_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      held_documents_(std::make_shared<HeldDocuments>()),
      reclaimer_(std::make_shared<SpaceReclaimer>(engine_)) {}

std::expected<void, ApiError> StateStore::store_document(std::string_view path,
                                                         std::string_view bytes) const {
  // Forgotten before the write: a failed write may still have changed the document.
  record_cache_->forget(path);
  // Written as one document of a batch is: under its path's key only (nothing reads an older
  // version by identity, and every automatic snapshot would pin one), its text compressed when
  // that is smaller. Each synced store so writes about a quarter less.
  std::vector<engine::FileToStore> files;
  files.push_back(engine::FileToStore{std::string(path), engine::Bytes(bytes.begin(), bytes.end()),
                                      std::string("application/json")});
  auto stored = engine::store_files_batch(*engine_, engine::RequestContext::system(),
                                          std::move(files), engine::RecordCopies::kPathOnly);
  note_changed(path);
  if (!stored) {
    return std::unexpected(ApiError::server(
        fmt::format("failed to store {} in state database: {}", path, stored.error().display())));
  }
  reclaimer_->note_writes();
  return {};
}

std::expected<void, ApiError> StateStore::store_documents(std::vector<Document> documents) const {
  if (documents.empty()) return {};
  std::vector<engine::FileToStore> files;
  files.reserve(documents.size());
  // Said after the write, as for a single document; the paths are moved into the batch.
  bool touches_activity = false;
  for (auto& document : documents) {
    touches_activity = touches_activity || document.path.starts_with(kActivityRoot);
    // Forgotten before the write: a failed write may still have changed the documents.
    record_cache_->forget(document.path);
    files.push_back(engine::FileToStore{std::move(document.path),
                                        engine::Bytes(document.bytes.begin(), document.bytes.end()),
                                        std::string("application/json")});
    // Freed once copied, so that a batch's texts (some MiB for thousands of records) are not
    // held twice while the engine commits them.
    std::string().swap(document.bytes);
  }
  // Nothing reads an older version of a document by its identity: a copy under it would only
  // double each record's bytes and let every automatic snapshot pin every record.
  auto stored = engine::store_files_batch(*engine_, engine::RequestContext::system(),
                                          std::move(files), engine::RecordCopies::kPathOnly);
  if (touches_activity) note_changed(kActivityRoot);
  if (!stored) {
    return std::unexpected(
        ApiError::server(fmt::format("failed to store {} documents in state database: {}",
                                     documents.size(), stored.error().display())));
  }
  reclaimer_->note_writes();
  return {};
}

std::size_t StateStore::hold_document(std::string path, std::string bytes) const {
  const std::string changed = path;
  const std::size_t held = held_documents_->hold(std::move(path), std::move(bytes));
  // A listing kept from before shows the activity without it.
  note_changed(changed);
  return held;
}

void StateStore::note_changed(std::string_view path) const {
  // The folder itself or one holding it ("/sync/") counts as well. The generation grows only
  // after the change has ended: a listing that took the generation before it may have read
  // the old records, and is then kept under a generation that is already behind.
  if (path.starts_with(kActivityRoot) || kActivityRoot.starts_with(path))
    activity_generation_->fetch_add(1);
}

std::optional<std::string> StateStore::read_document(std::string_view path) const {
  // Read first and ask for existence only when nothing was found: a sync pass reads one record
  // per file, and a separate existence test before every read was a quarter of its cost.
  // Something else at the path (a directory) is still reported as unreadable.
  auto stream = engine::read_file_meta(*engine_, path);
  if (!stream) {
    if (stream.error().kind() == engine::EngineErrorKind::NotFound) {
      auto present = exists(path);
      if (!present || !*present) return std::nullopt;
    }
    logging::warn(kLogTarget, "failed to read {} from state database: {}", path,
                  stream.error().display());
    return std::nullopt;
  }
  auto bytes = engine::collect_chunks(*stream);
  if (!bytes) {
    logging::warn(kLogTarget, "failed to read {} from state database: {}", path,
                  bytes.error().display());
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::vector<std::string>, ApiError> StateStore::list(
    std::string_view directory) const {
  auto children = engine::list_directory(*engine_, directory);
  if (!children) {
    logging::warn(kLogTarget, "failed to list {} in state database: {}", directory,
                  children.error().display());
    return std::vector<std::string>{};
  }
  std::vector<std::string> names;
  names.reserve(children->size());
  for (auto& child : *children) names.push_back(std::move(child.name));
  return names;
}

std::expected<void, ApiError> StateStore::remove(std::string_view path) const {
  record_cache_->forget(path);
  auto deleted =
      engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(), path);
  note_changed(path);
  if (!deleted) {
    return std::unexpected(ApiError::server(fmt::format(
        "failed to delete {} from state database: {}", path, deleted.error().display())));
  }
  reclaimer_->note_writes();
  return {};
}

std::expected<bool, ApiError> StateStore::exists(std::string_view path) const {
  auto present = engine::path_exists(*engine_, path);
  if (!present) {
    return std::unexpected(ApiError::server(fmt::format(
        "failed to check existence of {} in state database: {}", path, present.error().display())));
  }
  return *present;
}

std::expected<model::ClientIdentity, ApiError> StateStore::client_identity() const {
  if (auto stored = get_json<model::ClientIdentity>(kIdentityPath); stored && *stored) {
    return std::move(**stored);
  }
  utsname host{};
  std::string name;
  if (::uname(&host) == 0) name = replace_invalid_utf8(host.nodename);
  model::ClientIdentity identity{new_uuid_v4(), std::move(name)};
  if (auto saved = put_json(kIdentityPath, identity); saved) {
    logging::info(kLogTarget, "generated client identity: {} ({})", identity.id, identity.name);
  } else {
    logging::error(kLogTarget, "failed to persist client identity: {}", saved.error().text());
  }
  return identity;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t filled = 0; filled < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // no entropy source on Linux >= 3.17 means a broken system
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < bytes.size()) {
    const std::uint8_t b0 = at(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // The allowed range of the second byte narrows for E0, ED, F0 and F4 (no overlong forms,
    // no surrogates, nothing above U+10FFFF); a maximal valid prefix becomes one U+FFFD.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
      length = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < length && i + k < bytes.size()) {
      const std::uint8_t b = at(i + k);
      const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace zelkon::state
