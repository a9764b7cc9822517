// Request paths opened under a relationship's local folder without ever leaving it.
//
// Every open resolves the whole path in the kernel beneath the folder's descriptor (openat2
// with RESOLVE_BENEATH): a "..", an absolute link or a link whose target lies outside is refused
// as the path is walked, so no name can be swapped for a link between a check and the open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/http/router.h"
#include "error/api_error.h"

namespace zelkon::api {

// A descriptor closed when the owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LocalOpenError {
  enum class Kind {
    kAbsent,   // nothing there (or the folder itself is missing)
    kOutside,  // the path leaves the folder: Forbidden "path traversal denied"
    kFailed,   // there is something, but it cannot be served; `error` says why
  };
  Kind kind = Kind::kAbsent;
  ApiError error = ApiError::server("");
};

// The request path below `folder` as a relative path: pieces split on "/", empty ones dropped.
// Empty when the request names the folder itself.
std::string relative_local_path(std::string_view request_path);

// Opens the regular file the request path names under `folder`, for reading. A directory fails
// with the system's text for reading one, a FIFO, socket or device with "not a regular file"
// (opened without waiting, never read).
struct LocalFile {
  OwnedFd fd;
  std::uint64_t size = 0;
};
std::expected<LocalFile, LocalOpenError> open_local_file(const std::filesystem::path& folder,
                                                         std::string_view request_path);

// The canonical path of whatever the request path names under `folder` (a file or a folder).
std::expected<std::filesystem::path, LocalOpenError> locate_local_entry(
    const std::filesystem::path& folder, std::string_view request_path);

// A folder under `folder` held open, to test names in it; none when it is absent or outside.
std::expected<OwnedFd, LocalOpenError> open_local_folder(const std::filesystem::path& folder,
                                                         std::string_view request_path);

// Whether `name` exists in the open folder (links followed while they stay beneath it). A name
// holding "/" or naming "." or ".." is never tested.
bool local_entry_exists(const OwnedFd& folder, std::string_view name);

// The size and modification time (milliseconds) of `name` in the open folder, found as
// local_entry_exists finds it; none when it is not there.
struct LocalEntryTimes {
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
};
std::optional<LocalEntryTimes> local_entry_times(const OwnedFd& folder, std::string_view name);

// Streams an open file as an answer body in blocks, holding one block at a time; a read error
// ends the answer without its final chunk.
std::shared_ptr<BodyStream> local_file_stream(LocalFile file);

}  // namespace zelkon::api
