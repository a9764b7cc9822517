// The file-system watcher over inotify: one watch per folder, read and debounced on one thread.
#include "sync/watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"

namespace zelkon::sync {
namespace {

// Reports changes below a folder to a sink, using one background thread and an inotify watch per
// folder. FsWatcher::start opens the descriptors and watches the tree before the thread exists.
// The thread then sleeps in poll, turns each event into a path through the folder map, and holds
// file changes in the debouncer until they are due for the sink. Map and debouncer have no lock,
// because start touches them first and the thread alone afterwards. Other threads only read the
// atomic running flag and write the eventfd that wakes the loop.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
  // Avoids a double slash: "/" and "a" give "/a", "/srv" and "a" give "/srv/a". forget_tree
  // compares these paths as plain text, so they must be built one way.
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool is_directory_now(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);  // follows links; unreadable is not a folder
}

bool is_real_directory(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == std::filesystem::file_type::directory;
}

// `dir` and the folders below it, links not followed: what one refused watch leaves unwatched.
std::size_t count_folders(const std::string& dir) {
  // Starts at one for `dir` itself, which counts even when it cannot be opened.
  std::size_t count = 1;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (is_real_directory(*it)) ++count;
  }
  return count;
}

std::string kernel_watch_limit() {
  char text[32] = {};
  const int fd = ::open("/proc/sys/fs/inotify/max_user_watches", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // The length comes from read, so a failed read gives an empty value and then "unknown"; "8192\n"
  // becomes "8192".
  std::string_view value(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return value.empty() ? "unknown" : std::string(value);
}

}  // namespace

// Shared by the FsWatcher and its thread's lambda, so the descriptors stay open until both have
// let go.
struct FsWatcher::Impl {
  Impl(std::string root_path, DebounceTimes times, LocalChangeSink change_sink,
       std::size_t watch_cap)
      : root(std::move(root_path)),
        max_watches(watch_cap),
        debouncer(times, root),
        sink(std::move(change_sink)) {}
  ~Impl() {
    // A descriptor is still -1 when start gave up before opening it.
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Watches `dir` and every folder below it (links are not followed). With `report_files`, the
  // files met are recorded as created: they may predate their folder's watch.
  std::expected<void, std::string> add_tree(const std::string& dir, bool report_files);
  // add_tree, then the one warning about folders left to the periodic pass, if any were.
  void add_tree_reporting_limit(const std::string& dir, bool report_files);
  void report_limit();
  void forget_tree(const std::string& dir);
  void handle(const inotify_event& event, Debouncer::Clock::time_point now);
  void read_events();
  void run(std::stop_token stop);

  // Must stay declared before the debouncer, whose constructor receives it: members are
  // initialised in declaration order.
  const std::string root;
  const std::size_t max_watches;
  std::size_t over_limit = 0;   // folders not watched because of the watch limit
  bool limit_reported = false;  // the warning is given once in a watcher's life
  int inotify_fd = -1;
  int wake_fd = -1;  // an eventfd written when the thread is asked to stop
  std::unordered_map<int, std::string> folders;  // watch descriptor -> folder path
  Debouncer debouncer;
  LocalChangeSink sink;
  std::atomic<bool> running{true};
};

std::expected<void, std::string> FsWatcher::Impl::add_tree(const std::string& dir,
                                                           bool report_files) {
  int wd = -1;
  // With a cap of 2 and a root holding two empty folders, the root and the first folder are
  // watched and the second adds 1 to over_limit.
  if (folders.size() < max_watches) {
    // The watch comes before the listing below. An entry made in between then shows up as an
    // event, in the listing or in both; the other order could miss it.
    wd = inotify_add_watch(inotify_fd, dir.c_str(), kWatchMask);
  } else {
    errno = ENOSPC;  // what the kernel answers at its own limit
  }
  if (wd < 0) {
    if (errno == ENOSPC) over_limit += count_folders(dir);
    return std::unexpected(fmt::format("failed to watch {}: {}", dir, std::strerror(errno)));
  }
  // The kernel returns the same descriptor for a folder already watched, so walking the tree again
  // replaces entries instead of adding them.
  folders[wd] = dir;
  std::error_code ec;
  std::filesystem::directory_iterator it(
      dir, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) return {};
  const auto now = Debouncer::Clock::now();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const std::string path = join(dir, entry.path().filename().native());
    if (is_real_directory(entry)) {
      // A folder that cannot be watched (permissions, watch limit) is left to periodic passes.
      (void)add_tree(path, report_files);
    } else if (report_files) {
      debouncer.add({path, FsChangeKind::kCreated}, now);
    }
  }
  return {};
}

void FsWatcher::Impl::add_tree_reporting_limit(const std::string& dir, bool report_files) {
  (void)add_tree(dir, report_files);
  report_limit();
}

void FsWatcher::Impl::report_limit() {
  // Runs after the whole recursive walk, so the warning carries the total so far. Folders refused
  // later only raise the counter.
  if (over_limit == 0 || limit_reported) return;
  limit_reported = true;
  logging::warn(kWatcherLogTarget,
                "{} folder(s) under {} are beyond the inotify watch limit "
                "(fs.inotify.max_user_watches = {}); their changes are found by the periodic "
                "sync only. Raise fs.inotify.max_user_watches to watch them",
                over_limit, root, kernel_watch_limit());
}

void FsWatcher::Impl::forget_tree(const std::string& dir) {
  // The slash keeps siblings apart: forgetting "/srv/a" must not drop "/srv/ab".
  const std::string below = dir + "/";
  for (auto it = folders.begin(); it != folders.end();) {
    if (it->second == dir || it->second.starts_with(below)) {
      inotify_rm_watch(inotify_fd, it->first);
      it = folders.erase(it);
    } else {
      ++it;
    }
  }
}

void FsWatcher::Impl::handle(const inotify_event& event, Debouncer::Clock::time_point now) {
  // Tested first because an overflow event carries descriptor -1, which matches no folder and
  // would be dropped below.
  if (event.mask & IN_Q_OVERFLOW) {
    // Events are gone: watch whatever folders appeared meanwhile and let the loop look at the
    // whole folder once.
    add_tree_reporting_limit(root, false);
    debouncer.add({root, FsChangeKind::kModified, true}, now);
    return;
  }
  if (event.mask & IN_IGNORED) {
    // The kernel has ended this watch, for instance because the folder was deleted. Erasing the
    // entry also frees its place under max_watches.
    folders.erase(event.wd);
    return;
  }
  const auto folder = folders.find(event.wd);
  // Events queued before forget_tree removed their watch still arrive and end here.
  if (folder == folders.end()) return;
  const std::string path =
      event.len > 0 ? join(folder->second, std::string_view(event.name)) : folder->second;

  if (event.mask & IN_ISDIR) {
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) add_tree_reporting_limit(path, true);
    // A moved folder keeps its watches, which would go on reporting the old path. For a move
    // inside the tree this event precedes IN_MOVED_TO, which then adds the folder again under its
    // new path.
    if (event.mask & IN_MOVED_FROM) forget_tree(path);
  }

  FsChangeKind kind;
  if (event.mask & IN_CREATE) {
    kind = FsChangeKind::kCreated;
  } else if (event.mask & IN_DELETE) {
    kind = FsChangeKind::kRemoved;
  } else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) {
    // Renaming a.txt to b.txt gives two modified changes, the first for a path that no longer
    // exists.
    kind = FsChangeKind::kModified;
  } else {
    return;
  }
  // Folders, and links to folders, are not reported as changes. A deleted folder is no longer a
  // directory by now, so its removal does pass.
  if (is_directory_now(path)) return;
  debouncer.add({path, kind}, now);
}

void FsWatcher::Impl::read_events() {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(inotify_fd, buffer.data(), buffer.size());
    // Ending this way relies on IN_NONBLOCK; a blocking read would hold the thread here and keep
    // it from seeing a stop.
    if (got <= 0) return;  // EAGAIN: drained
    const auto now = Debouncer::Clock::now();
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      handle(*event, now);
      // Events vary in size because names are padded with zeros: "a.txt" takes 16 bytes after the
      // 16-byte header, so the next event starts 32 bytes on.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void FsWatcher::Impl::run(std::stop_token stop) {
  // If the stop was requested already, the callback runs at once in this constructor. The eventfd
  // is never read, so it stays readable and poll cannot miss it.
  std::stop_callback wake(stop, [this] {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> fds{pollfd{inotify_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const auto wait = debouncer.next_wait();
    // With nothing pending the wait has no limit; otherwise poll times out when a change falls
    // due, and the loop goes on to take_due.
    const int ready = ::poll(fds.data(), fds.size(), wait ? static_cast<int>(wait->count()) : -1);
    if (ready < 0 && errno != EINTR) break;
    // A stop drops the changes still waiting in the debouncer.
    if (fds[1].revents != 0) break;
    if (ready > 0 && (fds[0].revents & POLLIN)) read_events();
    for (auto& change : debouncer.take_due(Debouncer::Clock::now())) {
      // A sink that returns false ends the watcher for good, and the remaining due changes are
      // dropped.
      if (!sink(std::move(change), stop)) {
        running = false;
        return;
      }
    }
  }
  running = false;
}

FsWatcher::FsWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  thread_ = std::jthread([impl = impl_](std::stop_token stop) { impl->run(std::move(stop)); });
}

FsWatcher::~FsWatcher() {
  // Wakes the poll through the stop callback, then the join waits for a running sink call to
  // return. This must not run on the watcher thread itself, which cannot join itself.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool FsWatcher::running() const { return impl_->running; }

std::expected<std::unique_ptr<FsWatcher>, std::string> FsWatcher::start(
    const std::filesystem::path& folder, DebounceTimes times, LocalChangeSink sink,
    std::size_t max_watches) {
  auto impl = std::make_shared<Impl>(folder.native(), times, std::move(sink), max_watches);
  impl->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) {
    return std::unexpected(
        fmt::format("failed to create an inotify instance: {}", std::strerror(errno)));
  }
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    return std::unexpected(fmt::format("failed to create an eventfd: {}", std::strerror(errno)));
  }
  // The root itself must be watched; folders below it that are not fall back to the interval.
  auto watched = impl->add_tree(impl->root, false);
  // Only the root's own failure arrives here, including a max_watches of 0; add_tree ignores
  // failures further down.
  if (!watched) return std::unexpected(std::move(watched.error()));
  impl->report_limit();
  // Changes made since the watches were added wait in the kernel's queue until the new thread
  // reads them.
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

}  // namespace zelkon::sync
