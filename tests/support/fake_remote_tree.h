// The stand-in server's file tree: confined path resolution, file operations, listings and
// the snapshots behind sync diffs. The server serialises the calls that change the tree; the
// const ones (stat, reads, listings) may run side by side between them.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace zelkon::fake_remote {

// A refused operation: the HTTP status to answer with and a short reason.
struct TreeError {
  int status = 500;
  std::string message;
};

template <typename T>
using TreeResult = std::expected<T, TreeError>;

// A remote path after checking: its canonical text ("/" or "/a/b") and its place on disk.
struct ResolvedPath {
  std::string remote;
  std::filesystem::path local;
};

enum class EntryKind { kMissing, kFile, kDirectory, kSymlink, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kMissing;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::string target;  // symbolic links only
};

// What a diff compares: every file and symbolic link of the tree by remote path.
struct TreeEntryState {
  bool is_link = false;
  std::string hash;
  std::uint64_t size = 0;
  std::string target;
  bool operator==(const TreeEntryState&) const = default;
};
using TreeSnapshot = std::map<std::string, TreeEntryState>;

// Names the server uses for its own temporary files; never listed, never diffed.
inline constexpr std::string_view kTempPrefix = ".fake-remote-tmp-";

std::string content_type_for_name(std::string_view name);
std::string blake3_hex(std::string_view bytes);

class RemoteTree {
 public:
  RemoteTree(std::filesystem::path root, std::string salt);

  const std::filesystem::path& root() const { return root_; }

  // Confines a remote path to the root: no "..", no NUL, and no symbolic link among the
  // components leading to it (the last component itself may be a link; callers use lstat).
  TreeResult<ResolvedPath> resolve(std::string_view remote_path) const;

  EntryInfo stat(const ResolvedPath& path) const;
  TreeResult<std::string> read_file(const ResolvedPath& path) const;

  // Writes through a temporary file in the same directory and renames it into place.
  TreeResult<void> write_file(const ResolvedPath& path, std::string_view bytes,
                              std::optional<std::string> content_type);

  // write_file in two steps, so that a body reaches the disk beside listings and other writes:
  // stage_file writes it to a temporary file of its own (it may run beside any call), and
  // place_file renames that into place as write_file does. A staged file that is not placed is
  // removed with it.
  class StagedFile {
   public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

   private:
    friend class RemoteTree;
    std::filesystem::path temp;
    std::string hash;
    struct stat st {};
    bool stated = false;
  };
  TreeResult<StagedFile> stage_file(const ResolvedPath& path, std::string_view bytes) const;
  TreeResult<void> place_file(const ResolvedPath& path, StagedFile staged,
                              std::optional<std::string> content_type);
  TreeResult<void> make_symlink(const ResolvedPath& path, const std::string& target);
  TreeResult<void> move(const ResolvedPath& from, const ResolvedPath& to);
  // Removes a file, a link or a whole directory (the root itself is refused).
  TreeResult<void> remove(const ResolvedPath& path);
  TreeResult<void> copy(const ResolvedPath& from, const ResolvedPath& to);

  // Regular files under a directory (recursively), remote path to content.
  std::map<std::string, std::string> files_under(const ResolvedPath& dir) const;

  std::string content_type_of(const ResolvedPath& path) const;
  // BLAKE3 (hex) of a regular file, from the digests the tree keeps by size and time.
  std::string hash_of(const ResolvedPath& path);

  // A directory page as the listing route answers it, as JSON text.
  TreeResult<std::string> list(const ResolvedPath& dir, std::optional<std::uint64_t> limit,
                               std::optional<std::uint64_t> offset) const;

  // The sync diff answer since a root hash (none, or one the server no longer knows: the
  // whole tree as added).
  nlohmann::json diff(const std::optional<std::string>& since);
  std::string root_hash();

  // Every change the server makes itself gives a new root hash, even when the bytes end up
  // as they were.
  void mark_changed() { changed_ = true; }

 private:
  TreeSnapshot scan();
  void refresh();
  static EntryInfo info_of(const std::filesystem::path& local, const struct stat& st);
  // The entry `name` of the open folder `dir_fd`, whose paths are `dir`.
  void append_entry_json(std::string& out, const ResolvedPath& dir, int dir_fd,
                         const std::string& name) const;
  std::string file_hash(const std::string& remote, const std::filesystem::path& local) const;
  std::string file_hash(const std::string& remote, const std::filesystem::path& local,
                        const struct stat& st) const;
  // The digest kept for the file while its size and time are those of `st`; empty otherwise.
  std::string kept_hash(const std::string& remote, const struct stat& st) const;
  void keep_hash(const std::string& remote, const struct stat& st, std::string hash) const;
  // The folder's entry names in listing order (byte order), read again when it changed.
  std::shared_ptr<const std::vector<std::string>> sorted_names(const ResolvedPath& dir,
                                                               const struct stat& st) const;

  std::filesystem::path root_;
  std::string salt_;
  // Looked up for every entry of a listing page: hashed, as a real server's index would be.
  std::unordered_map<std::string, std::string> content_types_;  // remote path -> uploaded type

  struct CachedHash {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string hash;
  };
  // Listings run side by side and fill the two caches below: cache_mu_ guards both, held for
  // one look-up or insert at a time.
  mutable std::mutex cache_mu_;
  // Filled by listings too.
  mutable std::unordered_map<std::string, CachedHash> hash_cache_;

  // A folder's names as last read, with the times that tell whether they still hold.
  struct FolderNames {
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    struct timespec changed {};
    std::shared_ptr<const std::vector<std::string>> names;
  };
  // Filled by listings, which are otherwise read-only; by remote folder path.
  mutable std::map<std::string, FolderNames> listings_;

  bool changed_ = true;
  std::uint64_t generation_ = 0;
  std::string state_digest_;
  std::string current_root_;
  std::map<std::string, TreeSnapshot> snapshots_;  // root hash -> tree at that hash
  std::deque<std::string> snapshot_order_;         // oldest first, for eviction
};

}  // namespace zelkon::fake_remote
