// Loading, saving and patching preferences.yaml.
#include "preferences/preferences_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/atomic_file.h"
#include "config/text_rules.h"
#include "model/json.h"
#include "model/yaml.h"
#include "preferences/merge_patch.h"

namespace zelkon::preferences {
namespace {

constexpr const char* kFileName = "preferences.yaml";

ApiError configuration(std::string message) { return ApiError::configuration(std::move(message)); }

}  // namespace

model::JsonValue preferences_to_value(const model::UserPreferences& preferences) {
  return model::to_json_value(preferences);
}

std::expected<std::shared_ptr<PreferencesStore>, ApiError> PreferencesStore::load(
    const std::filesystem::path& config_dir) {
  std::filesystem::path path = config_dir / kFileName;
  // Moves `path` out through the reference capture, so it may run only once and `path` must not be
  // used afterwards; each caller returns its result at once. The constructor is private, which is
  // why the object comes from a plain new and not from std::make_shared.
  auto defaults = [&] {
    return std::shared_ptr<PreferencesStore>(
        new PreferencesStore(std::move(path), model::UserPreferences{}));
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Copied at once, because later library calls such as the formatting below may overwrite
    // errno. ENOTDIR means that a parent in the path is not a directory, so no preferences file
    // can exist there.
    const int error = errno;
    // A file that exists but cannot be inspected is not "missing": starting with defaults
    // would let the next patch overwrite the user's tabs.
    if (error == ENOENT || error == ENOTDIR) return defaults();
    return std::unexpected(
        configuration(fmt::format("failed to read preferences at {}: {}", path.string(),
                                  std::system_category().message(error))));
  }
  auto text = config::read_whole_file(path);
  // Bad encoding is turned into a failed read, so the check below reports both under the same
  // message, and the parser sees only valid UTF-8.
  if (text && !config::is_valid_utf8(*text)) {
    text = std::unexpected(std::string("file is not valid UTF-8"));
  }
  if (!text) {
    return std::unexpected(configuration(
        fmt::format("failed to read preferences at {}: {}", path.string(), text.error())));
  }
  if (config::trim_unicode_space(*text).empty()) return defaults();
  auto preferences = model::from_yaml<model::UserPreferences>(*text);
  if (!preferences) {
    return std::unexpected(configuration(fmt::format("failed to parse preferences at {}: {}",
                                                     path.string(), preferences.error().message)));
  }
  return std::shared_ptr<PreferencesStore>(
      new PreferencesStore(std::move(path), std::move(*preferences)));
}

std::expected<void, ApiError> PreferencesStore::save(
    const model::UserPreferences& preferences) const {
  // With an empty config directory the path is the bare file name, which has no parent to create.
  if (path_.has_parent_path()) {
    std::error_code ec;
    // The return value is also false when the directory already exists, so only `ec` tells a
    // failure.
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) {
      // The disk's failure, not the request's: an I/O error (500).
      return std::unexpected(
          ApiError::io(fmt::format("failed to create preferences directory {}: {}",
                                   path_.parent_path().string(), ec.message())));
    }
  }
  const std::string text = model::to_yaml(preferences);
  if (!config::is_valid_utf8(text)) {
    return std::unexpected(
        configuration("failed to serialize preferences: output is not valid UTF-8"));
  }
  // A failing chmod is not a reason to refuse the save of preferences.
  auto written = config::write_file_atomically(path_, text, config::ModeFailure::kIgnore);
  if (!written) {
    return std::unexpected(ApiError::io(fmt::format("failed to write preferences to {}: {}",
                                                    path_.string(), written.error().message)));
  }
  return {};
}

model::UserPreferences PreferencesStore::read_preferences() const {
  std::shared_lock lock(mutex_);
  return preferences_;
}

std::expected<model::UserPreferences, ApiError> PreferencesStore::apply_merge_patch(
    model::JsonValue patch) {
  // Exclusive from the first read of preferences_ to its replacement. If the lock were taken only
  // for the final assignment, two patches could start from the same value and the later one would
  // undo the earlier.
  std::unique_lock lock(mutex_);
  model::JsonValue value = preferences_to_value(preferences_);
  json_merge_patch(value, std::move(patch));
  // Reading the merged value back validates it and fills the gaps: a member erased by a null gets
  // its default again, so {"file_browser":null} resets that whole section. Members the record does
  // not know are dropped here and never reach the file.
  auto changed = model::from_json_value<model::UserPreferences>(value);
  if (!changed) {
    return std::unexpected(ApiError::bad_request(
        fmt::format("preferences patch produced invalid state: {}", changed.error().message)));
  }
  // save takes no lock itself, which matters because mutex_ is already held here and is not
  // recursive.
  if (auto saved = save(*changed); !saved) return std::unexpected(saved.error());
  preferences_ = *changed;
  return std::move(*changed);
}

}  // namespace zelkon::preferences
