// preferences.yaml in memory: the web UI's preferences under a read-write lock.
//
// They change only through merge patches, and each change is saved whole.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "error/api_error.h"
#include "model/preferences.h"
#include "model/record.h"

namespace zelkon::preferences {

class PreferencesStore {
 public:
  // Reads preferences.yaml in `config_dir` (the directory of config.yaml; empty means the
  // current directory). A missing file or one holding only white space gives the defaults and
  // nothing is written; a file that cannot be inspected, read or parsed is an error.
  static std::expected<std::shared_ptr<PreferencesStore>, ApiError> load(
      const std::filesystem::path& config_dir);

  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;

  // Writes `preferences` as the file's whole new content (mode 0600), replacing it atomically
  // and creating the directory chain. Does not touch the held value.
  std::expected<void, ApiError> save(const model::UserPreferences& preferences) const;

  // A copy of the held preferences, taken under the read lock.
  model::UserPreferences read_preferences() const;

  // Under the write lock: merges `patch` into the held preferences' JSON value form, reads the
  // result back, saves it and only then replaces the held value. Any failure leaves the held
  // value and the file as they were. Gives the new preferences.
  std::expected<model::UserPreferences, ApiError> apply_merge_patch(model::JsonValue patch);

  const std::filesystem::path& path() const { return path_; }

 private:
  PreferencesStore(std::filesystem::path path, model::UserPreferences preferences)
      : path_(std::move(path)), preferences_(std::move(preferences)) {}

  const std::filesystem::path path_;
  // Guards preferences_. apply_merge_patch holds it exclusively through the file write, so two
  // patches apply one after the other and a reader never sees a value not yet on disk.
  mutable std::shared_mutex mutex_;
  model::UserPreferences preferences_;
};

// The JSON value form of the preferences (absent optionals as null), the target of a patch.
model::JsonValue preferences_to_value(const model::UserPreferences& preferences);

}  // namespace zelkon::preferences
