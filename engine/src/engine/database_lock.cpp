// DatabaseLock: the table of databases open in this process and the flock on each file.
#include "engine/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace zelkon::engine {

namespace {

// A forked child inherits the table but none of the handles behind it: entries are kept with
// the process that made them, and those of another process do not count.
struct OpenDatabases {
  std::mutex lock;  // guards `ids`
  std::map<std::pair<dev_t, ino_t>, pid_t> ids;
};

OpenDatabases& open_databases() {
  static auto* table = new OpenDatabases();  // never destroyed: handles may outlive statics
  return *table;
}

}  // namespace

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept
    : file_(std::move(other.file_)), id_(other.id_) {}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    id_ = other.id_;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() { release(); }

void DatabaseLock::release() {
  if (!file_) return;
  OpenDatabases& table = open_databases();
  std::lock_guard guard(table.lock);
  table.ids.erase(id_);
  file_ = UniqueFd();  // closing the handle drops the flock
}

Result<DatabaseLock> DatabaseLock::acquire(const std::string& path) {
  auto fd = open_fd(path.c_str(), O_RDONLY);
  if (!fd) return fail(fd.error());
  DatabaseLock held;
  UniqueFd file(*fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail_errno(errno);
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  OpenDatabases& table = open_databases();
  std::lock_guard guard(table.lock);
  if (auto it = table.ids.find(id); it != table.ids.end() && it->second == ::getpid()) {
    return fail(EngineError::from_io(IoError::other(fmt::format(
        "Database '{}' is already open in this process. Share the open handle instead of "
        "opening it again.",
        path))));
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(EngineError::from_io(IoError::other(
        fmt::format("Database '{}' is locked by another process. Only one process can open a "
                    "database at a time.",
                    path))));
  }
  table.ids.insert_or_assign(id, ::getpid());
  held.file_ = std::move(file);
  held.id_ = id;
  return held;
}

}  // namespace zelkon::engine
