// The file-system watcher over inotify: one watch per folder, read and debounced on one thread.
#include "sync/watcher.h"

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

namespace zelkon::sync {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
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

}  // namespace

struct FsWatcher::Impl {
  Impl(std::string root_path, DebounceTimes times, LocalChangeSink change_sink)
      : root(std::move(root_path)), debouncer(times), sink(std::move(change_sink)) {}
  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Watches `dir` and every folder below it (links are not followed). With `report_files`, the
  // files met are recorded as created: they may predate their folder's watch.
  std::expected<void, std::string> add_tree(const std::string& dir, bool report_files);
  void forget_tree(const std::string& dir);
  void handle(const inotify_event& event, Debouncer::Clock::time_point now);
  void read_events();
  void run(std::stop_token stop);

  const std::string root;
  int inotify_fd = -1;
  int wake_fd = -1;  // an eventfd written when the thread is asked to stop
  std::unordered_map<int, std::string> folders;  // watch descriptor -> folder path
  Debouncer debouncer;
  LocalChangeSink sink;
  std::atomic<bool> running{true};
};

std::expected<void, std::string> FsWatcher::Impl::add_tree(const std::string& dir,
                                                           bool report_files) {
  const int wd = inotify_add_watch(inotify_fd, dir.c_str(), kWatchMask);
  if (wd < 0) {
    return std::unexpected(fmt::format("failed to watch {}: {}", dir, std::strerror(errno)));
  }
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

void FsWatcher::Impl::forget_tree(const std::string& dir) {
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
  if (event.mask & IN_Q_OVERFLOW) {
    // Events are gone: watch whatever folders appeared meanwhile and let the loop look at the
    // whole folder once.
    (void)add_tree(root, false);
    debouncer.add({root, FsChangeKind::kModified, true}, now);
    return;
  }
  if (event.mask & IN_IGNORED) {
    folders.erase(event.wd);
    return;
  }
  const auto folder = folders.find(event.wd);
  if (folder == folders.end()) return;
  const std::string path =
      event.len > 0 ? join(folder->second, std::string_view(event.name)) : folder->second;

  if (event.mask & IN_ISDIR) {
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) (void)add_tree(path, true);
    if (event.mask & IN_MOVED_FROM) forget_tree(path);
  }

  FsChangeKind kind;
  if (event.mask & IN_CREATE) {
    kind = FsChangeKind::kCreated;
  } else if (event.mask & IN_DELETE) {
    kind = FsChangeKind::kRemoved;
  } else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) {
    kind = FsChangeKind::kModified;
  } else {
    return;
  }
  if (is_directory_now(path)) return;
  debouncer.add({path, kind}, now);
}

void FsWatcher::Impl::read_events() {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(inotify_fd, buffer.data(), buffer.size());
    if (got <= 0) return;  // EAGAIN: drained
    const auto now = Debouncer::Clock::now();
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      handle(*event, now);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void FsWatcher::Impl::run(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> fds{pollfd{inotify_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(debouncer.next_wait().count()));
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (ready > 0 && (fds[0].revents & POLLIN)) read_events();
    for (auto& change : debouncer.take_due(Debouncer::Clock::now())) {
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
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool FsWatcher::running() const { return impl_->running; }

std::expected<std::unique_ptr<FsWatcher>, std::string> FsWatcher::start(
    const std::filesystem::path& folder, DebounceTimes times, LocalChangeSink sink) {
  auto impl = std::make_shared<Impl>(folder.native(), times, std::move(sink));
  impl->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) {
    return std::unexpected(
        fmt::format("failed to create an inotify instance: {}", std::strerror(errno)));
  }
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    return std::unexpected(fmt::format("failed to create an eventfd: {}", std::strerror(errno)));
  }
  auto watched = impl->add_tree(impl->root, false);
  if (!watched) return std::unexpected(std::move(watched.error()));
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

}  // namespace zelkon::sync
