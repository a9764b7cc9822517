// config.yaml in memory: the ClientConfig under a read-write lock, saved whole on each change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "error/api_error.h"
#include "model/config.h"

namespace zelkon::config {

// The YAML text of config.yaml for a configuration: every member in declaration order, absent
// optionals as null.
std::string config_to_yaml(const model::ClientConfig& config);

class ConfigStore {
 public:
  // Opens config.yaml at `path` (creating its directory chain). Only when no file exists there
  // is it created from the defaults; a file that cannot be inspected, read or parsed is an
  // error and is left untouched. A file that was read is not written back.
  static std::expected<std::shared_ptr<ConfigStore>, ApiError> load(std::filesystem::path path);

  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Writes `config` as the whole new content of the file, mode 0600, replacing it atomically.
  // Takes no lock: callers hold the write lock (update) or own the store alone (load).
  std::expected<void, ApiError> save(const model::ClientConfig& config) const;

  // Applies `change` to a copy of the held configuration and saves it under the write lock;
  // the copy becomes the held configuration only when the save succeeded, so memory and file
  // never disagree after a failed save.
  std::expected<void, ApiError> update(const std::function<void(model::ClientConfig&)>& change);

  // A copy of the whole held configuration, taken under the read lock.
  model::ClientConfig read_config() const;

  // Calls `read` with the held configuration under the read lock, for a look-up that copies
  // only what it finds (each periodic pass looks up two records). `read` must not change the
  // store.
  void inspect(const std::function<void(const model::ClientConfig&)>& read) const;

  // The number of changes held since load. A copy read after this was taken is at least as new
  // as that change, so an answer derived from it may stand until the number moves.
  std::uint64_t generation() const;

  // The path exactly as given to load; used in every message.
  const std::filesystem::path& path() const { return path_; }

 private:
  ConfigStore(std::filesystem::path path, model::ClientConfig config)
      : path_(std::move(path)), config_(std::move(config)) {}

  const std::filesystem::path path_;
  // Guards config_. Readers hold it shared only while copying; update holds it exclusively
  // from the change until the file has been written, so saves never interleave.
  mutable std::shared_mutex mutex_;
  model::ClientConfig config_;
  std::uint64_t generation_ = 0;
};

}  // namespace zelkon::config
