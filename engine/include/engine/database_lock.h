// DatabaseLock: one writer per database file, held on the file itself (device and inode).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "engine/engine_error.h"
#include "engine/file_io.h"

namespace zelkon::engine {

// An exclusive flock on the database file, taken through a handle of its own, plus an entry
// in this process's table of open databases. Locking the file rather than a name beside it
// means that a second name of the same file (a symbolic or hard link) finds it locked too; the
// table tells a second open in this process ("already open in this process") from one in
// another process. Released with the handle.
class DatabaseLock {
 public:
  DatabaseLock() = default;
  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  ~DatabaseLock();

  // Fails with an IO error when the file is open in this process or locked by another.
  static Result<DatabaseLock> acquire(const std::string& path);

 private:
  void release();

  UniqueFd file_;
  std::pair<dev_t, ino_t> id_{};
};

}  // namespace zelkon::engine
