// The file-system watcher: inotify over a folder and everything below it, debounced.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "sync/debouncer.h"

namespace zelkon::sync {

inline constexpr std::string_view kWatcherLogTarget = "zelkon_client_lib::sync::fs_watcher";

// Receives the debounced changes on the watcher's thread. It may block while the receiver is
// full, but must give up when `stop` is requested; it returns false when the receiver is gone,
// which ends the watcher.
using LocalChangeSink = std::function<bool(LocalChange change, std::stop_token stop)>;

// A running watch. Folders created or moved in later are watched too (and files found in them
// are reported as created, since they may have appeared before their folder's watch); folders
// moved out are no longer watched. Symbolic links are reported but never followed. Events on
// folders and pure reads are not reported. When the kernel's event queue overflows, one change
// with `rescan` set stands for everything that was lost.
//
// Folders beyond the watch limit (the kernel's fs.inotify.max_user_watches, or `max_watches`
// when lower) are not watched: their changes reach the loop's periodic pass only, and one
// warning says how many folders that is.
//
// Destroying the watcher stops its thread and waits for it; it closes its descriptors.
class FsWatcher {
 public:
  // Fails with a text naming the folder when inotify cannot be set up or the folder cannot be
  // watched (for example because it does not exist).
  static std::expected<std::unique_ptr<FsWatcher>, std::string> start(
      const std::filesystem::path& folder, DebounceTimes times, LocalChangeSink sink,
      std::size_t max_watches = SIZE_MAX);

  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // True until the thread has ended (the sink refused a change or the watcher was stopped).
  bool running() const;

 private:
  struct Impl;
  explicit FsWatcher(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::jthread thread_;
};

}  // namespace zelkon::sync
