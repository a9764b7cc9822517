// PowerCut: a test file layer that records writes and syncs and can throw away what no sync
// made durable, as a power loss would (a killed process keeps the page cache; this does not).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/file_io.h"

namespace zelkon::engine::testing {

// Usage, in a test (one PowerCut at a time per process):
//
//   PowerCut power;                  // records from now on
//   power.cut_at_sync(5);            // the 5th sync and all later ones fail (EIO)
//   ... run the workload; note what reported success before the cut ...
//   engine.reset();                  // whatever it writes now is lost anyway
//   power.lose_power();              // files and names go back to what was durable
//   ... reopen and check that everything that reported success is there ...
//
// A sync makes every earlier write to its file durable (any handle of the file syncs the
// whole file, as the kernel does), and a sync of a directory makes the names created in it
// durable. lose_power() undoes, per file, every write and length change no sync covered, and
// removes every name created in a directory that was not synced since. keep_unsynced() picks
// writes the disk wrote back on its own before the cut (pages written early, out of order):
// those stay. A rename over a file is undone when its directory was not synced since (the
// replaced file comes back); other removed names are not brought back.
class PowerCut final : public FileIoObserver {
 public:
  // One write the disk had not been told to keep.
  struct Write {
    std::uint64_t sequence = 0;  // order of all recorded writes, from 1
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };

  PowerCut();
  ~PowerCut() override;
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // The n-th sync from now on (1-based) is where the power goes: it and every later sync fail
  // and make nothing durable. 0 (the default) never cuts.
  void cut_at_sync(std::uint64_t n);
  // The n-th sync from now on (1-based) fails once (EIO) and the syncs after it succeed, as
  // a disk error reported to fsync: the writes that sync was to make durable are lost on the
  // disk, though the file still shows them to reads, and a later sync does not write them
  // again. lose_power() undoes them, except in the 4096-byte pages that a later write
  // touched (the kernel writes a dirtied page back whole). 0 never fails.
  void fail_sync_once(std::uint64_t n);
  // Unsynced writes before the cut for which `keep` is true survive lose_power().
  void keep_unsynced(std::function<bool(const Write&)> keep);
  // The same byte by byte (by file offset): a write the disk took only in part, as it writes
  // pages back one by one, keeps the bytes for which `keep` is true.
  void keep_unsynced_bytes(std::function<bool(std::uint64_t offset)> keep);
  std::uint64_t syncs_seen() const;
  // Writes recorded so far (each call that writes, whatever its size).
  std::uint64_t writes_seen() const;
  bool cut() const;
  // Puts every recorded file back to its durable state (plus the kept writes) and stops
  // recording. Call it once every handle that might still write has been closed.
  void lose_power();

  void before_write(int fd, std::uint64_t offset, const void* data, std::size_t size) override;
  void before_truncate(int fd, std::uint64_t length) override;
  Result<void> before_sync(int fd) override;
  void name_created(const std::string& path) override;
  void before_replace(const std::string& from, const std::string& to) override;

 private:
  using FileId = std::pair<dev_t, ino_t>;
  struct Change {
    std::uint64_t sequence = 0;
    bool truncate = false;
    std::uint64_t offset = 0;          // write: where; truncate: the new length
    std::uint64_t length_before = 0;   // the file's length before the change
    std::vector<std::uint8_t> before;  // the bytes the change replaced or cut away
    std::vector<std::uint8_t> after;   // write: the bytes written
    bool after_cut = false;
  };
  struct File {
    UniqueFd handle;  // our own open file description, so undoing needs no engine handle
    std::optional<std::uint64_t> durable_length;  // set at the first change after a sync
    std::vector<Change> changes;                  // since the last sync, in order
    // Changes a failed sync lost (see fail_sync_once()), in order, the length the file had
    // on the disk before them, whether a later sync made a length durable, and the pages
    // written after them.
    std::vector<Change> lost;
    std::uint64_t length_before_lost = 0;
    bool synced_after_lost = false;
    std::set<std::uint64_t> pages_after_lost;
  };
  struct Name {
    std::string path;
    FileId directory;
  };
  // A rename over an existing file: the replaced file keeps a second name until the
  // directory is synced, so that losing power can put it back.
  struct Replaced {
    std::string path;
    std::string kept_as;
    FileId directory;
  };

  File* file_of(int fd);
  void restore(File& file);

  mutable std::mutex lock_;  // guards everything below
  bool installed_ = false;
  std::map<FileId, File> files_;
  std::vector<Name> names_;
  std::vector<Replaced> replaced_;
  std::uint64_t syncs_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t cut_at_ = 0;
  std::uint64_t fail_once_at_ = 0;
  bool cut_ = false;
  std::uint64_t sequence_ = 0;
  std::function<bool(const Write&)> keep_;
  std::function<bool(std::uint64_t)> keep_bytes_;
};

}  // namespace zelkon::engine::testing
