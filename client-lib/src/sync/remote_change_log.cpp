// RemoteChangeLog: the latest announced change of each path, by a running count.
#include "sync/remote_change_log.h"

namespace zelkon::sync {

void RemoteChangeLog::note(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::lock_guard lock(mu_);
  if (last_change_.size() >= kRemembered) {
    last_change_.clear();
    forgotten_up_to_ = count_;
  }
  last_change_[std::string(path)] = ++count_;
}

std::uint64_t RemoteChangeLog::mark() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool RemoteChangeLog::changed_since(std::string_view path, std::uint64_t mark) const {
  std::lock_guard lock(mu_);
  if (mark < forgotten_up_to_) return true;
  auto newer = [&](std::string_view at) {
    auto found = last_change_.find(std::string(at));
    return found != last_change_.end() && found->second > mark;
  };
  // The path itself, then each folder above it ("/a/b/c": "/a/b", "/a", "/").
  if (newer(path)) return true;
  for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (newer(path.substr(0, slash))) return true;
  }
  return newer("/");
}

}  // namespace zelkon::sync
