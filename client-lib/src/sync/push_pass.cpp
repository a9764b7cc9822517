// The push pass: walk the local folder, upload what changed, move what was renamed, send links,
// and delete remotely what is really gone locally.
#include "sync/push_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "config/name_filter.h"
#include "config/text_rules.h"
#include "engine/digest.h"
#include "logging/log.h"
#include "model/date_time.h"
#include "model/remote_listing.h"
#include "remote/remote_client.h"
#include "remote/remote_lookup.h"
#include "remote/remote_upload.h"
#include "state/state_store.h"
#include "state/sync_record_batch.h"
#include "state/sync_record_committer.h"
#include "state/sync_records.h"
#include "support/unique_fd.h"
#include "sync/content_types.h"
#include "sync/file_blake3.h"
#include "sync/file_time.h"
#include "sync/local_walk.h"
#include "sync/local_write.h"
#include "sync/pass_memory.h"
#include "sync/path_confinement.h"
#include "sync/remote_listings.h"
#include "sync/remote_paths.h"
#include "sync/root_guard.h"

namespace zelkon::sync {
namespace {

using model::FileSyncMeta;
using model::FileSyncStatus;
namespace fs = std::filesystem;

std::string display(const fs::path& path) { return state::replace_invalid_utf8(path.native()); }

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

ApiError cancelled_error() { return ApiError::server("push cancelled"); }

// The remote paths the walk found, each kept as 16 bytes of its digest instead of its text, so
// that a folder of a hundred thousand files costs a few MiB. Two paths that share those bytes
// would only count a deleted file as present (its remote copy stays), never the reverse.
class SeenPaths {
 public:
  void insert(std::string_view path) { keys_.insert(key_of(path)); }
  bool contains(std::string_view path) const { return keys_.contains(key_of(path)); }

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::size_t out = 0;
      std::memcpy(&out, key.data(), sizeof out);
      return out;
    }
  };
  static Key key_of(std::string_view path) {
    const engine::Digest digest = engine::blake3(path);
    Key key;
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
  }
  std::unordered_set<Key, KeyHash> keys_;
};

// Changed entries the walk may have found ahead of the sender. The walk goes on hashing while
// the remote listings a check needs are read and while earlier files are sent; what waits stays
// small (a few hundred bytes each; their files are opened again when sent).
constexpr std::size_t kQueuedSends = 256;
// The same while the sender has nothing it may send, every entry waiting for a listing being
// read: the walk then finds the rest of a big folder's changed files meanwhile, instead of
// hashing them later beside the uploads, which would wait for the processor it takes.
constexpr std::size_t kQueuedWhileListing = 4096;
// How far a full queue drains before the walk, which waits, adds to it again.
constexpr std::size_t kQueueRefill = 64;
// Records of files sent after the walk ended, committed together while the sender goes on:
// the pass then ends with a commit of at most about this many.
constexpr std::size_t kTailCommitRecords = 64;
// The same while the walk goes on: bigger commits, since every commit rewrites part of the
// records' store, and a first push of many files would grow the state file with small ones
// (until its compaction).
constexpr std::size_t kWalkSentCommitRecords = 512;
// Records of files sent while the walk goes on, committed together beside the sender once this
// many wait (see queue_send): a full batch committed by the sender itself held up the
// uploads, and the walk's reads of records, for the whole commit. The walk looks once per
// changed file it queues, so it gets there before the batch is full, and the batches keep about
// their size (which sets how often a commit rewrites the records' tree).
constexpr std::size_t kWalkCommitRecords =
    state::SyncRecordBatch::kDefaultMaxRecords - kQueuedSends;

// A changed file or link as the walk found it, waiting for the check against the remote and
// its sending.
struct PendingSend {
  bool link = false;
  fs::path relative;
  std::string remote;
  std::optional<FileSyncMeta> record;
  // A file's digest and time as the walk read them.
  FileDigest digest;
  std::int64_t mtime = 0;
  // A link's target and the digest its record gets.
  std::string target;
  std::string link_digest;
};

// One pass over one relationship. Lives for the pass only.
class PushPass {
 public:
  PushPass(const state::StateStore& store, const model::SyncRelationship& relationship,
           const remote::RemoteClient& client, const remote::CancelToken& cancel,
           const PushOptions& options)
      : store_(store),
        relationship_(relationship),
        records_(store, relationship.id, kPushLogTarget),
        // A hand-edited remote path without its leading "/" would run into "/files" in URLs.
        remote_root_(config::normalize_remote_path(relationship.remote_path)),
        local_root_(config::local_folder_path(relationship.local_path)),
        client_(client),
        cancel_(cancel),
        limits_{options.connect_timeout, options.stall_limit},
        root_guard_(options.root_guard),
        listings_(client, cancel, options.remote_changes, [this] { note_listing_news(); }) {
    records_.set_after_commit(give_back_after_commit);
  }

  std::expected<PushStats, ApiError> run() {
    const auto started = std::chrono::steady_clock::now();
    struct stat root_info {};
    if (::stat(local_root_.c_str(), &root_info) != 0) {
      return std::unexpected(ApiError::configuration(
          fmt::format("local path does not exist: {}", relationship_.local_path)));
    }
    if (auto same = check_sync_root(store_, relationship_, client_.base_url(), local_root_,
                                    root_info, root_guard_);
        !same) {
      return std::unexpected(same.error());
    }
    // The root, kept for the pass like the walk's own folders: the sender looks up below it
    // the folder it reads a file from (see still_in_place).
    root_fd_.reset(::open(local_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Each entry is handled as the walk reaches it, so that a big folder's listing is never
    // held whole. The deletions below run only after a walk that saw everything.
    bool entry_failed = false;
    auto walked = visit_local_entries(
        local_root_,
        [&](const LocalEntry& entry) -> std::expected<void, ApiError> {
          if (cancel_.cancelled() || sender_failed_) return std::unexpected(cancelled_error());
          auto handled = handle_entry(entry);
          entry_failed = !handled;
          return handled;
        },
        &cancel_);
    // What the walk queued is sent before the pass ends, even after a failed walk: a folder that
    // cannot be listed would otherwise keep the files found before it from ever being sent.
    if (auto sent = finish_sending(); !sent) return std::unexpected(sent.error());
    if (!walked) {
      if (!entry_failed && cancel_.cancelled()) return std::unexpected(cancelled_error());
      return std::unexpected(walked.error());
    }
    if (cancel_.cancelled()) return std::unexpected(cancelled_error());
    // The deletions read the stored records: every record of this pass is stored first.
    if (auto committed = records_.commit(); !committed) return std::unexpected(committed.error());
    if (relationship_.delete_propagation.local_to_remote) {
      if (auto deleted = delete_phase(); !deleted) return std::unexpected(deleted.error());
    }
    if (auto marked = mark_pushed(); !marked) return std::unexpected(marked.error());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    stats_.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return std::move(stats_);
  }

 private:
  // An entry-level failure: one warning, one count, one text.
  void fail(std::string text) {
    logging::warn(kPushLogTarget, "{}", text);
    std::lock_guard lock(shared_mu_);
    stats_.files_failed += 1;
    stats_.errors.push_back(std::move(text));
  }

  // The walk and the sender reach seen_ and stats_ only through these (records_ keeps its own
  // lock).
  std::expected<std::optional<FileSyncMeta>, ApiError> record_of(std::string_view path) {
    return records_.get(path);
  }
  std::expected<void, ApiError> put_record(FileSyncMeta meta) {
    return records_.put(std::move(meta));
  }
  std::expected<void, ApiError> remove_record(std::string_view path) {
    return records_.remove(path);
  }
  void note_seen(std::string_view remote) {
    std::lock_guard lock(shared_mu_);
    seen_.insert(remote);
  }
  bool was_seen(std::string_view remote) {
    std::lock_guard lock(shared_mu_);
    return seen_.contains(remote);
  }
  void count_skipped() {
    std::lock_guard lock(shared_mu_);
    stats_.files_skipped += 1;
  }
  void count_pushed(std::uint64_t bytes) {
    std::lock_guard lock(shared_mu_);
    stats_.files_pushed += 1;
    stats_.total_bytes += bytes;
  }

  std::expected<void, ApiError> handle_entry(const LocalEntry& entry) {
    const fs::path& path = entry.path;
    // Walk results always lie below the root.
    const fs::path relative = path.lexically_relative(local_root_);
    if (relative.empty() || *relative.begin() == "..") return {};
    const std::string remote = remote_path_for(relative, remote_root_);
    if (state::replace_invalid_utf8(relative.native()) != relative.native()) {
      // Sent under replacement characters, it would come back as another entry, and two such
      // folders would overwrite each other remotely. Kept where it is, and counted as present.
      note_seen(remote);
      count_skipped();
      logging::warn(kPushLogTarget, "skipped {}: its path is not valid UTF-8", display(path));
      return {};
    }
    // The walk read the metadata beside the listing; only when that failed is it asked again
    // here, so that a failure is reported under this pass's own message.
    struct stat info {};
    if (entry.info) {
      info = *entry.info;
    } else if (::lstat(path.c_str(), &info) != 0) {
      const int error = errno;
      // An entry that cannot be read counts as present, so its remote copy stays; one that
      // really vanished since the listing is deleted by the next pass.
      note_seen(remote);
      fail(fmt::format("failed to read metadata for {}: {}", display(path), os_text(error)));
      return {};
    }
    if (S_ISREG(info.st_mode)) return handle_file(entry.folder_fd, path, relative, remote, info);
    if (S_ISLNK(info.st_mode)) return handle_link(entry.folder_fd, path, relative, remote);
    return {};
  }

  // Opens `name` in the open `folder` for reading, never following a link.
  static std::expected<UniqueFd, std::error_code> open_in(int folder, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // Reading a file to send it is not using it: its access time stays, which also spares the
    // file system an inode write for every edited file. Only the owner may ask for that.
    int fd = ::openat(folder, name.c_str(), kFlags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::openat(folder, name.c_str(), kFlags);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return UniqueFd(fd);
  }

  // The folder of the last file the sender opened: files sent one after another mostly share
  // their folder, and opening each from the root went through every folder above it again.
  struct OpenedFolder {
    std::string relative;
    std::optional<EntryDir> dir;
    dev_t device = 0;
    ino_t inode = 0;
  };

  // Whether the kept folder is still the one at its path below the root: moved away, it must
  // not lead a read out of the sync folder. Looked up from the root the pass opened: a look-up
  // of the whole path from "/" cost about as much as opening folder by folder.
  bool still_in_place(const OpenedFolder& kept) const {
    if (kept.relative.empty()) return root_fd_.get() >= 0;
    struct stat info {};
    return ::fstatat(root_fd_.get(), kept.relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           info.st_dev == kept.device && info.st_ino == kept.inode;
  }

  // Opens a file to send it below the root, folder by folder and never following a link, the
  // way the walk reached it (the walk's own folder is closed by then): a path deeper than
  // PATH_MAX cannot be opened whole, and a folder swapped for a link since the walk must not
  // lead the read out of the sync folder. The sender's thread only.
  std::expected<UniqueFd, std::error_code> open_below_root(const fs::path& relative) {
    OpenedFolder& last = sender_folder_;
    std::string folder = relative.parent_path().native();
    if (!last.dir || last.relative != folder || !still_in_place(last)) {
      last.dir.reset();
      auto dir = open_entry_dir(local_root_, relative.native(), false);
      if (!dir) return std::unexpected(dir.error());
      struct stat info {};
      if (::fstat(dir->fd(), &info) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      last.dir = std::move(*dir);
      last.relative = std::move(folder);
      last.device = info.st_dev;
      last.inode = info.st_ino;
    }
    return open_in(last.dir->fd(), relative.filename().native());
  }

  // `folder` is the walk's open folder of the file.
  std::expected<void, ApiError> handle_file(int folder, const fs::path& path,
                                            const fs::path& relative, const std::string& remote,
                                            const struct stat& info) {
    const std::string name = path.filename().native();
    // Files that are not pushed still count as present, so their remote copies stay.
    note_seen(remote);
    if (!config::path_matches_filter(name, relationship_.filter)) {
      count_skipped();
      return {};
    }
    const std::int64_t mtime = mtime_ms_from(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    auto record = record_of(remote);
    if (!record) return std::unexpected(record.error());
    // A refused upload ("error") is not retried while the file keeps its time: every pass
    // would otherwise send it again and be refused again.
    if (*record && (*record)->modified_at == mtime &&
        ((*record)->sync_status == FileSyncStatus::kSynced ||
         (*record)->sync_status == FileSyncStatus::kError)) {
      count_skipped();
      return {};
    }
    // Read in the folder the walk is listing, as the upload reads it again later.
    auto file = open_in(folder, name);
    if (!file) {
      fail(fmt::format("failed to read {}: {}", display(path), file.error().message()));
      return {};
    }
    auto digest = blake3_of_fd(file->get(), &cancel_);
    if (!digest) {
      if (cancel_.cancelled()) return std::unexpected(cancelled_error());
      fail(fmt::format("failed to read {}: {}", display(path), digest.error().message()));
      return {};
    }
    if (*record && (*record)->content_hash == digest->blake3_hex) {
      // Touched, not changed: only the time is new. A refused file stays refused.
      const bool refused = (*record)->sync_status == FileSyncStatus::kError;
      auto stored = store_record(remote, *digest, mtime,
                                 refused ? FileSyncStatus::kError : FileSyncStatus::kSynced);
      if (!stored) return stored;
      count_skipped();
      return {};
    }
    PendingSend send;
    send.relative = relative;
    send.remote = remote;
    send.record = std::move(*record);
    send.digest = std::move(*digest);
    send.mtime = mtime;
    return queue_send(std::move(send));
  }

  // The rest of a changed file's road, on the sender: a move, the check against the remote,
  // the upload. The file is opened again as the walk reached it; a file saved again since it
  // was hashed is recorded with the digest of the bytes sent (see upload).
  std::expected<void, ApiError> send_file(const PendingSend& send) {
    const std::string& remote = send.remote;
    const auto& record = send.record;
    if (!record) {
      auto moved = try_move(remote, send.digest, send.mtime);
      if (!moved) return std::unexpected(moved.error());
      if (*moved) return {};
    }
    if (!record) {
      auto placed = clear_kind_change_above(remote);
      if (!placed) return std::unexpected(placed.error());
      if (!*placed) return {};
    }
    auto go = remote_allows_upload(remote, record, send.digest, send.mtime, named_in_place(send));
    if (!go) return std::unexpected(go.error());
    if (!*go) return {};
    const fs::path path = local_root_ / send.relative;
    auto file = open_below_root(send.relative);
    if (!file) {
      fail(fmt::format("failed to read {}: {}", display(path), file.error().message()));
      return {};
    }
    return upload(path, file->get(), remote, send.digest, send.mtime);
  }

  // Hands a changed entry to the sender, starting it with the first one, and asks for the
  // listing its check reads. Waits while the queue is full.
  std::expected<void, ApiError> queue_send(PendingSend send) {
    listings_.prefetch(send.remote);
    // The records of what was sent are committed while the sender goes on, some hundreds at a
    // time: kept for one commit as the walk ended, they made the pass wait for it at its end.
    bool commit = records_.waiting() >= kWalkCommitRecords;
    {
      std::lock_guard lock(queue_mu_);
      commit = commit || sent_since_commit_ >= kWalkSentCommitRecords;
      if (commit) sent_since_commit_ = 0;
    }
    // On records_' own thread: a commit made on the walk's thread let the sender empty the queue
    // and wait for it. While one runs none is started (the records then wait for the next).
    if (commit) records_.start();
    std::unique_lock lock(queue_mu_);
    if (!sender_.joinable()) sender_ = std::jthread([this] { run_sender(); });
    const auto limit = [&] { return sender_idle_ ? kQueuedWhileListing : kQueuedSends; };
    // A full queue is refilled by a group once the sender has taken one: woken for every entry
    // it took, the walk and the sender handed the queue's lock back and forth once a file.
    if (queue_.size() >= limit()) {
      queue_cv_.wait(lock,
                     [&] { return queue_.size() + kQueueRefill <= limit() || sender_ended_; });
    }
    // The sender's own error ends the pass; the walk only needs to stop.
    if (sender_ended_) return std::unexpected(cancelled_error());
    queue_.push_back(std::move(send));
    queue_cv_.notify_all();
    return {};
  }

  void run_sender() {
    auto sent = send_queued();
    std::lock_guard lock(queue_mu_);
    if (!sent) {
      sender_error_ = sent.error();
      sender_failed_ = true;
    }
    sender_ended_ = true;
    queue_cv_.notify_all();
  }

  // A file edited here whose remote entry an arrived page names as a file: its check needs
  // nothing more than that entry, and sending it replaces the file in place, which changes no
  // name in the folder, so the pages still on their way keep their offsets. Anything else (a
  // new name, a change of kind, a move, a link) waits for the whole listing. None when the send
  // is not such an edit or no arrived page names its entry as a file.
  std::optional<RemoteState> named_in_place(const PendingSend& send) {
    if (send.link || !send.record) return std::nullopt;
    auto there = listings_.named(send.remote);
    if (!there || there->entry_type != model::kEntryTypeFile) return std::nullopt;
    return there;
  }

  // Sends what the walk queued, each as soon as its check can be answered: an edit in place once
  // a page names its file, anything else once its folder's listing has arrived whole (the
  // listings of the walk's folders end in another order than the walk found their files),
  // until the walk has ended and nothing waits. An error ends it and, with it, the pass.
  std::expected<void, ApiError> send_queued() {
    // The walk only appends and the sender alone takes entries out, so the entries at the front
    // found waiting stay so until a page arrives: each is looked at once per page that arrives,
    // not once for every entry the walk adds.
    std::size_t unready = 0;
    std::uint64_t news_seen = 0;
    while (true) {
      std::optional<PendingSend> next;
      {
        std::unique_lock lock(queue_mu_);
        while (!next) {
          if (queue_.empty() && walk_ended_) return {};
          if (listing_news_ != news_seen) {
            news_seen = listing_news_;
            unready = 0;
          }
          unready = std::min(unready, queue_.size());
          const auto ready =
              std::find_if(queue_.begin() + static_cast<std::ptrdiff_t>(unready), queue_.end(),
                           [&](const PendingSend& send) {
                             return listings_.listed(send.remote) || named_in_place(send);
                           });
          if (ready != queue_.end()) {
            unready = static_cast<std::size_t>(ready - queue_.begin());
            next = std::move(*ready);
            queue_.erase(ready);
            sender_idle_ = false;
            // Only a walk that may go on is woken (see queue_send).
            if (queue_.size() + kQueueRefill <= kQueuedSends) queue_cv_.notify_all();
            break;
          }
          unready = queue_.size();
          const bool ended = walk_ended_;
          // Nothing to send until a page arrives: the walk may run further ahead meanwhile.
          if (!sender_idle_ && !queue_.empty()) {
            sender_idle_ = true;
            queue_cv_.notify_all();
          }
          queue_cv_.wait(lock, [&] {
            return listing_news_ != news_seen || queue_.size() != unready || walk_ended_ != ended;
          });
        }
      }
      if (cancel_.cancelled()) return std::unexpected(cancelled_error());
      auto sent = next->link ? send_link(*next) : send_file(*next);
      if (!sent) return sent;
      std::lock_guard lock(queue_mu_);
      if (++sent_since_commit_ == kTailCommitRecords) queue_cv_.notify_all();
    }
  }

  void note_listing_news() {
    {
      std::lock_guard lock(queue_mu_);
      listing_news_ += 1;
    }
    queue_cv_.notify_all();
  }

  // Ends the sender once it has sent everything queued; its error, if it stopped on one.
  std::expected<void, ApiError> finish_sending() {
    {
      std::lock_guard lock(queue_mu_);
      walk_ended_ = true;
      sent_since_commit_ = kTailCommitRecords;  // what was sent during the walk goes first
    }
    queue_cv_.notify_all();
    // The records of what was sent are committed while the rest is sent, so that the pass ends
    // with a small commit. A failure leaves them waiting for the next one.
    while (true) {
      {
        std::unique_lock lock(queue_mu_);
        queue_cv_.wait(lock, [&] {
          return sender_ended_ || !sender_.joinable() || sent_since_commit_ >= kTailCommitRecords;
        });
        if (sender_ended_ || !sender_.joinable()) break;
        sent_since_commit_ = 0;
      }
      records_.wait();
      records_.start();
    }
    if (sender_.joinable()) sender_.join();
    records_.wait();
    std::lock_guard lock(queue_mu_);
    if (sender_error_) return std::unexpected(*sender_error_);
    return {};
  }

  // What the remote holds at the path, from its folder's listing (see RemoteListings), read
  // once per pass however many of its files changed: a folder of ten thousand files costs ten
  // requests a listing, and one per changed file made an edit of many files in a big folder
  // crawl. Without announcements of the server's changes (nobody listens to its events), a
  // change made on the remote after the listing is not seen in this pass. The API has no
  // conditional upload, so an edit made in the moment before the upload is not seen, with or
  // without a kept listing. None when nothing is there.
  std::expected<std::optional<RemoteState>, ApiError> remote_entry(const std::string& remote) {
    return listings_.entry(remote);
  }

  // A folder of a new file may stand where the last sync left a file or a link (replaced here
  // by a folder since): the remote entry of the other kind goes first, or nothing could be
  // placed below it. Only what the record vouches for is removed: a link with a record, or a
  // file that still holds the recorded digest; anything else changed on the remote since and
  // is left to the pull. Each folder is looked at once per pass. False when the file is not to
  // be sent now.
  std::expected<bool, ApiError> clear_kind_change_above(const std::string& remote) {
    std::string_view root = remote_root_;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    const std::size_t from = root.size() + 1;
    for (auto slash = remote.find('/', from); slash != std::string::npos;
         slash = remote.find('/', slash + 1)) {
      std::string folder = remote.substr(0, slash);
      if (!folders_checked_.insert(folder).second) continue;
      auto record = record_of(folder);
      if (!record) return std::unexpected(record.error());
      if (!*record) continue;
      auto there = remote_entry(folder);
      if (!there) {
        if (cancel_.cancelled()) return std::unexpected(cancelled_error());
        fail(fmt::format("failed to upload {}: {}", remote, there.error().text()));
        folders_checked_.erase(folder);
        return false;
      }
      const bool link = *there && (*there)->entry_type == model::kEntryTypeSymlink;
      const bool recorded_file = *there && (*there)->entry_type == model::kEntryTypeFile &&
                                 (*there)->hash == (*record)->content_hash;
      if (*there && !link && !recorded_file) {
        if ((*there)->entry_type == model::kEntryTypeDirectory) continue;  // a folder there already
        folders_checked_.erase(folder);
        count_skipped();
        logging::info(kPushLogTarget,
                      "{} changed on the remote since the last sync; {} is left to the pull",
                      folder, remote);
        return false;
      }
      if (*there) {
        auto deleted = remote::delete_remote_file(client_, folder, &cancel_);
        if (!deleted) {
          if (cancel_.cancelled()) return std::unexpected(cancelled_error());
          fail(fmt::format("failed to replace remote {} by a folder: {}", folder,
                           deleted.error().text()));
          folders_checked_.erase(folder);
          return false;
        }
        // What the walk asked for below it was read from the file or link that stood there.
        listings_.forget(folder);
      }
      if (auto removed = remove_record(folder); !removed) return std::unexpected(removed.error());
      logging::info(kPushLogTarget, "{} is a folder now; its remote {} was removed", folder,
                    link ? "link" : "file");
    }
    return true;
  }

  // The remote API has no conditional upload, so the push looks first: it replaces only what
  // the last sync left there (the record's digest), or nothing. Anything else is a change
  // made there since, which the next pull brings here beside the local version (a conflict
  // copy), instead of this upload destroying it. False when the file is not to be sent now.
  // `named`: the remote entry as an arrived page named it (see named_in_place), read instead of
  // the whole listing.
  std::expected<bool, ApiError> remote_allows_upload(const std::string& remote,
                                                     const std::optional<FileSyncMeta>& record,
                                                     const FileDigest& digest, std::int64_t mtime,
                                                     std::optional<RemoteState> named) {
    std::expected<std::optional<RemoteState>, ApiError> there = std::move(named);
    if (!*there) there = remote_entry(remote);
    if (!there) {
      if (cancel_.cancelled()) return std::unexpected(cancelled_error());
      fail(fmt::format("failed to upload {}: {}", remote, there.error().text()));
      return false;
    }
    auto cleared = clear_remote_for(remote, record, *there, /*to_link=*/false);
    if (!cleared) return std::unexpected(cleared.error());
    if (!*cleared) return false;
    if (!*there) return true;
    const auto& hash = (*there)->hash;
    if ((*there)->entry_type == model::kEntryTypeFile && hash && *hash == digest.blake3_hex) {
      // Already there (sent by an earlier pass whose record was lost, or the same edit made on
      // both sides): only the record is missing.
      auto stored = store_record(remote, digest, mtime, FileSyncStatus::kSynced);
      if (!stored) return std::unexpected(stored.error());
      count_skipped();
      return false;
    }
    // A refused upload's record holds a digest the server never accepted, and a server that
    // gives no digest cannot be asked: both are sent as before.
    const bool as_recorded =
        record && (*there)->entry_type == model::kEntryTypeFile &&
        (!hash || record->sync_status == FileSyncStatus::kError || *hash == record->content_hash);
    if (as_recorded) return true;
    count_skipped();
    logging::info(kPushLogTarget, "{} changed on the remote since the last sync; left to the pull",
                  remote);
    return false;
  }

  std::expected<void, ApiError> store_record(const std::string& remote, const FileDigest& digest,
                                             std::int64_t mtime, FileSyncStatus status) {
    const std::int64_t now = model::unix_millis_now();
    FileSyncMeta meta{remote, digest.blake3_hex, digest.size, mtime, status, now};
    return put_record(std::move(meta));
  }

  // The local path a recorded remote path belongs to, when it lies inside the relationship.
  std::optional<fs::path> local_path_of(std::string_view remote) const {
    auto relative = remote_relative_path(remote, remote_root_);
    if (!relative) return std::nullopt;
    return local_root_ / *relative;
  }

  // True only when the local file of a recorded path is certainly not there any more.
  bool local_is_gone(std::string_view remote) const {
    auto local = local_path_of(remote);
    if (!local) return false;
    struct stat info {};
    if (::lstat(local->c_str(), &info) == 0) return false;
    if (errno == ENAMETOOLONG) return deep_local_is_gone(remote);
    return errno == ENOENT || errno == ENOTDIR;
  }
  // The same below a folder deeper than PATH_MAX, looked up folder by folder. A folder on the
  // way that is not one (a file, or a link, which the lookup does not follow) keeps the entry
  // counted as present.
  bool deep_local_is_gone(std::string_view remote) const {
    auto relative = remote_relative_path(remote, remote_root_);
    if (!relative) return false;
    auto dir = open_entry_dir(local_root_, *relative, false);
    if (!dir) {
      // A missing root gives the same error; it deletes nothing.
      struct stat root {};
      return dir.error() == std::errc::no_such_file_or_directory &&
             ::stat(local_root_.c_str(), &root) == 0;
    }
    auto stat = stat_entry(*dir);
    return stat && stat->kind == EntryStat::Kind::kMissing;
  }

  // The relationship's records by content digest, in listing order, read once per pass at the
  // first file that has no record (instead of once per such file). Records stored later in the
  // pass are for paths already seen, so they could never be candidates; records moved away are
  // dropped from it.
  const std::unordered_map<std::string, std::vector<FileSyncMeta>>& records_by_digest() {
    if (!by_digest_) {
      by_digest_.emplace();
      // An unreadable list only means that no move is found.
      if (auto records = state::list_file_sync_meta(store_, relationship_.id)) {
        for (auto& record : *records) {
          (*by_digest_)[record.content_hash].push_back(std::move(record));
        }
      }
    }
    return *by_digest_;
  }

  void forget_record(const std::string& digest, const std::string& path) {
    if (!by_digest_) return;
    auto found = by_digest_->find(digest);
    if (found == by_digest_->end()) return;
    std::erase_if(found->second, [&](const FileSyncMeta& m) { return m.path == path; });
  }

  // A file without a record whose content is recorded under a path that is gone locally was
  // renamed: move it on the server instead of uploading it again. Returns true when moved.
  std::expected<bool, ApiError> try_move(const std::string& remote, const FileDigest& digest,
                                         std::int64_t mtime) {
    const auto& index = records_by_digest();
    auto same = index.find(digest.blake3_hex);
    if (same == index.end()) return false;
    const FileSyncMeta* candidate = nullptr;
    for (const FileSyncMeta& record : same->second) {
      if (record.path == remote || was_seen(record.path)) continue;
      // A refused upload's digest was never accepted by the server, and a link's record has
      // the server's digest with size 0: neither holds this file's bytes remotely.
      if (record.sync_status != FileSyncStatus::kSynced || record.size != digest.size) continue;
      // A copy is not a rename: the old file must be gone, or its remote copy would vanish.
      if (!local_is_gone(record.path)) continue;
      candidate = &record;
      break;
    }
    if (candidate == nullptr) return false;
    const std::string old_path = candidate->path;
    auto moved = remote::move_remote_file(client_, old_path, remote, &cancel_);
    if (!moved) {
      if (cancel_.cancelled()) return std::unexpected(cancelled_error());
      logging::debug(kPushLogTarget, "remote move failed ({}), will upload instead",
                     moved.error().text());
      return false;
    }
    if (auto deleted = remove_record(old_path); !deleted) {
      return std::unexpected(deleted.error());
    }
    forget_record(digest.blake3_hex, old_path);
    if (auto stored = store_record(remote, digest, mtime, FileSyncStatus::kSynced); !stored) {
      return std::unexpected(stored.error());
    }
    count_pushed(0);
    logging::info(kPushLogTarget, "moved on remote: {} -> {}", old_path, remote);
    return true;
  }

  std::expected<void, ApiError> upload(const fs::path& path, int fd, const std::string& remote,
                                       const FileDigest& digest, std::int64_t mtime) {
    const auto content_type = content_type_for_path(path);
    std::uint16_t status = 0;
    // The record gets the digest of the bytes the server was given: a file saved again while
    // it was read would otherwise be recorded as synced with content the server never got.
    engine::Blake3Hasher hasher;
    std::uint64_t sent_bytes = 0;
    auto observe = [&](std::uint64_t offset, std::string_view bytes) {
      if (offset == 0) {
        hasher = engine::Blake3Hasher();
        sent_bytes = 0;
      }
      hasher.update(bytes);
      sent_bytes += bytes.size();
    };
    // A listing of the folder read meanwhile shows this upload's digest: no change of someone
    // else's that makes it read again.
    listings_.sending(remote, digest.blake3_hex);
    auto sent =
        remote::upload_file(client_, remote, fd, content_type, limits_, &cancel_, &status, observe);
    if (!sent) {
      if (cancel_.cancelled()) return std::unexpected(cancelled_error());
      fail(fmt::format("failed to upload {}: {}", remote, sent.error().text()));
      if (status == 403) {
        // Recorded as refused, so that the next passes leave it until it changes.
        (void)store_record(remote, digest, mtime, FileSyncStatus::kError);
      }
      return {};
    }
    const FileDigest sent_digest{engine::to_hex(hasher.finalize()), sent_bytes};
    if (sent_digest.blake3_hex != digest.blake3_hex) {
      listings_.sending(remote, sent_digest.blake3_hex);
      logging::info(kPushLogTarget, "{} changed while it was sent; the next pass sends it again",
                    remote);
    }
    if (auto stored = store_record(remote, sent_digest, mtime, FileSyncStatus::kSynced); !stored) {
      return stored;
    }
    count_pushed(sent_digest.size);
    logging::debug(kPushLogTarget, "pushed file: {} ({} bytes)", remote, sent_digest.size);
    return {};
  }

  // `folder` is the walk's open folder of the link.
  std::expected<void, ApiError> handle_link(int folder, const fs::path& path,
                                            const fs::path& relative, const std::string& remote) {
    note_seen(remote);
    const std::string name = path.filename().native();
    std::string target(256, '\0');
    while (true) {
      const ssize_t got = ::readlinkat(folder, name.c_str(), target.data(), target.size());
      if (got < 0) {
        const int error = errno;
        fail(fmt::format("failed to read symlink {}: {}", display(path), os_text(error)));
        return {};
      }
      if (static_cast<std::size_t>(got) < target.size()) {
        target.resize(static_cast<std::size_t>(got));
        break;
      }
      target.resize(target.size() * 2);
    }
    const std::string text = state::replace_invalid_utf8(target);
    // A link the push sent is recorded by the digest of its target: unchanged, it is not sent
    // again by every pass, and its record vouches for it when the link is replaced here.
    const std::string digest = symlink_record_digest(text);
    auto record = record_of(remote);
    if (!record) return std::unexpected(record.error());
    if (*record && (*record)->content_hash == digest &&
        (*record)->sync_status == FileSyncStatus::kSynced) {
      count_skipped();
      return {};
    }
    PendingSend send;
    send.link = true;
    send.relative = relative;
    send.remote = remote;
    send.record = std::move(*record);
    send.target = text;
    send.link_digest = digest;
    return queue_send(std::move(send));
  }

  // The rest of a changed link's road, on the sender: the check against the remote, the link.
  std::expected<void, ApiError> send_link(const PendingSend& send) {
    const std::string& remote = send.remote;
    const std::string& text = send.target;
    const std::string& digest = send.link_digest;
    auto there = remote_entry(remote);
    if (!there) {
      if (cancel_.cancelled()) return std::unexpected(cancelled_error());
      fail(fmt::format("failed to push symlink {}: {}", remote, there.error().text()));
      return {};
    }
    auto cleared = clear_remote_for(remote, send.record, *there, /*to_link=*/true);
    if (!cleared) return std::unexpected(cleared.error());
    if (!*cleared) return {};
    auto sent = remote::create_remote_symlink(client_, remote, text, &cancel_);
    if (!sent) {
      if (cancel_.cancelled()) return std::unexpected(cancelled_error());
      fail(fmt::format("failed to push symlink {}: {}", remote, sent.error().text()));
      return {};
    }
    const std::int64_t now = model::unix_millis_now();
    if (auto stored =
            put_record(FileSyncMeta{remote, digest, 0, now, FileSyncStatus::kSynced, now});
        !stored) {
      return stored;
    }
    count_pushed(0);
    logging::debug(kPushLogTarget, "pushed symlink: {} -> {}", remote, text);
    return {};
  }

  // A record of a link (pushed or pulled): size 0 and not the digest of empty content, which
  // is what an empty file's record holds.
  static bool is_link_record(const FileSyncMeta& record) {
    static const std::string empty = blake3_hex("");
    return record.size == 0 && record.content_hash != empty;
  }

  // Whether every entry of the remote folder (and of its folders) is what the records say the
  // last sync left there, so that removing it loses nothing made on the server since.
  std::expected<bool, ApiError> folder_vouched_for(const std::string& folder, int depth = 0) {
    if (depth > 64) return false;
    auto entries = remote::list_remote_folder(client_, folder, &cancel_);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
      const std::string path = folder + "/" + entry.name;
      if (entry.entry_type == model::kEntryTypeDirectory) {
        auto below = folder_vouched_for(path, depth + 1);
        if (!below || !*below) return below;
        continue;
      }
      auto record = record_of(path);
      if (!record) return std::unexpected(record.error());
      if (!*record || (*record)->sync_status != FileSyncStatus::kSynced) return false;
      if (entry.entry_type == model::kEntryTypeSymlink) {
        if (!is_link_record(**record)) return false;
      } else if (!entry.hash || *entry.hash != (*record)->content_hash) {
        return false;
      }
    }
    return true;
  }

  // A file or link sent to a path where the remote holds a folder, or a file sent where it
  // holds a link (the kind changed here since the last sync): the remote entry goes first,
  // but only when the records vouch for all of it; otherwise it changed there since and is
  // left to the pull. False when nothing is to be sent now.
  std::expected<bool, ApiError> clear_remote_for(const std::string& remote,
                                                 const std::optional<FileSyncMeta>& record,
                                                 std::optional<RemoteState>& there, bool to_link) {
    if (!there) return true;
    const std::uint8_t type = there->entry_type;
    bool vouched = false;
    if (type == model::kEntryTypeDirectory) {
      auto checked = folder_vouched_for(remote);
      if (!checked) {
        if (cancel_.cancelled()) return std::unexpected(cancelled_error());
        fail(fmt::format("failed to {} {}: {}", to_link ? "push symlink" : "upload", remote,
                         checked.error().text()));
        return false;
      }
      vouched = *checked;
    } else if (type == model::kEntryTypeSymlink) {
      // A link is replaced by a link in one step; only a file needs it gone first.
      if (to_link) return true;
      vouched = record && record->sync_status == FileSyncStatus::kSynced && is_link_record(*record);
    } else {
      return true;  // a file: the caller's own checks decide
    }
    if (!vouched) {
      count_skipped();
      logging::info(kPushLogTarget,
                    "{} changed on the remote since the last sync; left to the pull", remote);
      return false;
    }
    auto deleted = remote::delete_remote_file(client_, remote, &cancel_);
    if (!deleted) {
      if (cancel_.cancelled()) return std::unexpected(cancelled_error());
      fail(fmt::format("failed to replace remote {}: {}", remote, deleted.error().text()));
      return false;
    }
    if (auto removed = remove_record(remote); !removed) return std::unexpected(removed.error());
    if (type == model::kEntryTypeDirectory) {
      if (auto removed = remove_records_below(remote); !removed)
        return std::unexpected(removed.error());
    }
    logging::info(kPushLogTarget, "{} is a {} now; its remote {} was removed", remote,
                  to_link ? "link" : "file",
                  type == model::kEntryTypeDirectory ? "folder" : "link");
    there.reset();
    return true;
  }

  std::expected<void, ApiError> remove_records_below(const std::string& folder) {
    const std::string prefix = folder + "/";
    std::expected<void, ApiError> result;
    auto listed =
        state::for_each_file_sync_meta(store_, relationship_.id, [&](FileSyncMeta&& record) {
          if (record.path.starts_with(prefix)) result = remove_record(record.path);
          return result.has_value();
        });
    if (!listed) return listed;
    return result;
  }

  // What this pass sent may be deleted on the server before the next pull, whose diff would
  // then not name it: the checkpoint notes that the pull must look for such files.
  std::expected<void, ApiError> mark_pushed() {
    if (stats_.files_pushed == 0) return {};
    auto checkpoint = state::get_sync_checkpoint(store_, relationship_.id);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    if (!*checkpoint || (*checkpoint)->pushed_since) return {};
    (*checkpoint)->pushed_since = model::unix_millis_now();
    return state::put_sync_checkpoint(store_, **checkpoint);
  }

  std::expected<void, ApiError> delete_phase() {
    // The records are read one at a time: a large folder's are never held together.
    std::expected<void, ApiError> result;
    auto listed =
        state::for_each_file_sync_meta(store_, relationship_.id, [&](FileSyncMeta&& record) {
          result = delete_if_gone(record);
          return result.has_value();
        });
    if (!listed) return listed;
    return result;
  }

  std::expected<void, ApiError> delete_if_gone(const FileSyncMeta& record) {
    if (cancel_.cancelled()) return std::unexpected(cancelled_error());
    if (was_seen(record.path)) return {};
    // The walk is a snapshot: a file that appeared since, or a record outside this
    // relationship's folder, is not a local deletion.
    if (!local_is_gone(record.path)) return {};
    auto deleted = remote::delete_remote_file(client_, record.path, &cancel_);
    if (!deleted) {
      if (cancel_.cancelled()) return std::unexpected(cancelled_error());
      fail(fmt::format("failed to delete remote {}: {}", record.path, deleted.error().text()));
      return {};
    }
    if (auto removed = remove_record(record.path); !removed) return removed;
    std::lock_guard lock(shared_mu_);
    stats_.files_deleted += 1;
    logging::debug(kPushLogTarget, "deleted remote file: {}", record.path);
    return {};
  }

  const state::StateStore& store_;
  const model::SyncRelationship& relationship_;
  // Records of this pass, committed in batches beside the walk and the sender, before the
  // deletions and at the end.
  state::SyncRecordCommitter records_;
  const std::string remote_root_;
  const fs::path local_root_;
  const remote::RemoteClient& client_;
  const remote::CancelToken& cancel_;
  const remote::TransferLimits limits_;
  RootGuardMemo* const root_guard_;

  // Guards seen_ and stats_, which the walk and the sender share; held for one
  // look-up or update at a time, never across a request.
  std::mutex shared_mu_;
  UniqueFd root_fd_;
  // The sender's last opened folder (see open_below_root).
  OpenedFolder sender_folder_;
  PushStats stats_;
  SeenPaths seen_;
  std::optional<std::unordered_map<std::string, std::vector<FileSyncMeta>>> by_digest_;
  // The listings the checks before uploads read; the sender's only.
  RemoteListings listings_;
  // Remote folders of new files already looked at for a change of kind, this pass.
  std::unordered_set<std::string> folders_checked_;

  // The walk hands changed entries to the sender (see queue_send); queue_mu_ guards what
  // follows and is never held across a request.
  std::mutex queue_mu_;
  // An entry was queued or taken, the walk or the sender ended, or a listing moved on.
  std::condition_variable queue_cv_;
  std::deque<PendingSend> queue_;
  bool walk_ended_ = false;
  bool sender_ended_ = false;
  std::optional<ApiError> sender_error_;
  std::uint64_t listing_news_ = 0;  // grows when a page arrived or a listing ended
  // Set while the sender waits with entries queued, none of which can be checked yet.
  bool sender_idle_ = false;
  // Entries the sender handled since the last commit beside it began.
  std::size_t sent_since_commit_ = 0;
  // Set when the sender stopped on an error: the walk has no reason to go on.
  std::atomic<bool> sender_failed_ = false;
  // Started with the first changed entry and joined when the walk has ended; declared late, so
  // that it has stopped before anything it uses goes.
  std::jthread sender_;
};

}  // namespace

std::expected<PushStats, ApiError> push_pass(const state::StateStore& store,
                                             const model::RemoteConnection& connection,
                                             const model::SyncRelationship& relationship,
                                             const std::shared_ptr<const remote::HttpClient>& http,
                                             const remote::JwtCache& jwt_cache,
                                             const remote::CancelToken& cancel,
                                             const PushOptions& options) {
  PassMemory memory(store);
  const remote::RemoteClient client(connection, http, jwt_cache.get(connection.id));
  std::expected<PushStats, ApiError> result = [&] {
    PushPass pass(store, relationship, client, cancel, options);
    return pass.run();
  }();
  if (result && result->changed_nothing()) memory.keep_mapped_pages();
  return result;
}

}  // namespace zelkon::sync
