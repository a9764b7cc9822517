// Loading, saving and updating config.yaml.
#include "config/config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/atomic_file.h"
#include "config/folder_nesting.h"
#include "model/yaml.h"

namespace zelkon::config {
namespace {

// Keeps the configuration in memory in step with its file. Loading reads, checks and parses the
// file, or writes the defaults when there is none; after that, readers are served from memory
// under a shared lock. An update edits a copy under the exclusive lock, saves it and only then
// swaps it in, raising a generation number by which callers can tell that an earlier answer is
// stale.
ApiError configuration(std::string message) { return ApiError::configuration(std::move(message)); }

}  // namespace

std::string config_to_yaml(const model::ClientConfig& config) { return model::to_yaml(config); }

std::expected<std::shared_ptr<ConfigStore>, ApiError> ConfigStore::load(
    std::filesystem::path path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(configuration(fmt::format("failed to create config directory {}: {}",
                                                       path.parent_path().string(), ec.message())));
    }
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    // Only a file that is really not there is replaced by the defaults; one that cannot be
    // inspected (permissions, a symbolic-link loop) may still hold the user's connections.
    if (error != ENOENT) {
      return std::unexpected(
          configuration(fmt::format("failed to read config at {}: {}", path.string(),
                                    std::system_category().message(error))));
    }
    std::shared_ptr<ConfigStore> store(new ConfigStore(path, model::default_config()));
    // The defaults must reach the disk before the store is handed out; if they cannot be saved,
    // loading fails.
    if (auto saved = store->save(store->config_); !saved) return std::unexpected(saved.error());
    return store;
  }
  auto text = read_whole_file(path);
  // Bad encoding is turned into a read error, so both failures share the message below and the
  // parser never sees such text.
  if (text && !is_valid_utf8(*text)) text = std::unexpected(std::string("file is not valid UTF-8"));
  if (!text) {
    return std::unexpected(
        configuration(fmt::format("failed to read config at {}: {}", path.string(), text.error())));
  }
  auto config = model::from_yaml<model::ClientConfig>(*text);
  if (!config) {
    return std::unexpected(configuration(
        fmt::format("failed to parse config at {}: {}", path.string(), config.error().message)));
  }
  // The API refuses nested folders; a file written by hand is held to the same rule.
  if (auto apart = refuse_nested_relationships(*config); !apart) {
    return std::unexpected(configuration(
        fmt::format("invalid config at {}: {}", path.string(), apart.error().message())));
  }
  return std::shared_ptr<ConfigStore>(new ConfigStore(std::move(path), std::move(*config)));
}

// Writes only the file and leaves the configuration in memory alone; update does the swap once
// this has succeeded.
std::expected<void, ApiError> ConfigStore::save(const model::ClientConfig& config) const {
  const std::string text = config_to_yaml(config);
  // Checked before the write, because load would refuse such a file at the next start.
  if (!is_valid_utf8(text)) {
    return std::unexpected(configuration("failed to serialize config: output is not valid UTF-8"));
  }
  auto written = write_file_atomically(path_, text);
  if (!written) {
    const char* format = written.error().step == AtomicWriteError::Step::kPermissions
                             ? "failed to set config permissions on {}: {}"
                             : "failed to write config to {}: {}";
    // The disk's failure (full, read-only, denied), not the request's: an I/O error (500).
    return std::unexpected(
        ApiError::io(fmt::format(fmt::runtime(format), path_.string(), written.error().message)));
  }
  return {};
}

std::expected<void, ApiError> ConfigStore::update(
    const std::function<void(model::ClientConfig&)>& change) {
  // Held across the disk write as well, so two updates cannot start from the same copy and lose
  // one change. Readers wait meanwhile, and the callback must not call back into this store, which
  // would lock the same mutex again.
  std::unique_lock lock(mutex_);
  model::ClientConfig changed = config_;
  change(changed);
  // On failure the edited copy is dropped, and configuration and generation stay as they were.
  if (auto saved = save(changed); !saved) return saved;
  config_ = std::move(changed);
  // Raised by each successful update, even one whose callback changed nothing.
  ++generation_;
  return {};
}

model::ClientConfig ConfigStore::read_config() const {
  std::shared_lock lock(mutex_);
  return config_;
}

// Avoids the copy that read_config makes. The reference is good only during the callback, since a
// later update replaces the object's content.
void ConfigStore::inspect(const std::function<void(const model::ClientConfig&)>& read) const {
  std::shared_lock lock(mutex_);
  read(config_);
}

// Callers that cache should take this before reading the configuration. If an update from 4 to 5
// falls in between, the newer data is merely filed under 4 and rebuilt; the other order could file
// old data under 5.
std::uint64_t ConfigStore::generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

}  // namespace zelkon::config
