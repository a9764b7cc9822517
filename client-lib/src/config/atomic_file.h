// Whole-file replacement through a private temporary file, a sync and a rename.
//
// A reader or a crash sees the old or the new content, never a mixture.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelkon::config {

struct AtomicWriteError {
  enum class Step {
    kWrite,        // creating, writing, syncing or renaming; the target is unchanged
    kPermissions,  // the temporary file could not be given mode 0600; the target is unchanged
  };
  Step step;
  std::string message;  // the operating system's text
};

// What to do when the temporary file cannot be given mode 0600 explicitly (it was created
// with that mode, so this only matters on file systems that refuse chmod).
enum class ModeFailure { kFail, kIgnore };

// Writes `content` to a new file in `path`'s directory with mode 0600, syncs it and renames it
// over `path` (over the file a symbolic link at `path` points to), then syncs the directory.
// Any failure removes the temporary file and leaves `path` as it was. A failure to sync the
// directory after the rename is not reported: the new content is already in place.
std::expected<void, AtomicWriteError> write_file_atomically(
    const std::filesystem::path& path, std::string_view content,
    ModeFailure on_mode_failure = ModeFailure::kFail);

// Reads the whole file. The error is the operating system's text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace zelkon::config
