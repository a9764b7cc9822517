// Writes into a sync folder that never follow a symbolic link out of it: the directory of an
// entry is reached component by component without following links, and every change is made
// relative to that open directory (downloads through a temporary file renamed into place).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelkon::sync {

// Names of the temporary files of downloads in progress: the prefix, sixteen random lower-case
// hexadecimal digits and sixteen more that this client derives from them (its mark). A crash
// can leave one behind; the walk and the start-up clean-up must not take it for a user's file,
// nor a user's file that merely looks like one ("...-pull-0123456789abcdef") for one of them:
// only a name copied from one of this client's own temporaries carries the mark.
inline constexpr std::string_view kDownloadTempPrefix = ".zelkon-pull-";
// True for exactly the generated form, mark included.
bool is_download_temp_name(std::string_view name);
// A fresh name of that form.
std::string new_download_temp_name();

// An open directory below (or at) a sync folder's root, with the name of one entry in it.
// Owns its descriptor (close-on-exec).
class EntryDir {
 public:
  EntryDir(EntryDir&& other) noexcept;
  EntryDir& operator=(EntryDir&& other) noexcept;
  EntryDir(const EntryDir&) = delete;
  EntryDir& operator=(const EntryDir&) = delete;
  ~EntryDir();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  friend std::expected<EntryDir, std::error_code> open_entry_dir(
      const std::filesystem::path&, std::string_view, bool,
      const std::function<std::error_code(int)>&);
  EntryDir(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

// Opens the directory that holds `relative` (a plain relative path, segments separated by
// "/") below `root`. The root itself may be a link (the user chose it); no component below it
// is followed: a link there gives ELOOP or ENOTDIR. Missing directories are created (mode 0777
// less the umask) when `create` is set, else give ENOENT. A missing root gives ENOENT always.
// `on_created`, when given, is called with the open folder in which a folder was just created
// (so that the caller can make that new name durable); its error fails the call.
std::expected<EntryDir, std::error_code> open_entry_dir(
    const std::filesystem::path& root, std::string_view relative, bool create,
    const std::function<std::error_code(int parent)>& on_created = {});

// What is at an entry, seen without following a link.
struct EntryStat {
  enum class Kind { kMissing, kFile, kSymlink, kDirectory, kOther };
  Kind kind = Kind::kMissing;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  std::uint32_t permissions = 0;  // the read, write and execute bits (0777) of what is there
};
std::expected<EntryStat, std::error_code> stat_entry(const EntryDir& dir);

// BLAKE3 (lower-case hex) of the regular file at the entry, read as a stream; a link at the
// entry is not followed (ELOOP).
std::expected<std::string, std::error_code> hash_entry(const EntryDir& dir);

// A new file being written beside the entry under a temporary name. Dropped without commit,
// the temporary file is removed, so a failed download leaves what was at the entry untouched.
class PendingFile {
 public:
  // Creates the temporary file (mode 0666 less the umask) in the entry's directory.
  static std::expected<PendingFile, std::error_code> create(const EntryDir& dir);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Writes all of the bytes. Every few MiB, the disk write of what came before is started, so
  // that it runs while the rest arrives instead of all at once in finish().
  std::expected<void, std::error_code> write(std::string_view bytes);
  // Gives the file these permission bits, so that a file it replaces keeps its own (a private
  // file stays private); a new file keeps the creation mode.
  std::expected<void, std::error_code> set_permissions(std::uint32_t permissions);
  // Starts the disk write of what was written and not yet started, without waiting for it.
  // Several files started this way and then finished one after another share the journal's
  // commit and the disk's queue, where a finish() straight after each write pays for both.
  void start_sync();
  // Syncs the data to disk and reads the file's modification time; call once, before commit.
  std::expected<void, std::error_code> finish();
  // Modification time after finish (seconds, nanoseconds since the epoch).
  std::int64_t mtime_seconds() const { return mtime_seconds_; }
  std::int64_t mtime_nanoseconds() const { return mtime_nanoseconds_; }
  // Renames the file over the entry: a file or link there is replaced in one step; a
  // directory there is not (EISDIR). The folder is not synced here: the new name is durable
  // only once the caller has synced it (FolderSyncs), which it must do before it stores a
  // record of the file. After a failure the temporary file is still removed.
  std::expected<void, std::error_code> commit();

  const std::string& temp_name() const { return temp_name_; }

 private:
  PendingFile(int dir_fd, int fd, std::string temp_name, std::string target_name)
      : dir_fd_(dir_fd),
        fd_(fd),
        temp_name_(std::move(temp_name)),
        target_name_(std::move(target_name)) {}
  void discard();

  int dir_fd_ = -1;  // borrowed from the EntryDir, which outlives this object
  int fd_ = -1;
  std::string temp_name_;
  std::string target_name_;
  bool committed_ = false;
  std::uint64_t written_ = 0;         // bytes written so far
  std::uint64_t writeback_from_ = 0;  // start of the bytes whose disk write was not started yet
  std::int64_t mtime_seconds_ = 0;
  std::int64_t mtime_nanoseconds_ = 0;
};

// Makes the entry a symbolic link to `target` (stored exactly as given), replacing a file or a
// link there in one step; a directory there is not replaced (EISDIR).
std::expected<void, std::error_code> replace_with_symlink(const EntryDir& dir,
                                                          std::string_view target);

// Removes the file or link at the entry (not a directory: EISDIR). True when something was
// removed, false when nothing was there.
std::expected<bool, std::error_code> remove_entry(const EntryDir& dir);

// Removes the folder at the entry when it holds nothing but empty folders. True when it is
// gone, false when something is left in it (then only its empty subfolders are gone).
std::expected<bool, std::error_code> remove_empty_folder(const EntryDir& dir);

}  // namespace zelkon::sync
