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
  ~RemoteTree();
  RemoteTree(const RemoteTree&) = delete;
  RemoteTree& operator=(const RemoteTree&) = delete;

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

  // A directory page as the listing route answers it, in two steps, so that the entries are
  // read beside the server's writes as a real server's listing runs beside its uploads:
  // plan_page takes what the tree's own state says (the folder's names, the content types
  // given at upload) and runs under the tree's lock; write_page reads the entries from the
  // disk and writes the JSON text. A page planned under the lock but written without it may
  // find an entry gone; `must_answer` false then answers none, and the caller plans and writes
  // the page again under the lock (where only a test writing to the disk removes anything, and
  // such an entry is written as the lock-held page always wrote it). None too when the folder
  // itself cannot be opened.
  struct PagePlan {
    ResolvedPath dir;
    std::vector<std::string> names;
    std::vector<std::string> remotes;                       // the entries' remote paths, by name
    std::vector<std::optional<std::string>> content_types;  // as given at upload, by name
    std::uint64_t total = 0;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
  };
  TreeResult<PagePlan> plan_page(const ResolvedPath& dir, std::optional<std::uint64_t> limit,
                                 std::optional<std::uint64_t> offset) const;
  std::optional<std::string> write_page(const PagePlan& plan, bool must_answer) const;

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
  // An entry of a listing page as its folder's stat and the digest cache give it.
  struct PageEntry {
    std::string_view name;
    const std::optional<std::string>* content_type = nullptr;
    std::string_view remote;
    struct stat st {};
    bool stated = false;
    std::string hash;  // files only; empty when it cannot be read
  };
  // The entries of `plan` read from the open folder `dir_fd`; none when one has gone and
  // `must_answer` is false.
  std::optional<std::vector<PageEntry>> page_entries(const PagePlan& plan, int dir_fd,
                                                     bool must_answer) const;
  // The digest of the open file `fd`, kept for `remote` under the stat of that very file, which
  // `st` receives (a file may have been replaced since its path was stated); empty when it
  // cannot be read.
  std::string hash_open_file(const std::string& remote, int fd, struct stat& st) const;
  static void append_entry_json(std::string& out, const ResolvedPath& dir, const PageEntry& entry);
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
    // Whether the digest still holds for a file of this stat.
    bool holds_for(const struct stat& st) const;
  };
  // Listings run side by side and fill the two caches below: cache_mu_ guards both, held for
  // one look-up or insert at a time.
  mutable std::mutex cache_mu_;
  // Filled by listings too.
  mutable std::unordered_map<std::string, CachedHash> hash_cache_;

  // Drops the kept names of every folder in which an entry was added, removed or renamed since
  // they were read, as the kernel reported it; cache_mu_ is held.
  void note_name_changes() const;

  // A folder's names as last read, with the times that tell whether they still hold.
  struct FolderNames {
    bool valid = false;
    // Watched since before its names were read: they hold until a change of a name is
    // reported, whatever the folder's times say.
    bool watched = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    struct timespec changed {};
    std::shared_ptr<const std::vector<std::string>> names;
  };
  // Filled by listings, which are otherwise read-only; by remote folder path.
  mutable std::map<std::string, FolderNames> listings_;
  // The folders whose names are kept are watched for changes of names, so that a folder the
  // server writes into keeps its names while files are only replaced in it (its times change
  // with each replacement). Made with the first listing; -1 when none could be made, and the
  // folders' times decide alone.
  mutable int name_watch_ = -1;
  mutable bool name_watch_tried_ = false;
  mutable std::map<int, std::string> watched_folders_;  // watch -> remote folder path

  bool changed_ = true;
  std::uint64_t generation_ = 0;
  std::string state_digest_;
  std::string current_root_;
  std::map<std::string, TreeSnapshot> snapshots_;  // root hash -> tree at that hash
  std::deque<std::string> snapshot_order_;         // oldest first, for eviction
};

}  // namespace zelkon::fake_remote
