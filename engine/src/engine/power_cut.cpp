// PowerCut: records changes to files since their last sync and undoes them on a power loss.
#include "engine/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelkon::engine::testing {

namespace {

// Records the writes, truncations, new names and replacements reported to it as file I/O observer,
// and on lose_power takes back what no successful sync has made durable. before_write and
// before_truncate save old bytes as a list of changes per file; before_sync clears that list, or
// moves it to the lost list when it injects a single failure. Names and replaced files are kept
// apart and settle when their directory is synced. The state is shared under lock_, which file_of
// and restore expect their caller to hold.
constexpr std::uint64_t kPage = 4096;

std::optional<std::pair<dev_t, ino_t>> id_of(const struct stat& st) {
  return std::pair{st.st_dev, st.st_ino};
}

std::uint64_t length_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// May return fewer bytes than asked: it stops at the end of the file or on an error, and an end at
// or before offset gives none.
std::vector<std::uint8_t> read_range(int fd, std::uint64_t offset, std::uint64_t end) {
  std::vector<std::uint8_t> bytes(end > offset ? end - offset : 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

void write_range(int fd, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

PowerCut::PowerCut() : installed_(true) { set_file_io_observer(this); }

PowerCut::~PowerCut() {
  // After lose_power the flag is false, so an observer installed since then is left in place.
  if (installed_) set_file_io_observer(nullptr);
}

void PowerCut::cut_at_sync(std::uint64_t n) {
  std::lock_guard guard(lock_);
  // Counted from now: with 3 syncs seen, n = 2 cuts at the fifth; 0 disarms.
  cut_at_ = n == 0 ? 0 : syncs_ + n;
}

void PowerCut::fail_sync_once(std::uint64_t n) {
  std::lock_guard guard(lock_);
  fail_once_at_ = n == 0 ? 0 : syncs_ + n;
}

void PowerCut::keep_unsynced(std::function<bool(const Write&)> keep) {
  std::lock_guard guard(lock_);
  keep_ = std::move(keep);
}

void PowerCut::keep_unsynced_bytes(std::function<bool(std::uint64_t)> keep) {
  std::lock_guard guard(lock_);
  keep_bytes_ = std::move(keep);
}

std::uint64_t PowerCut::syncs_seen() const {
  std::lock_guard guard(lock_);
  return syncs_;
}

std::uint64_t PowerCut::writes_seen() const {
  std::lock_guard guard(lock_);
  return writes_;
}

bool PowerCut::cut() const {
  std::lock_guard guard(lock_);
  return cut_;
}

PowerCut::File* PowerCut::file_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const FileId id = *id_of(st);
  auto it = files_.find(id);
  if (it == files_.end()) {
    // A new open file description of our own: a duplicate would share the engine's locks.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // Read and write access lets old bytes be saved and put back even if the engine's descriptor
    // is write-only or gets closed later.
    const int own = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0) return nullptr;
    File file;
    file.handle = UniqueFd(own);
    it = files_.emplace(id, std::move(file)).first;
  }
  return &it->second;
}

void PowerCut::before_write(int fd, std::uint64_t offset, const void* data, std::size_t size) {
  std::lock_guard guard(lock_);
  ++writes_;
  File* file = file_of(fd);
  if (file == nullptr) return;
  const std::uint64_t length = length_of(file->handle.get());
  // Set by the first change after a sync and then kept, so later growth does not alter it.
  if (!file->durable_length) file->durable_length = length;
  Change change;
  change.sequence = ++sequence_;
  change.offset = offset;
  change.length_before = length;
  // Holds just the bytes that existed: in a file of 100 bytes, a write of 50 at 80 saves 80 to 99,
  // and length_before serves to cut off the rest.
  change.before = read_range(file->handle.get(), offset, std::min(length, offset + size));
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  change.after.assign(bytes, bytes + size);
  change.after_cut = cut_;
  file->changes.push_back(std::move(change));
}

void PowerCut::before_truncate(int fd, std::uint64_t length) {
  std::lock_guard guard(lock_);
  File* file = file_of(fd);
  if (file == nullptr) return;
  const std::uint64_t old_length = length_of(file->handle.get());
  if (!file->durable_length) file->durable_length = old_length;
  Change change;
  change.sequence = ++sequence_;
  change.truncate = true;
  change.offset = length;
  change.length_before = old_length;
  // Saves the tail about to be cut off; a truncate that grows the file saves nothing.
  change.before = read_range(file->handle.get(), length, old_length);
  change.after_cut = cut_;
  file->changes.push_back(std::move(change));
}

Result<void> PowerCut::before_sync(int fd) {
  std::lock_guard guard(lock_);
  ++syncs_;
  // Once set, cut_ stays set, so later syncs fail too and the changes before them remain to be
  // undone.
  if (cut_at_ != 0 && syncs_ >= cut_at_) cut_ = true;
  if (cut_) return fail_errno(EIO);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  const FileId id = *id_of(st);
  if (fail_once_at_ != 0 && syncs_ == fail_once_at_) {
    if (auto it = files_.find(id); it != files_.end() && S_ISREG(st.st_mode)) {
      File& file = it->second;
      if (file.lost.empty()) {
        file.length_before_lost = file.durable_length.value_or(length_of(file.handle.get()));
      }
      // Moved, not dropped: a later successful sync does not make these writes durable, except in
      // pages that were written again.
      for (Change& c : file.changes) file.lost.push_back(std::move(c));
      file.changes.clear();
      file.durable_length.reset();
    }
    return fail_errno(EIO);
  }
  if (S_ISDIR(st.st_mode)) {
    std::erase_if(names_, [&](const Name& n) { return n.directory == id; });
    // The replacement is durable now, so the saved link to the old file is no longer needed.
    std::erase_if(replaced_, [&](const Replaced& r) {
      if (r.directory != id) return false;
      ::unlink(r.kept_as.c_str());
      return true;
    });
  } else if (auto it = files_.find(id); it != files_.end()) {
    File& file = it->second;
    if (!file.lost.empty()) {
      file.synced_after_lost = true;
      for (const Change& c : file.changes) {
        if (c.truncate || c.after.empty()) continue;
        // Runs from the first to the last page touched: 200 bytes at 4000 end at 4199 and mark
        // pages 0 and 1. Empty writes are skipped above because their size minus one would wrap.
        for (std::uint64_t p = c.offset / kPage; p <= (c.offset + c.after.size() - 1) / kPage;
             ++p) {
          file.pages_after_lost.insert(p);
        }
      }
    }
    file.changes.clear();
    file.durable_length.reset();
  }
  return {};
}

void PowerCut::name_created(const std::string& path) {
  std::lock_guard guard(lock_);
  const auto slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  names_.push_back(Name{path, *id_of(st)});
}

void PowerCut::before_replace(const std::string& /*from*/, const std::string& to) {
  std::lock_guard guard(lock_);
  const auto slash = to.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : to.substr(0, std::max<std::size_t>(slash, 1));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  const std::string kept_as = fmt::format("{}.before-power-cut.{}", to, replaced_.size());
  // The hard link keeps the old content reachable after the rename; where the target does not
  // exist yet, link fails and there is nothing to keep.
  if (::link(to.c_str(), kept_as.c_str()) != 0) return;
  replaced_.push_back(Replaced{to, kept_as, *id_of(st)});
}

void PowerCut::restore(File& file) {
  const int fd = file.handle.get();
  // Newest first, each change put back exactly, so the file ends as the last sync left it.
  for (auto it = file.changes.rbegin(); it != file.changes.rend(); ++it) {
    if (it->truncate) {
      (void)!::ftruncate(fd, static_cast<off_t>(it->length_before));
      write_range(fd, it->offset, it->before);
    } else {
      write_range(fd, it->offset, it->before);
      (void)!::ftruncate(fd, static_cast<off_t>(it->length_before));
    }
  }
  if (file.durable_length) (void)!::ftruncate(fd, static_cast<off_t>(*file.durable_length));
  // What a failed sync lost, newest first, where no later write rewrote its page; bytes it
  // wrote past the length the disk had read as zeros once a later sync made the length
  // durable.
  for (auto it = file.lost.rbegin(); it != file.lost.rend(); ++it) {
    if (it->truncate) continue;
    const std::uint64_t end = std::min(length_of(fd), it->offset + it->after.size());
    std::vector<std::uint8_t> bytes = read_range(fd, it->offset, end);
    for (std::uint64_t i = 0; i < bytes.size(); ++i) {
      if (file.pages_after_lost.contains((it->offset + i) / kPage)) continue;
      // A lost write of 50 bytes at 80 in a file of 100 puts back 80 to 99 and zeros 100 to 129.
      bytes[i] = i < it->before.size() ? it->before[i] : 0;
    }
    write_range(fd, it->offset, bytes);
  }
  // With no successful sync since the failure, the grown length was not durable either.
  if (!file.lost.empty() && !file.synced_after_lost) {
    (void)!::ftruncate(fd, static_cast<off_t>(file.length_before_lost));
  }
  // Then the writes the disk took on its own before the power went, in their order.
  for (const Change& c : file.changes) {
    if (c.truncate || c.after_cut) continue;
    // keep_ decides on whole writes first; a write it refuses may still survive in part through
    // keep_bytes_.
    if (keep_ && keep_(Write{c.sequence, c.offset, c.after.size()})) {
      write_range(fd, c.offset, c.after);
      continue;
    }
    if (!keep_bytes_) continue;
    // Each run of kept bytes is written back as it was.
    for (std::size_t i = 0; i < c.after.size();) {
      if (!keep_bytes_(c.offset + i)) {
        ++i;
        continue;
      }
      // With offsets below 13 kept, a write of 6 bytes at 10 leaves one run, 10 to 12, like a torn
      // write.
      std::size_t end = i + 1;
      while (end < c.after.size() && keep_bytes_(c.offset + end)) ++end;
      write_range(fd, c.offset + i,
                  std::vector<std::uint8_t>(c.after.begin() + i, c.after.begin() + end));
      i = end;
    }
  }
}

void PowerCut::lose_power() {
  // Removed before the undo starts, so nothing new is reported while the lists are replayed.
  set_file_io_observer(nullptr);
  std::lock_guard guard(lock_);
  installed_ = false;
  for (auto& [id, file] : files_) restore(file);
  // Unlinking comes before the renames below; the other way round, a path in both lists would lose
  // the file just put back.
  for (const Name& n : names_) ::unlink(n.path.c_str());
  // Newest first: the oldest replaced file is the one the durable directory names.
  for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
    (void)!::rename(it->kept_as.c_str(), it->path.c_str());
  }
  files_.clear();
  names_.clear();
  replaced_.clear();
}

}  // namespace zelkon::engine::testing
