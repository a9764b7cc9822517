// The pull pass: diff request, downloads, local deletions and links, records and checkpoint.
#include "sync/pull_pass.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "config/name_filter.h"
#include "config/text_rules.h"
#include "engine/digest.h"
#include "engine/storage_engine.h"
#include "logging/log.h"
#include "model/date_time.h"
#include "model/json.h"
#include "model/remote_sync.h"
#include "remote/http_status.h"
#include "remote/remote_client.h"
#include "remote/remote_download.h"
#include "remote/remote_errors.h"
#include "remote/remote_lookup.h"
#include "state/sync_record_committer.h"
#include "state/sync_records.h"
#include "sync/conflict_copy.h"
#include "sync/diff_spool.h"
#include "sync/file_blake3.h"
#include "sync/file_time.h"
#include "sync/folder_syncs.h"
#include "sync/local_write.h"
#include "sync/parallel_jobs.h"
#include "sync/pass_memory.h"
#include "sync/path_confinement.h"
#include "sync/pull_retries.h"
#include "sync/root_guard.h"

namespace zelkon::sync {
namespace {

// The diff is of the whole remote tree; entries outside the relationship's remote path belong
// to other folders and are none of this pass's business.
bool lies_under(std::string_view entry, std::string_view remote_path) {
  std::string_view root = config::trim_trailing_slashes(remote_path);
  if (root.empty()) return true;
  return entry == root ||
         (entry.starts_with(root) && entry.size() > root.size() && entry[root.size()] == '/');
}

// The file name the filter sees: the last component when it is a normal one and valid UTF-8.
std::string filter_name(std::string_view entry) {
  if (entry.ends_with('/')) return {};
  std::string_view name = entry;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  if (remote::first_chars(name, name.size()) != name) return {};
  return std::string(name);
}

// Failures a later pass cannot mend: the entry's place is refused or taken by something of
// another kind. They do not hold the checkpoint back (that would repeat every entry of every
// later pass without end).
// A name too long for the local file system can never be written either.
bool is_structural(const std::error_code& error) {
  return error == std::errc::is_a_directory || error == std::errc::not_a_directory ||
         error == std::errc::too_many_symbolic_link_levels ||
         error == std::errc::invalid_argument || error == std::errc::filename_too_long;
}

// The filter as the checkpoint keeps it: none and an empty one both select everything.
std::optional<std::string> filter_of(const model::SyncRelationship& relationship) {
  if (!relationship.filter || relationship.filter->empty()) return std::nullopt;
  return relationship.filter;
}

// Whether a quiet pass (nothing handled, nothing waiting) may leave `stored` as it is instead of
// writing `now`: the same diff was pulled again for the same filter, and no push has marked it
// since. Written again it would differ only in last_sync_at, which is read only once a push has
// marked the checkpoint, and a marked one is always written. Every quiet periodic pass of every
// relationship wrote and synced it before, once a minute.
bool same_checkpoint(const std::optional<model::SyncCheckpoint>& stored,
                     const model::SyncCheckpoint& now) {
  return stored && stored->remote_root_hash == now.remote_root_hash &&
         stored->filter == now.filter && !stored->pushed_since;
}

// The last component of a remote path.
std::string_view last_component(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) return path.substr(slash + 1);
  return path;
}

// Every proper ancestor of `path` below the remote root, nearest to the root first.
std::vector<std::string_view> ancestors_below(std::string_view path, std::string_view root) {
  std::vector<std::string_view> out;
  std::size_t from = config::trim_trailing_slashes(root).size() + 1;
  for (auto slash = path.find('/', from); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    out.push_back(path.substr(0, slash));
  }
  return out;
}

class Pass {
 public:
  Pass(const state::StateStore& store, const model::SyncRelationship& relationship,
       const remote::RemoteClient& client, const remote::CancelToken& cancel,
       const PullOptions& options)
      : store_(store),
        relationship_(relationship),
        client_(client),
        cancel_(cancel),
        options_(options),
        records_(store, relationship.id, kPullLogTarget),
        // A hand-edited remote path may lack its leading "/"; the server's paths never do.
        remote_root_(config::normalize_remote_path(relationship.remote_path)),
        root_(relationship.local_path),
        retries_(model::PullRetryList{relationship.id, {}}, 0) {
    records_.set_before_commit([this] { return sync_folders(folders_); });
    records_.set_after_commit(give_back_after_commit);
  }

  // A commit still running beside the downloads may read root_: it settles before any member
  // goes.
  ~Pass() { records_.wait(); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  std::expected<PullStats, ApiError> run(std::chrono::steady_clock::time_point started);

 private:
  // Where an entry goes locally, once it is known to be safe.
  struct Place {
    std::string relative;
    std::filesystem::path local;  // display form of the local path
  };
  enum class EntryEnd { kNext, kStop };

  // The answer is checked whole (a malformed one fails here, before any entry is acted on)
  // and kept in a spool, from which the pass reads one list at a time.
  std::expected<DiffSpool, ApiError> request_diff(const std::optional<std::string>& since);
  // Hands each entry of `list` in `diff` to `handle`; false when the pass stops (stop_error_
  // says why). Downloads still waiting are placed at the end of the list.
  template <class Handle>
  bool each_listed(const DiffSpool& diff, DiffList list, Handle handle);
  // The same for entries held in memory.
  template <class Entry, class Handle>
  bool each_held(const std::vector<Entry>& entries, Handle handle);
  // One entry of a list; false when the pass stops.
  template <class Entry, class Handle>
  bool step(const Entry& entry, Handle handle);
  // A remote folder that is gone, empty, or holds none of the files recorded as synced from it
  // (replaced by another folder, or left with empty sub-folders only) looks to the diff like
  // every file deleted there: most likely removed or replaced on the server by mistake. Such a
  // diff fails the pass before anything is deleted locally. A name that the diff deletes and
  // brings back in another kind (a file become a folder or a link) is still there. Asks the
  // server only when a recorded file is deleted.
  std::expected<void, ApiError> check_remote_root(
      const std::vector<model::RemoteSyncDeletedEntry>& files_deleted,
      const std::vector<model::RemoteSyncDeletedEntry>& symlinks_deleted, const DiffSpool& diff);
  ApiError remote_root_gone() const;
  // `recorded`: a folder on the entry's way that was replaced here by a file or a link this
  // client synced is no refusal (the caller recognises that change; see replaced_above).
  // `make_way`: a file of this folder that stands where the entry needs a folder is kept as a
  // conflict copy, and the folder comes down (see make_way_for_folder).
  std::optional<Place> place(std::string_view entry, bool recorded = false, bool make_way = false);
  // A name that is a file here and a folder on the server: both are kept. The local file is
  // renamed beside it as a conflict copy (which the push then sends as a new file) and its
  // record, if any, goes. True when a file was moved out of the way. Links on the way are
  // never moved: they stay refusals.
  bool make_way_for_folder(std::string_view entry);
  // A name that is a folder here and a file on the server: both are kept, the other way round.
  // The remote file comes down beside the folder as a conflict copy, and its record under the
  // name says that the last sync left that file there: the push then replaces it on the server
  // by the folder, as for a file turned into a folder here. The place of the copy; none when
  // no free name was found (the entry then failed).
  std::optional<std::pair<Place, EntryDir>> place_beside_folder(const Place& where,
                                                                const std::string& name);
  // A remote entry named like a download's temporary file: writing it locally would hand it to
  // the next start's clean-up. Warned about and left alone.
  bool reserved(std::string_view entry);
  // When a file or link of this diff's deleted entries stands where a folder of the entry now
  // goes (the remote turned it into one), deletes it first, under the usual protection of
  // local changes; the deletion phase then passes it over.
  void clear_kind_change_above(std::string_view entry);
  // Clears a local folder where a file now goes (the remote turned a folder into a file): the
  // deleted entries of this diff below it go first, then its empty folders; a folder still
  // holding anything is kept whole as a conflict copy. An error when it could not be cleared.
  std::expected<void, std::error_code> clear_folder_for(const EntryDir& dir, std::string_view entry,
                                                        const std::filesystem::path& local);
  EntryEnd pull_file(const model::RemoteSyncFileEntry& entry);
  // A file being downloaded into its temporary file, on downloader_, and what came of it.
  struct Fetch {
    std::string path;
    std::string announced_hash;
    std::uint64_t announced_size = 0;
    Place where;
    EntryDir dir;
    PendingFile pending;
    engine::Blake3Hasher hasher{};
    std::uint64_t count = 0;
    bool oversized = false;         // the server sent more than it announced
    std::error_code write_error{};  // the temporary file refused a block
    std::optional<remote::DownloadFailure> failure{};
  };
  // On downloader_: the request, its bytes written and hashed as they arrive.
  void run_fetch(Fetch& fetch);
  // Waits for the downloads on their way, starts those prepared since, and checks the ones
  // that ended, in the order of their entries.
  EntryEnd launch_fetches();
  // Checks a finished download against what the diff announced and hands it to the group
  // being placed; counts its failure otherwise.
  EntryEnd check_fetch(Fetch& fetch);
  // Sends what was prepared and checks every download, as at the end of a list; or drops them
  // unchecked (their temporary files go).
  void finish_fetches();
  void drop_fetches();
  // A download received whole and checked, waiting in its temporary file to be placed.
  struct Downloaded {
    std::string path;
    std::string hash;
    std::uint64_t count = 0;
    Place where;
    EntryDir dir;
    PendingFile pending;
    EntryStat stat{};  // what is at the entry now
    bool failed = false;
    std::error_code sync_error;
  };
  // Syncs the waiting downloads and puts each in its place, with its record, together with a
  // group still syncing. Called before anything else looks at the local folder.
  void place_downloads();
  // A full group: the group before it is placed, and this one's syncs start in the background
  // while the next files arrive.
  void hand_over_downloads();
  // Starts the syncs of the waiting downloads on helper threads; at most one group syncs at a
  // time, so the one before must be placed first.
  void start_syncs();
  // Waits for the syncing group and places it.
  void place_synced();
  // Drops the waiting and syncing downloads unplaced (their temporary files go).
  void drop_downloads();
  static model::PullRetry downloaded_change(const Downloaded& item) {
    return model::PullRetry{.path = item.path,
                            .kind = model::PullRetryKind::kFile,
                            .hash = item.hash,
                            .size = item.count};
  }
  // Before the group's syncs: the permission bits of the file it replaces.
  void prepare_download(Downloaded& item);
  void place_download(Downloaded& item);
  // Stores the record of an entry placed here (its folder already remembered in folders_), and
  // commits the batch beside the downloads once it is nearly full.
  void put_record(model::FileSyncMeta record, std::string_view what);
  // Commits the waiting records beside the downloads, with the folders they need synced (a
  // failed folder sync there fails every later commit, once it has settled).
  void start_commit_beside();
  // Syncs `folders` before a commit of the records of files renamed into them; a failure is the
  // commit's error, and `failure`, when given, learns the disk's own.
  std::expected<void, ApiError> sync_folders(FolderSyncs& folders,
                                             std::error_code* failure = nullptr) const;
  EntryEnd delete_file(const model::RemoteSyncDeletedEntry& entry, bool symlink);
  EntryEnd pull_symlink(const model::RemoteSyncSymlinkEntry& entry);
  // Files the push sent after the checkpoint and deleted on the server before this diff are
  // named by no diff (it compares two trees that both lack them): each such record that the
  // diff does not name is looked up on the server, and removed locally when it is gone.
  EntryEnd delete_pushed_but_gone(const DiffSpool& diff, std::int64_t checkpoint_time);
  // After a local "no such file": a vanished root ends the pass before anything is deleted.
  bool root_gone();
  std::optional<model::FileSyncMeta> record_of(std::string_view entry) const;
  // True when the remote still holds what the last sync recorded (the entry's digest is the
  // record's) and a local file is there: either it is that same content, or it changed here
  // since, and then the push sends it. Downloading would at best write the same bytes again,
  // at worst take the user's newer file for a conflict. Without a record (a killed pass loses
  // the records of its last batch) the local file's own digest decides, and a match is
  // recorded as synced.
  bool remote_unchanged(const EntryDir& dir, std::string_view entry,
                        std::string_view incoming_hash);
  // The same answer for an entry recorded as synced with the incoming digest, found the short
  // way: a regular file at its place, looked up in the folder of the last such entry while that
  // is still the folder at its path. Most entries of a diff are such files (every file the push
  // sent comes back in the next diff), and placing each the long way (the folders below the
  // root checked one by one, opened again, the record read three times) cost a pull after a
  // first push of many files several times the walk of the folder. False when not so found:
  // the entry then takes the long way, which decides.
  bool here_as_recorded(std::string_view entry);
  bool matches_without_record(const EntryDir& dir, std::string_view entry,
                              std::string_view incoming_hash);
  // Whether the remote entry is what the last sync recorded (a file by its digest, a link by
  // the server's digest or the one this client records for the links it sends).
  bool recorded_as(std::string_view entry, std::string_view incoming_hash,
                   std::optional<std::string_view> link_target) const;
  // A folder on the entry's way was replaced here by a file or a link (its open failed with
  // `error`) while the remote still holds what the last sync left: a change the push sends,
  // not a failure of the pull.
  bool replaced_here(std::string_view entry, std::string_view incoming_hash,
                     const std::error_code& error,
                     std::optional<std::string_view> link_target = std::nullopt) const;
  // A folder on the way to the entry is a file or a link here now, and one that this client
  // synced: the entry, or the file or link in the folder's place, has a record. (A link on
  // the way that no sync knows of stays a refusal.)
  bool replaced_above(std::string_view entry, const std::error_code& error) const {
    if (error != std::errc::not_a_directory && error != std::errc::too_many_symbolic_link_levels)
      return false;
    if (record_of(entry)) return true;
    for (std::string_view ancestor : ancestors_below(entry, remote_root_))
      if (record_of(ancestor)) return true;
    return false;
  }
  // The same test as remote_unchanged, for a link.
  bool link_unchanged(std::string_view entry, const model::RemoteSyncSymlinkEntry& incoming,
                      const EntryStat& stat) const;
  // Whether a recorded entry missing here was deleted here and is to stay deleted: the push
  // sends the deletion.
  bool deletion_is_sent() const {
    return relationship_.delete_propagation.local_to_remote &&
           relationship_.direction != model::SyncDirection::kPullOnly;
  }
  // A cancelled pass stores no checkpoint; the next one asks again from the old one.
  static ApiError cancelled_error() { return ApiError::server("pull cancelled"); }

  void warn(std::string text) {
    logging::warn(kPullLogTarget, "{}", text);
    stats_.errors.push_back(std::move(text));
  }
  // Counts a failed entry; with `retry`, the change being handled waits in the retry list (a
  // failure of no one change keeps the checkpoint, so that the next pass lists it all again).
  void fail(std::string text, bool retry) {
    warn(std::move(text));
    stats_.files_failed += 1;
    if (!retry) return;
    if (current_) {
      retries_.failed(*current_, false);
    } else {
      retry_needed_ = true;
    }
  }
  // Counts a refused entry: tried again by a few passes, then failed for good.
  void refuse(std::string text) {
    if (current_ && !retries_.failed(*current_, true)) {
      text = fmt::format(
          "{}; given up after {} passes: it is fetched again when it changes on the server, or "
          "by a forced resync",
          text, kPassesBeforeGivingUp);
    }
    fail(std::move(text), false);
  }
  // Names the change being handled while it lives, so that its failure joins the retry list.
  class Handling {
   public:
    Handling(Pass& pass, model::PullRetry change) : pass_(pass), saved_(std::move(pass.current_)) {
      pass_.current_ = std::move(change);
    }
    ~Handling() { pass_.current_ = std::move(saved_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    Pass& pass_;
    std::optional<model::PullRetry> saved_;
  };
  // Tries the changes of the retry list whose pause is over and that this diff does not
  // replace; false when the pass stops.
  bool retry_waiting(const DiffSpool& diff, const DiffSpool* whole);
  // True when a record stored after the change was seen holds a newer state of its path (or,
  // for a deletion, no synced file is left to delete): the change is never applied.
  bool outdated(const model::PullRetry& change) const;
  void fail(std::string text, const std::error_code& error) {
    fail(std::move(text), !is_structural(error));
  }
  // Keeps unsynced local content beside the entry before it is replaced or removed. An error
  // when it could not be kept; the caller then leaves the entry alone and fails it.
  std::expected<void, std::error_code> keep_local_changes(const EntryDir& dir,
                                                          const EntryStat& stat,
                                                          const std::filesystem::path& local,
                                                          std::string_view entry,
                                                          std::optional<std::string_view> incoming);

  const state::StateStore& store_;
  const model::SyncRelationship& relationship_;
  const remote::RemoteClient& client_;
  const remote::CancelToken& cancel_;
  const PullOptions& options_;
  // Folders this pass renamed entries into; synced before each batch of records is committed
  // (declared first: the batch's last commit, at its end, still syncs them).
  FolderSyncs folders_;
  // Records of this pass, committed in batches beside the downloads and always before the
  // checkpoint; a commit still running as the pass ends settles before the batch's last one.
  state::SyncRecordCommitter records_;
  // A folder the pass creates is a new name in its parent: synced with the others, before a
  // record below it says "synced".
  const std::function<std::error_code(int)> note_created_folder_ = [this](int parent) {
    auto noted = folders_.add_folder(parent);
    return noted ? std::error_code() : noted.error();
  };
  std::string remote_root_;
  std::filesystem::path root_;
  // The folder here_as_recorded last looked in, its path below the root (and that path whole)
  // and what was at it when opened.
  struct KeptFolder {
    std::string relative;
    std::string path;
    std::optional<EntryDir> dir;
    dev_t device = 0;
    ino_t inode = 0;
  };
  KeptFolder kept_folder_;
  PullStats stats_;
  bool retry_needed_ = false;
  // The retry list as this pass found it and as it leaves it; the change being handled.
  PullRetries retries_;
  std::optional<model::PullRetry> current_;
  std::optional<ApiError> stop_error_;
  // Downloads received and checked, placed together (place_downloads). Each holds two
  // descriptors.
  static constexpr std::size_t kDownloadGroup = 64;
  // Records waiting when a commit starts beside the downloads: the batch's own limit less a
  // group of downloads, so that the batch is committed beside them before it fills.
  static constexpr std::size_t kCommitBesideRecords =
      state::SyncRecordBatch::kDefaultMaxRecords - kDownloadGroup;
  // Threads that wait for a group's syncs side by side.
  static constexpr std::size_t kSyncThreads = 8;
  std::vector<Downloaded> downloaded_;
  // The group whose syncs run on syncers_ while the next group downloads. Only their jobs
  // touch it (each item by one job) until place_synced() has waited for them; declared before
  // the threads, so that a pass that ends early waits for them before it goes.
  std::vector<Downloaded> syncing_;
  ParallelJobs syncers_{kSyncThreads};
  // Files are downloaded two at a time on downloader_, while the two before them are checked and
  // the next two prepared: one download after the other, with a file's own work (its record,
  // its folder, its temporary file) between them, the first pull of many small files ran at
  // three quarters of the first push's rate. Entries are still checked, placed and recorded one
  // after the other in their list's order.
  static constexpr std::size_t kFetchesAtOnce = 2;
  std::vector<std::unique_ptr<Fetch>> preparing_;
  // Only downloader_ touches these until they have been waited for; declared before the
  // threads, which a pass that ends early thus waits for before the downloads go.
  std::vector<std::unique_ptr<Fetch>> fetching_;
  ParallelJobs downloader_{kFetchesAtOnce};
  // True when this diff deletes files below the entry: the remote turned the folder into a file.
  bool deletes_below(std::string_view entry) const {
    const std::string below = std::string(entry) + "/";
    return std::any_of(deleted_.begin(), deleted_.end(),
                       [&](const auto& gone) { return gone.first.starts_with(below); });
  }
  // The diff's deleted files, and those of them already handled out of turn by a change of
  // kind (so that the deletion phase does not take them up again).
  // The value is true for a deleted link.
  std::unordered_map<std::string, bool> deleted_;
  std::unordered_set<std::string> handled_deletions_;
};

std::expected<DiffSpool, ApiError> Pass::request_diff(const std::optional<std::string>& since) {
  model::JsonWriter writer(model::JsonWriter::Layout::kCompact);
  writer.begin_object();
  writer.key("since_root_hash");
  if (since) {
    writer.string(*since);
  } else {
    writer.null();
  }
  writer.end_object();
  auto spool =
      DiffSpool::create(std::filesystem::path(store_.engine()->path()).parent_path().string());
  if (!spool) {
    return std::unexpected(
        ApiError::io(fmt::format("sync/diff request failed: no temporary file for the answer: {}",
                                 spool.error().message())));
  }
  auto request = remote::HttpRequest::json(remote::HttpMethod::kPost,
                                           client_.base_url() + "/sync/diff", writer.take());
  request.cancel = cancel_;
  std::optional<std::string> refused;
  request.body_sink = [&](std::string_view bytes) {
    if (bytes.size() > options_.max_diff_bytes - std::min(options_.max_diff_bytes, spool->size())) {
      refused = fmt::format("the answer is larger than {} bytes", options_.max_diff_bytes);
      return false;
    }
    if (auto kept = spool->append(bytes); !kept) {
      refused = fmt::format("the answer could not be kept in a temporary file: {}",
                            kept.error().message());
      return false;
    }
    return true;
  };
  auto answer = client_.send(request);
  if (!answer) {
    if (answer.error().kind == remote::HttpError::Kind::kCancelled)
      return std::unexpected(cancelled_error());
    return std::unexpected(ApiError::server(
        fmt::format("sync/diff request failed: {}", refused ? *refused : answer.error().message)));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(ApiError::server(fmt::format("sync/diff returned HTTP {}: {}",
                                                        remote::status_text(answer->status),
                                                        remote::response_text(*answer))));
  }
  // Every entry is read once here, so that a malformed one fails the pass before any is used.
  auto checked = spool->read([](DiffList, DiffEntry&&) { return true; });
  if (!checked) return std::unexpected(checked.error());
  return std::move(*spool);
}

template <class Entry, class Handle>
bool Pass::step(const Entry& entry, Handle handle) {
  if (cancel_.cancelled()) {
    place_downloads();
    stop_error_ = cancelled_error();
    return false;
  }
  if (handle(entry) == EntryEnd::kStop) {
    if (cancel_.cancelled()) {
      place_downloads();
    } else {
      drop_downloads();
    }
    return false;
  }
  return true;
}

template <class Entry, class Handle>
bool Pass::each_held(const std::vector<Entry>& entries, Handle handle) {
  for (const auto& entry : entries)
    if (!step(entry, handle)) return false;
  place_downloads();
  return true;
}

template <class Handle>
bool Pass::each_listed(const DiffSpool& diff, DiffList list, Handle handle) {
  if (!diff.may_hold(list)) {
    place_downloads();
    return true;
  }
  bool stopped = false;
  auto read = diff.read(
      [&](DiffList, DiffEntry&& entry) {
        stopped = !std::visit(
            [&](const auto& e) {
              if constexpr (std::is_invocable_v<Handle, decltype(e)>) {
                return step(e, handle);
              } else {
                return true;  // never reached: a list holds entries of one kind
              }
            },
            entry);
        return !stopped;
      },
      1u << static_cast<unsigned>(list));
  if (stopped) return false;
  if (!read) {
    // The answer was checked when it arrived: only a failing temporary file gets here.
    place_downloads();
    stop_error_ = read.error();
    return false;
  }
  place_downloads();
  return true;
}

std::expected<void, ApiError> Pass::check_remote_root(
    const std::vector<model::RemoteSyncDeletedEntry>& files_deleted,
    const std::vector<model::RemoteSyncDeletedEntry>& symlinks_deleted, const DiffSpool& diff) {
  auto recorded = [&](const model::RemoteSyncDeletedEntry& gone) {
    return lies_under(gone.path, remote_root_) && record_of(gone.path).has_value();
  };
  if (std::none_of(files_deleted.begin(), files_deleted.end(), recorded) &&
      std::none_of(symlinks_deleted.begin(), symlinks_deleted.end(), recorded))
    return {};
  std::unordered_set<std::string_view> gone;
  for (const auto* list : {&files_deleted, &symlinks_deleted})
    for (const auto& entry : *list) gone.insert(entry.path);
  std::unordered_set<std::string> gone_contents;
  auto none_left = holds_none_of_synced_files(store_, relationship_.id, [&](const auto& record) {
    if (record.sync_status != model::FileSyncStatus::kSynced) return false;  // never sent
    if (lies_under(record.path, remote_root_) && !gone.contains(record.path)) return true;
    gone_contents.insert(record.content_hash);
    return false;
  });
  if (!none_left) return std::unexpected(none_left.error());
  if (*none_left) {
    // Every recorded name deleted: unless an entry of the diff comes back at one of them (at,
    // below or above it) or a recorded content comes back under another name (moved on the
    // server), the folder is another one.
    std::unordered_set<std::string> above_gone;
    for (std::string_view path : gone)
      for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
           slash = path.rfind('/', slash - 1))
        above_gone.emplace(path.substr(0, slash));
    bool back = false;
    auto read = diff.read(
        [&](DiffList, DiffEntry&& entry) {
          const std::string_view path =
              std::visit([](const auto& e) -> std::string_view { return e.path; }, entry);
          const std::string_view hash = std::visit(
              [](const auto& e) -> std::string_view {
                if constexpr (requires { e.hash; }) return e.hash;
                return {};
              },
              entry);
          back = gone.contains(path) || above_gone.contains(std::string(path)) ||
                 (lies_under(path, remote_root_) && gone_contents.contains(std::string(hash)));
          for (auto slash = path.rfind('/'); !back && slash != std::string_view::npos && slash > 0;
               slash = path.rfind('/', slash - 1))
            back = gone.contains(path.substr(0, slash));
          return !back;  // the first name back ends the reading
        },
        (1u << static_cast<unsigned>(DiffList::kFilesAdded)) |
            (1u << static_cast<unsigned>(DiffList::kFilesModified)) |
            (1u << static_cast<unsigned>(DiffList::kSymlinksAdded)) |
            (1u << static_cast<unsigned>(DiffList::kSymlinksModified)));
    if (!back && !read) return std::unexpected(read.error());
    if (!back) return std::unexpected(remote_root_gone());
  }
  auto holds = remote::remote_folder_holds_anything(
      client_, config::trim_trailing_slashes(remote_root_), &cancel_);
  if (!holds) {
    if (cancel_.cancelled()) return std::unexpected(cancelled_error());
    return std::unexpected(holds.error());
  }
  if (*holds) return {};
  return std::unexpected(remote_root_gone());
}

ApiError Pass::remote_root_gone() const {
  return ApiError::configuration(fmt::format(
      "remote folder {} of '{}' is gone, empty or holds none of the files synced from it; {}",
      remote_root_, relationship_.name, kRemoteRootAdvice));
}

std::optional<Pass::Place> Pass::place(std::string_view entry, bool recorded, bool make_way) {
  auto relative = remote_relative_path(entry, remote_root_);
  if (!relative) {
    fail(relative.error().message(), false);
    return std::nullopt;
  }
  auto local = confined_local_path(root_, *relative);
  if (!local && make_way && !recorded && make_way_for_folder(entry))
    local = confined_local_path(root_, *relative);
  if (!local) {
    // A recorded entry whose folder is a file or a link here now: the folder was replaced
    // here, and the caller recognises that change (it never walks through the link).
    auto dir = open_entry_dir(root_, *relative, false);
    if (recorded && !dir && replaced_above(entry, dir.error()))
      return Place{std::move(*relative), local_path_for(entry, remote_root_, root_)};
    fail(local.error().message(), false);
    return std::nullopt;
  }
  return Place{std::move(*relative), local_path_for(entry, remote_root_, root_)};
}

bool Pass::make_way_for_folder(std::string_view entry) {
  for (std::string_view ancestor : ancestors_below(entry, remote_root_)) {
    auto relative = remote_relative_path(ancestor, remote_root_);
    if (!relative) return false;
    auto dir = open_entry_dir(root_, *relative, false);
    if (!dir) return false;
    auto stat = stat_entry(*dir);
    if (!stat) return false;
    if (stat->kind == EntryStat::Kind::kDirectory) continue;
    if (stat->kind != EntryStat::Kind::kFile) return false;
    const std::filesystem::path local = local_path_for(ancestor, remote_root_, root_);
    auto copy = move_aside_as_conflict(*dir, model::unix_millis_now());
    if (!copy) {
      warn(fmt::format("failed to keep {} as a conflict copy: {}", local.string(),
                       copy.error().message()));
      return false;
    }
    if (auto noted = folders_.add(*dir); !noted) {
      warn(fmt::format("failed to sync the folder of {}: {}", local.string(),
                       noted.error().message()));
    }
    if (record_of(ancestor)) {
      if (auto forgotten = records_.remove(ancestor); !forgotten) {
        warn(fmt::format("failed to delete metadata for {}: {}", ancestor,
                         forgotten.error().text()));
      }
    }
    warn(fmt::format("{} is a file here and a folder on the server; the file was kept as {}",
                     local.string(), (local.parent_path() / *copy).string()));
    return true;
  }
  return false;
}

std::optional<std::pair<Pass::Place, EntryDir>> Pass::place_beside_folder(
    const Place& where, const std::string& folder_name) {
  const auto slash = where.relative.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : where.relative.substr(0, slash + 1);
  const std::int64_t now = model::unix_millis_now();
  // The name is looked for free here; the download's rename replaces what took it meanwhile,
  // which can only be another copy made in the same second.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string name = conflict_copy_name(folder_name, now, attempt);
    auto copy = open_entry_dir(root_, parent + name, false);
    if (!copy) break;
    auto there = stat_entry(*copy);
    if (!there) break;
    if (there->kind != EntryStat::Kind::kMissing) continue;
    warn(
        fmt::format("{} is a folder here and a file on the server; the file is kept beside it "
                    "as {}",
                    where.local.string(), (where.local.parent_path() / name).string()));
    return std::pair<Place, EntryDir>{Place{parent + name, where.local.parent_path() / name},
                                      std::move(*copy)};
  }
  auto error = std::make_error_code(std::errc::is_a_directory);
  fail(fmt::format("failed to create {}: {}", where.local.string(), error.message()), error);
  return std::nullopt;
}

bool Pass::root_gone() {
  struct stat info {};
  if (::stat(root_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
  stop_error_ = ApiError::io(
      fmt::format("local folder {} of '{}' disappeared during the pull; nothing more is changed",
                  root_.string(), relationship_.name));
  return true;
}

bool Pass::remote_unchanged(const EntryDir& dir, std::string_view entry,
                            std::string_view incoming_hash) {
  if (incoming_hash.empty()) return false;
  auto record = record_of(entry);
  if (!record) return matches_without_record(dir, entry, incoming_hash);
  if (record->sync_status != model::FileSyncStatus::kSynced ||
      record->content_hash != incoming_hash)
    return false;
  auto stat = stat_entry(dir);
  if (!stat) return false;
  if (stat->kind == EntryStat::Kind::kFile) return true;
  // Deleted here since the last sync: the push deletes it on the server when local deletions
  // are sent, and fetching it again would undo the user's deletion. Otherwise it is fetched
  // again, as any file the remote lists and this folder lacks.
  return stat->kind == EntryStat::Kind::kMissing && deletion_is_sent();
}

bool Pass::here_as_recorded(std::string_view entry) {
  auto relative = remote_relative_path(entry, remote_root_);
  if (!relative) return false;
  const auto slash = relative->rfind('/');
  const std::string_view folder = slash == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(*relative).substr(0, slash);
  KeptFolder& kept = kept_folder_;
  // Looked up by its whole path, which checks the root's place as well: the folder kept open
  // may have been moved away since, and must not stand for the one at its path. (The root
  // itself may be a link, which its open followed too.)
  struct stat info {};
  const bool in_place = kept.dir && kept.relative == folder &&
                        ::fstatat(AT_FDCWD, kept.path.c_str(), &info,
                                  folder.empty() ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
                        info.st_dev == kept.device && info.st_ino == kept.inode;
  if (!in_place) {
    kept.dir.reset();
    auto dir = open_entry_dir(root_, *relative, false);
    if (!dir || ::fstat(dir->fd(), &info) != 0) return false;
    kept.relative = std::string(folder);
    kept.path = folder.empty() ? root_.string() : (root_ / std::string(folder)).string();
    kept.device = info.st_dev;
    kept.inode = info.st_ino;
    kept.dir = std::move(*dir);
  }
  const std::string name =
      slash == std::string::npos ? std::move(*relative) : relative->substr(slash + 1);
  return ::fstatat(kept.dir->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

bool Pass::recorded_as(std::string_view entry, std::string_view incoming_hash,
                       std::optional<std::string_view> link_target) const {
  auto record = record_of(entry);
  if (!record || record->sync_status != model::FileSyncStatus::kSynced) return false;
  if (!incoming_hash.empty() && record->content_hash == incoming_hash) return true;
  return link_target && record->size == 0 &&
         record->content_hash == symlink_record_digest(*link_target);
}

bool Pass::replaced_here(std::string_view entry, std::string_view incoming_hash,
                         const std::error_code& error,
                         std::optional<std::string_view> link_target) const {
  if (!replaced_above(entry, error) || !recorded_as(entry, incoming_hash, link_target))
    return false;
  logging::debug(kPullLogTarget, "a folder of {} is something else here now; left to the push",
                 entry);
  return true;
}

bool Pass::link_unchanged(std::string_view entry, const model::RemoteSyncSymlinkEntry& incoming,
                          const EntryStat& stat) const {
  if (!recorded_as(entry, incoming.hash, incoming.target)) return false;
  if (stat.kind == EntryStat::Kind::kMissing) return deletion_is_sent();
  // The link itself, or what replaced it here (which the push sends).
  return true;
}

bool Pass::reserved(std::string_view entry) {
  if (!is_download_temp_name(last_component(entry))) return false;
  warn(fmt::format("skipped {}: its name is reserved for this client's temporary files", entry));
  return true;
}

void Pass::clear_kind_change_above(std::string_view entry) {
  if (deleted_.empty()) return;
  for (std::string_view ancestor : ancestors_below(entry, remote_root_)) {
    std::string key(ancestor);
    auto gone = deleted_.find(key);
    if (gone == deleted_.end() || handled_deletions_.contains(key)) continue;
    handled_deletions_.insert(key);
    delete_file(model::RemoteSyncDeletedEntry{key}, gone->second);
  }
}

std::expected<void, std::error_code> Pass::clear_folder_for(const EntryDir& dir,
                                                            std::string_view entry,
                                                            const std::filesystem::path& local) {
  const std::string below = std::string(entry) + "/";
  for (const auto& [path, link] : deleted_) {
    if (!path.starts_with(below) || handled_deletions_.contains(path)) continue;
    handled_deletions_.insert(path);
    delete_file(model::RemoteSyncDeletedEntry{path}, link);
  }
  auto removed = remove_empty_folder(dir);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) return {};
  auto copy = move_aside_as_conflict(dir, model::unix_millis_now());
  if (!copy) return std::unexpected(copy.error());
  warn(fmt::format("local changes to {} were kept as {}", local.string(),
                   (local.parent_path() / *copy).string()));
  return {};
}

bool Pass::matches_without_record(const EntryDir& dir, std::string_view entry,
                                  std::string_view incoming_hash) {
  auto stat = stat_entry(dir);
  if (!stat || stat->kind != EntryStat::Kind::kFile) return false;
  auto hash = hash_entry(dir);
  if (!hash || *hash != incoming_hash) return false;
  // A killed pass may have renamed it without syncing its folder: synced before it is recorded.
  if (auto noted = folders_.add(dir); !noted) {
    warn(fmt::format("failed to sync the folder of {}: {}", entry, noted.error().message()));
    return true;
  }
  const std::int64_t now = model::unix_millis_now();
  model::FileSyncMeta record{std::string(entry),
                             *hash,
                             stat->size,
                             mtime_ms_from(stat->mtime_seconds, stat->mtime_nanoseconds),
                             model::FileSyncStatus::kSynced,
                             now};
  put_record(std::move(record), entry);
  return true;
}

std::optional<model::FileSyncMeta> Pass::record_of(std::string_view entry) const {
  auto record = records_.get(entry);
  if (!record) return std::nullopt;
  return *record;
}

std::expected<void, std::error_code> Pass::keep_local_changes(
    const EntryDir& dir, const EntryStat& stat, const std::filesystem::path& local,
    std::string_view entry, std::optional<std::string_view> incoming) {
  if (stat.kind != EntryStat::Kind::kFile && stat.kind != EntryStat::Kind::kSymlink) return {};
  auto unsynced = holds_unsynced_content(dir, stat, record_of(entry), incoming);
  if (!unsynced) return std::unexpected(unsynced.error());
  if (!*unsynced) return {};
  auto copy = move_aside_as_conflict(dir, model::unix_millis_now());
  if (!copy) return std::unexpected(copy.error());
  warn(fmt::format("local changes to {} were kept as {}", local.string(),
                   (local.parent_path() / *copy).string()));
  return {};
}

Pass::EntryEnd Pass::pull_file(const model::RemoteSyncFileEntry& entry) {
  const std::string& path = entry.path;
  if (!lies_under(path, remote_root_)) {
    logging::debug(kPullLogTarget, "not under the remote path, left alone: {}", path);
    return EntryEnd::kNext;
  }
  if (reserved(path)) return EntryEnd::kNext;
  if (!config::path_matches_filter(filter_name(path), relationship_.filter)) {
    stats_.files_skipped += 1;
    return EntryEnd::kNext;
  }
  clear_kind_change_above(path);
  const bool recorded = recorded_as(path, entry.hash, std::nullopt);
  if (recorded && here_as_recorded(path)) {
    logging::debug(kPullLogTarget, "unchanged on the remote since the last sync: {}", path);
    return EntryEnd::kNext;
  }
  auto where = place(path, recorded, /*make_way=*/true);
  if (!where) return EntryEnd::kNext;
  const std::string local = where->local.string();

  auto dir = open_entry_dir(root_, where->relative, true, note_created_folder_);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory && root_gone()) return EntryEnd::kStop;
    if (replaced_here(path, entry.hash, dir.error())) return EntryEnd::kNext;
    fail(fmt::format("failed to create parent directory for {}: {}", local, dir.error().message()),
         dir.error());
    return EntryEnd::kNext;
  }
  if (remote_unchanged(*dir, path, entry.hash)) {
    // Typically a file this client pushed itself: the first pull after the push lists it.
    logging::debug(kPullLogTarget, "unchanged on the remote since the last sync: {}", path);
    return EntryEnd::kNext;
  }
  if (recorded) {
    // The file the last sync left is a folder here now: the push replaces it on the server.
    if (auto stat = stat_entry(*dir); stat && stat->kind == EntryStat::Kind::kDirectory) {
      logging::debug(kPullLogTarget, "{} is a folder here now; left to the push", path);
      return EntryEnd::kNext;
    }
  } else if (auto stat = stat_entry(*dir);
             stat && stat->kind == EntryStat::Kind::kDirectory && !deletes_below(path)) {
    auto beside = place_beside_folder(*where, dir->name());
    if (!beside) return EntryEnd::kNext;
    where = std::move(beside->first);
    dir = std::move(beside->second);
  }
  auto pending = PendingFile::create(*dir);
  if (!pending) {
    fail(fmt::format("failed to create {}: {}", local, pending.error().message()), pending.error());
    return EntryEnd::kNext;
  }
  auto fetch = std::make_unique<Fetch>(Fetch{.path = path,
                                             .announced_hash = entry.hash,
                                             .announced_size = entry.size,
                                             .where = std::move(*where),
                                             .dir = std::move(*dir),
                                             .pending = std::move(*pending)});
  preparing_.push_back(std::move(fetch));
  if (preparing_.size() < kFetchesAtOnce) return EntryEnd::kNext;
  return launch_fetches();
}

Pass::EntryEnd Pass::launch_fetches() {
  downloader_.wait();
  std::vector<std::unique_ptr<Fetch>> before;
  before.swap(fetching_);
  // A cancelled pass sends nothing more.
  if (cancel_.cancelled()) preparing_.clear();
  fetching_.swap(preparing_);
  if (!fetching_.empty())
    downloader_.start(fetching_.size(), [this](std::size_t i) { run_fetch(*fetching_[i]); });
  for (auto& done : before)
    if (check_fetch(*done) == EntryEnd::kStop) return EntryEnd::kStop;
  return EntryEnd::kNext;
}

void Pass::run_fetch(Fetch& fetch) {
  auto sink = [&](std::string_view chunk) {
    // A server that sends more than it announced could fill the disk; the entry is tried
    // again by the next pass, whose diff announces the size anew.
    if (chunk.size() > fetch.announced_size - std::min(fetch.announced_size, fetch.count)) {
      fetch.oversized = true;
      return false;
    }
    fetch.hasher.update(chunk);
    fetch.count += chunk.size();
    auto written = fetch.pending.write(chunk);
    if (!written) fetch.write_error = written.error();
    return written.has_value();
  };
  remote::DownloadOptions download_options{options_.connect_timeout, options_.stall_limit, cancel_,
                                           options_.low_speed};
  auto downloaded = remote::download_file(client_, fetch.path, sink, download_options);
  if (!downloaded) fetch.failure = std::move(downloaded.error());
}

void Pass::finish_fetches() {
  // A download that ended the pass (it was cancelled) leaves the rest unchecked; the pass
  // stops at its next entry.
  if (launch_fetches() == EntryEnd::kStop || launch_fetches() == EntryEnd::kStop) drop_fetches();
}

void Pass::drop_fetches() {
  downloader_.wait();
  fetching_.clear();
  preparing_.clear();
}

Pass::EntryEnd Pass::check_fetch(Fetch& fetch) {
  const Handling handling(*this, model::PullRetry{.path = fetch.path,
                                                  .kind = model::PullRetryKind::kFile,
                                                  .hash = fetch.announced_hash,
                                                  .size = fetch.announced_size});
  const std::string& path = fetch.path;
  const std::string local = fetch.where.local.string();
  const std::uint64_t count = fetch.count;
  if (fetch.failure) {
    const auto& failure = *fetch.failure;
    switch (failure.kind) {
      case remote::DownloadFailure::Kind::kCancelled:
        stop_error_ = cancelled_error();
        return EntryEnd::kStop;
      case remote::DownloadFailure::Kind::kRequest: {
        const std::string text =
            fmt::format("failed to download {}: {}", path, failure.error.text());
        if (may_pass_later(failure.status)) {
          fail(text, true);
        } else {
          refuse(text);
        }
        break;
      }
      case remote::DownloadFailure::Kind::kSink:
        if (fetch.oversized) {
          fail(fmt::format("failed to download {}: the server sent more than the {} bytes it "
                           "announced",
                           path, fetch.announced_size),
               true);
        } else {
          fail(fmt::format("failed to write {}: {}", local, fetch.write_error.message()), true);
        }
        break;
      case remote::DownloadFailure::Kind::kStream:
        fail(fmt::format("stream error downloading {}: {}", path, failure.message), true);
        break;
    }
    return EntryEnd::kNext;  // the temporary file goes with `pending`; the old file stays
  }
  const std::string hash = engine::to_hex(fetch.hasher.finalize());
  // The diff announced what the file holds; a body that is not that (cut short, or another
  // version served meanwhile) is not written: the old file stays, and a later pass asks again.
  if (count != fetch.announced_size) {
    fail(fmt::format("failed to download {}: the server sent {} bytes, not the {} it announced",
                     path, count, fetch.announced_size),
         true);
    return EntryEnd::kNext;
  }
  if (!fetch.announced_hash.empty() && hash != fetch.announced_hash) {
    fail(fmt::format("failed to download {}: the bytes received do not have the digest the "
                     "server announced",
                     path),
         true);
    return EntryEnd::kNext;
  }

  // Synced with its group on the helper threads (which start its disk write too), before its
  // rename; started here, the write held the next download up as long as a sync.
  downloaded_.push_back(Downloaded{.path = path,
                                   .hash = hash,
                                   .count = count,
                                   .where = std::move(fetch.where),
                                   .dir = std::move(fetch.dir),
                                   .pending = std::move(fetch.pending),
                                   .stat = {},
                                   .failed = false,
                                   .sync_error = {}});
  if (downloaded_.size() >= kDownloadGroup) hand_over_downloads();
  return EntryEnd::kNext;
}

void Pass::place_downloads() {
  finish_fetches();
  place_synced();
  start_syncs();
  place_synced();
}

void Pass::hand_over_downloads() {
  place_synced();
  start_syncs();
}

void Pass::start_syncs() {
  // Synced one right after the other, small files cost a disk write and a journal commit
  // each, which made the pull a third as fast as the push. The syncs of a group wait side by
  // side, so that one commit serves many of them, and each file is still synced before its
  // rename. Waited for between downloads, they still cost the pull a third of its time: the
  // next group downloads meanwhile.
  for (Downloaded& item : downloaded_) prepare_download(item);
  syncing_ = std::move(downloaded_);
  downloaded_.clear();
  downloaded_.reserve(kDownloadGroup);
  syncers_.start(syncing_.size(), [this](std::size_t i) {
    Downloaded& item = syncing_[i];
    if (item.failed) return;
    if (auto flushed = item.pending.finish(); !flushed) item.sync_error = flushed.error();
  });
}

void Pass::place_synced() {
  syncers_.wait();
  for (Downloaded& item : syncing_) place_download(item);
  syncing_.clear();
}

void Pass::drop_downloads() {
  drop_fetches();
  syncers_.wait();
  syncing_.clear();
  downloaded_.clear();
}

void Pass::prepare_download(Downloaded& item) {
  const Handling handling(*this, downloaded_change(item));
  const std::string local = item.where.local.string();
  auto stat = stat_entry(item.dir);
  if (!stat) {
    fail(fmt::format("failed to create {}: {}", local, stat.error().message()), stat.error());
    item.failed = true;
    return;
  }
  item.stat = *stat;
  if (stat->kind == EntryStat::Kind::kFile) {
    // A replaced file keeps who may read it: a private file must not become readable by all.
    if (auto kept = item.pending.set_permissions(stat->permissions); !kept) {
      fail(fmt::format("failed to create {}: {}", local, kept.error().message()), true);
      item.failed = true;
    }
  }
}

void Pass::place_download(Downloaded& item) {
  if (item.failed) return;
  const Handling handling(*this, downloaded_change(item));
  const std::string& path = item.path;
  const std::string& hash = item.hash;
  const std::uint64_t count = item.count;
  const Place& where = item.where;
  const std::string local = where.local.string();
  const EntryDir& dir = item.dir;
  PendingFile& pending = item.pending;
  const EntryStat& stat = item.stat;
  if (item.sync_error) {
    fail(fmt::format("failed to flush {}: {}", local, item.sync_error.message()), true);
    return;
  }
  const std::int64_t written_at = model::unix_millis_now();

  if (stat.kind == EntryStat::Kind::kDirectory && !deletes_below(path)) {
    // Not a folder the remote turned into a file: a local folder of the same name.
    auto error = std::make_error_code(std::errc::is_a_directory);
    fail(fmt::format("failed to create {}: {}", local, error.message()), error);
    return;
  }
  if (stat.kind == EntryStat::Kind::kDirectory) {
    if (auto cleared = clear_folder_for(dir, path, where.local); !cleared) {
      fail(fmt::format("failed to create {}: {}", local, cleared.error().message()),
           cleared.error());
      return;
    }
  } else if (auto kept = keep_local_changes(dir, stat, where.local, path, hash); !kept) {
    fail(fmt::format("failed to keep local changes to {}: {}", local, kept.error().message()),
         true);
    return;
  }
  if (auto placed = pending.commit(); !placed) {
    fail(fmt::format("failed to create {}: {}", local, placed.error().message()), placed.error());
    return;
  }
  if (auto noted = folders_.add(dir); !noted) {
    // Placed, but not known to be durable: no record; the next pass finds it by its content.
    fail(fmt::format("failed to sync the folder of {}: {}", local, noted.error().message()), true);
    return;
  }

  model::FileSyncMeta record{path,
                             hash,
                             count,
                             mtime_ms_from(pending.mtime_seconds(), pending.mtime_nanoseconds()),
                             model::FileSyncStatus::kSynced,
                             written_at};
  put_record(std::move(record), path);
  stats_.files_pulled += 1;
  stats_.total_bytes += count;
  logging::debug(kPullLogTarget, "pulled file: {} ({} bytes)", path, count);
}

void Pass::put_record(model::FileSyncMeta record, std::string_view what) {
  if (auto stored = records_.put(std::move(record)); !stored) {
    warn(fmt::format("failed to store metadata for {}: {}", what, stored.error().text()));
  }
  if (records_.waiting() < kCommitBesideRecords) return;
  records_.wait();
  start_commit_beside();
}

void Pass::start_commit_beside() {
  // Shared by the commit's two steps: the folder sync on the committer's thread, and the note
  // of its failure on this one, once the commit has settled.
  struct Folders {
    FolderSyncs folders;
    std::error_code sync_error;
  };
  auto job = std::make_shared<Folders>();
  // Handed over with the records start() takes (no put comes between, on this one thread):
  // every record taken names a file whose folder goes with them, and a record put from here on
  // has its folder remembered again in folders_.
  folders_.hand_over(job->folders);
  records_.start([this, job] { return sync_folders(job->folders, &job->sync_error); },
                 [this, job] {
                   if (job->sync_error) folders_.note_failure(job->sync_error);
                 });
}

std::expected<void, ApiError> Pass::sync_folders(FolderSyncs& folders,
                                                 std::error_code* failure) const {
  auto synced = folders.sync_all();
  if (synced) return {};
  if (failure != nullptr) *failure = synced.error();
  return std::unexpected(
      ApiError::io(fmt::format("failed to sync the folders of pulled files in {}: {}",
                               root_.string(), synced.error().message())));
}

Pass::EntryEnd Pass::delete_file(const model::RemoteSyncDeletedEntry& entry, bool symlink) {
  const std::string& path = entry.path;
  if (!lies_under(path, remote_root_)) {
    logging::debug(kPullLogTarget, "not under the remote path, left alone: {}", path);
    return EntryEnd::kNext;
  }
  if (is_download_temp_name(last_component(path))) return EntryEnd::kNext;
  auto where = place(path, true);
  if (!where) return EntryEnd::kNext;
  const std::string local = where->local.string();
  const std::string_view what = symlink ? "symlink " : "";

  auto dir = open_entry_dir(root_, where->relative, false);
  if (!dir && dir.error() == std::errc::no_such_file_or_directory) {
    if (root_gone()) return EntryEnd::kStop;  // nothing is deleted without the folder
  } else if (!dir && replaced_above(path, dir.error())) {
    // A file or link stands where its folder was (made here, and sent by the push): nothing
    // of the deleted entry is left to delete.
  } else if (!dir) {
    fail(fmt::format("failed to delete {}{}: {}", what, local, dir.error().message()), dir.error());
    return EntryEnd::kNext;
  } else {
    auto stat = stat_entry(*dir);
    if (!stat) {
      fail(fmt::format("failed to delete {}{}: {}", what, local, stat.error().message()),
           stat.error());
      return EntryEnd::kNext;
    }
    // A folder at the name is not the deleted file or link (it replaced it here, and the push
    // sends it): nothing of the deleted kind is left to remove.
    if (stat->kind == EntryStat::Kind::kDirectory) {
      logging::debug(kPullLogTarget, "a folder, not the deleted entry, is at {}; left alone", path);
    } else if (symlink && stat->kind == EntryStat::Kind::kFile) {
      // The link is gone and a file stands at its name: the one this diff brings in its
      // place (the remote turned the link into a file), or one made here since. Either is
      // not the deleted link, and keeps its record.
      logging::debug(kPullLogTarget, "a file, not the deleted link, is at {}; left alone", path);
      return EntryEnd::kNext;
    } else if (!symlink && stat->kind == EntryStat::Kind::kFile && !record_of(path)) {
      // No record vouches for the file: it is not the one deleted there (that one's record
      // went with it when the deletion was applied here, by a pass that then stored no
      // checkpoint), but one made here since, which the push sends. Moved aside, it would lose
      // its name on both sides.
      logging::debug(kPullLogTarget, "a file no sync knows of is at {}; left alone", path);
      return EntryEnd::kNext;
    } else if (stat->kind != EntryStat::Kind::kMissing) {
      auto kept = keep_local_changes(*dir, *stat, where->local, path, std::nullopt);
      std::expected<bool, std::error_code> removed = true;
      if (kept) removed = remove_entry(*dir);  // a kept copy leaves nothing (ENOENT: false)
      std::error_code error = kept ? (removed ? std::error_code() : removed.error()) : kept.error();
      if (error) {
        fail(fmt::format("failed to delete {}{}: {}", what, local, error.message()), error);
        return EntryEnd::kNext;
      }
    }
  }
  if (auto forgotten = records_.remove(path); !forgotten) {
    warn(fmt::format("failed to delete {}metadata for {}: {}", what, path,
                     forgotten.error().text()));
  }
  stats_.files_deleted += 1;
  logging::debug(kPullLogTarget, "deleted local {}: {}", symlink ? "symlink" : "file", path);
  return EntryEnd::kNext;
}

Pass::EntryEnd Pass::pull_symlink(const model::RemoteSyncSymlinkEntry& entry) {
  const std::string& path = entry.path;
  if (!lies_under(path, remote_root_)) {
    logging::debug(kPullLogTarget, "not under the remote path, left alone: {}", path);
    return EntryEnd::kNext;
  }
  if (reserved(path)) return EntryEnd::kNext;
  clear_kind_change_above(path);
  auto where = place(path, recorded_as(path, entry.hash, entry.target), /*make_way=*/true);
  if (!where) return EntryEnd::kNext;
  const std::string local = where->local.string();

  auto dir = open_entry_dir(root_, where->relative, true, note_created_folder_);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory && root_gone()) return EntryEnd::kStop;
    if (replaced_here(path, entry.hash, dir.error(), entry.target)) return EntryEnd::kNext;
    fail(fmt::format("failed to create parent directory for symlink {}: {}", local,
                     dir.error().message()),
         dir.error());
    return EntryEnd::kNext;
  }
  auto stat = stat_entry(*dir);
  std::error_code error;
  if (stat && link_unchanged(path, entry, *stat)) {
    logging::debug(kPullLogTarget, "unchanged on the remote since the last sync: {}", path);
    return EntryEnd::kNext;
  }
  if (!stat) {
    error = stat.error();
  } else if (stat->kind == EntryStat::Kind::kDirectory && !deletes_below(path)) {
    // Not a folder the remote turned into a link: a local folder of the same name.
    error = std::make_error_code(std::errc::is_a_directory);
  } else if (stat->kind == EntryStat::Kind::kDirectory) {
    if (auto cleared = clear_folder_for(*dir, path, where->local); !cleared) {
      error = cleared.error();
    } else if (auto made = replace_with_symlink(*dir, entry.target); !made) {
      error = made.error();
    }
  } else if (auto kept = keep_local_changes(*dir, *stat, where->local, path, entry.target); !kept) {
    error = kept.error();
  } else if (auto made = replace_with_symlink(*dir, entry.target); !made) {
    error = made.error();
  } else if (auto noted = folders_.add(*dir); !noted) {
    error = noted.error();
  }
  if (error) {
    fail(fmt::format("failed to create symlink {}: {}", local, error.message()), error);
    return EntryEnd::kNext;
  }
  const std::int64_t stored_at = model::unix_millis_now();
  model::FileSyncMeta record{path,     entry.hash, 0, stored_at, model::FileSyncStatus::kSynced,
                             stored_at};
  put_record(std::move(record), fmt::format("symlink {}", path));
  stats_.symlinks_pulled += 1;
  logging::debug(kPullLogTarget, "pulled symlink: {} -> {}", path, entry.target);
  return EntryEnd::kNext;
}

bool Pass::retry_waiting(const DiffSpool& diff, const DiffSpool* whole) {
  for (const DiffSpool* spool : {&diff, whole}) {
    if (spool == nullptr) continue;
    auto names = spool->read([&](DiffList, DiffEntry&& entry) {
      std::visit([&](const auto& e) { retries_.named(e.path); }, entry);
      return true;
    });
    if (!names) {
      stop_error_ = names.error();
      return false;
    }
  }
  const bool delete_locally = relationship_.delete_propagation.remote_to_local;
  auto retry = [&](const model::PullRetry& change) {
    if (outdated(change)) {
      logging::debug(kPullLogTarget, "a newer state of {} is recorded; its old change is dropped",
                     change.path);
      return EntryEnd::kNext;
    }
    const Handling handling(*this, change);
    switch (change.kind) {
      case model::PullRetryKind::kFile:
        return pull_file(model::RemoteSyncFileEntry{
            .path = change.path, .hash = change.hash, .size = change.size});
      case model::PullRetryKind::kSymlink:
        return pull_symlink(model::RemoteSyncSymlinkEntry{change.path, change.hash, change.target});
      case model::PullRetryKind::kFileDeleted:
      case model::PullRetryKind::kSymlinkDeleted:
        if (!delete_locally || !handled_deletions_.insert(change.path).second)
          return EntryEnd::kNext;
        return delete_file(model::RemoteSyncDeletedEntry{change.path},
                           change.kind == model::PullRetryKind::kSymlinkDeleted);
    }
    return EntryEnd::kNext;
  };
  const std::vector<model::PullRetry> due = retries_.due();
  return each_held(due, retry);
}

bool Pass::outdated(const model::PullRetry& change) const {
  auto record = record_of(change.path);
  if (!record) {
    return change.kind == model::PullRetryKind::kFileDeleted ||
           change.kind == model::PullRetryKind::kSymlinkDeleted;
  }
  return record->last_synced_at > change.seen_at;
}

Pass::EntryEnd Pass::delete_pushed_but_gone(const DiffSpool& diff, std::int64_t checkpoint_time) {
  std::unordered_set<std::string> named, named_contents;
  auto names = diff.read([&](DiffList, DiffEntry&& entry) {
    std::visit(
        [&](auto& e) {
          if constexpr (requires { e.hash; })
            if (lies_under(e.path, remote_root_)) named_contents.insert(e.hash);
          named.insert(std::move(e.path));
        },
        entry);
    return true;
  });
  if (!names) {
    stop_error_ = names.error();
    return EntryEnd::kStop;
  }
  // Each folder is listed once, however many of its files are looked up.
  std::unordered_map<std::string, std::unordered_set<std::string>> listed;
  // Whether the record's file is in its folder's listing on the server.
  auto listed_remotely = [&](const model::FileSyncMeta& record) -> std::expected<bool, ApiError> {
    const auto slash = record.path.rfind('/');
    const std::string folder = record.path.substr(0, slash);
    auto names = listed.find(folder);
    if (names == listed.end()) {
      auto entries = remote::list_remote_folder(client_, folder, &cancel_);
      if (!entries) return std::unexpected(entries.error());
      std::unordered_set<std::string> found;
      for (const auto& entry : *entries) found.insert(entry.name);
      names = listed.emplace(folder, std::move(found)).first;
    }
    return names->second.contains(record.path.substr(slash + 1));
  };
  bool root_checked = false;
  // The records are read one at a time; a large folder's are never held together.
  EntryEnd end = EntryEnd::kNext;
  auto each = [&](const model::FileSyncMeta& record) {
    if (cancel_.cancelled()) {
      stop_error_ = cancelled_error();
      return EntryEnd::kStop;
    }
    if (record.last_synced_at < checkpoint_time || named.contains(record.path) ||
        !lies_under(record.path, remote_root_) || handled_deletions_.contains(record.path))
      return EntryEnd::kNext;
    auto there = listed_remotely(record);
    if (!there) {
      if (cancel_.cancelled()) {
        stop_error_ = cancelled_error();
        return EntryEnd::kStop;
      }
      fail(fmt::format("failed to look up {}: {}", record.path, there.error().text()), true);
      return EntryEnd::kNext;
    }
    if (*there) return EntryEnd::kNext;
    // The same guards as for the diff's deletions: a remote folder gone, emptied or replaced
    // by mistake must not empty the local one through this path either.
    if (!root_checked) {
      auto holds = remote::remote_folder_holds_anything(
          client_, config::trim_trailing_slashes(remote_root_), &cancel_);
      if (!holds || !*holds) {
        if (cancel_.cancelled()) {
          stop_error_ = cancelled_error();
          return EntryEnd::kStop;
        }
        stop_error_ = holds ? remote_root_gone() : holds.error();
        return EntryEnd::kStop;
      }
      auto none = holds_none_of_synced_files(store_, relationship_.id, [&](const auto& other) {
        if (other.sync_status != model::FileSyncStatus::kSynced ||
            !lies_under(other.path, remote_root_))
          return false;
        if (other.last_synced_at < checkpoint_time || named.contains(other.path) ||
            named_contents.contains(other.content_hash))
          return true;  // moved on the server, its content is there under another name
        auto found = listed_remotely(other);
        return !found || *found;  // a folder that cannot be listed is not judged
      });
      if (!none || *none) {
        stop_error_ = none ? remote_root_gone() : none.error();
        return EntryEnd::kStop;
      }
      root_checked = true;
    }
    handled_deletions_.insert(record.path);
    const Handling handling(
        *this, model::PullRetry{.path = record.path, .kind = model::PullRetryKind::kFileDeleted});
    return delete_file(model::RemoteSyncDeletedEntry{record.path}, false);
  };
  auto read =
      state::for_each_file_sync_meta(store_, relationship_.id, [&](model::FileSyncMeta&& record) {
        end = each(record);
        return end == EntryEnd::kNext;
      });
  if (!read) {
    fail(fmt::format("failed to read the records of '{}': {}", relationship_.name,
                     read.error().text()),
         true);
  }
  return end;
}

std::expected<PullStats, ApiError> Pass::run(std::chrono::steady_clock::time_point started) {
  // A missing folder is never recreated: it may be an unmounted drive, and an empty new folder
  // would look to the push pass like every file deleted.
  struct stat info {};
  std::error_code missing;
  if (::stat(root_.c_str(), &info) != 0) {
    missing = std::error_code(errno, std::generic_category());
  } else if (!S_ISDIR(info.st_mode)) {
    missing = std::make_error_code(std::errc::not_a_directory);
  }
  if (missing) {
    return std::unexpected(ApiError::configuration(
        fmt::format("local folder {} of '{}' is not available ({}); the pull changes nothing",
                    root_.string(), relationship_.name, missing.message())));
  }
  if (auto same = check_sync_root(store_, relationship_, client_.base_url(), root_.string(), info,
                                  options_.root_guard);
      !same) {
    return std::unexpected(same.error());
  }

  auto checkpoint = state::get_sync_checkpoint(store_, relationship_.id);
  auto waiting = state::get_pull_retries(store_, relationship_.id);
  if (!waiting) return std::unexpected(waiting.error());
  retries_ = PullRetries(std::move(*waiting), model::unix_millis_now());
  std::optional<std::string> since;
  const std::optional<std::string> filter = filter_of(relationship_);
  if (checkpoint && *checkpoint) since = (*checkpoint)->remote_root_hash;
  const bool filter_changed = since && (*checkpoint)->filter != filter;

  auto diff = request_diff(since);
  if (!diff) return std::unexpected(diff.error());
  // Files the old filter passed over are never listed again by a diff from the checkpoint: the
  // whole tree is asked for as well, and its files that this diff does not name are handled
  // after it (what is already here is recognised by its record or its content). The diff from
  // the checkpoint still brings the deletions, which the whole tree cannot show.
  std::optional<DiffSpool> whole;
  if (filter_changed) {
    logging::info(kPullLogTarget, "the filter of '{}' changed; asking for the whole tree too",
                  relationship_.name);
    auto everything = request_diff(std::nullopt);
    if (!everything) return std::unexpected(everything.error());
    whole.emplace(std::move(*everything));
  }
  // The deletions are wanted before any file is placed (the guard against a vanished remote
  // folder, and changes of kind): they alone are held, the other lists are read in turn.
  std::vector<model::RemoteSyncDeletedEntry> files_deleted, symlinks_deleted;
  std::expected<std::string, ApiError> root_hash = diff->counted_root_hash().value_or("");
  if (diff->may_hold(DiffList::kFilesDeleted) || diff->may_hold(DiffList::kSymlinksDeleted) ||
      !diff->counted_root_hash()) {
    root_hash = diff->read(
        [&](DiffList list, DiffEntry&& entry) {
          auto& gone = std::get<model::RemoteSyncDeletedEntry>(entry);
          (list == DiffList::kFilesDeleted ? files_deleted : symlinks_deleted)
              .push_back(std::move(gone));
          return true;
        },
        (1u << static_cast<unsigned>(DiffList::kFilesDeleted)) |
            (1u << static_cast<unsigned>(DiffList::kSymlinksDeleted)));
  }
  if (!root_hash) return std::unexpected(root_hash.error());
  const bool delete_locally = relationship_.delete_propagation.remote_to_local;
  if (delete_locally) {
    if (auto kept = check_remote_root(files_deleted, symlinks_deleted, *diff); !kept)
      return std::unexpected(kept.error());
  }
  for (const auto& gone : files_deleted) deleted_.emplace(gone.path, false);
  for (const auto& gone : symlinks_deleted) deleted_.emplace(gone.path, true);
  if (!delete_locally) stats_.remote_deletes_kept = files_deleted.size() + symlinks_deleted.size();

  // Downloads still waiting are placed at the end of every list, so that the next list finds
  // the folder as the entries before it left it; a cancelled pass keeps what it received, a
  // stopped one (its folder gone) places nothing more.
  auto file = [&](const model::RemoteSyncFileEntry& e) {
    const Handling handling(
        *this,
        model::PullRetry{
            .path = e.path, .kind = model::PullRetryKind::kFile, .hash = e.hash, .size = e.size});
    return pull_file(e);
  };
  auto link = [&](const model::RemoteSyncSymlinkEntry& e) {
    const Handling handling(*this, model::PullRetry{.path = e.path,
                                                    .kind = model::PullRetryKind::kSymlink,
                                                    .hash = e.hash,
                                                    .target = e.target});
    return pull_symlink(e);
  };
  // A deletion is handled once: in its phase, or earlier by a change of kind that needed its
  // place (a folder that became a link clears its deleted files after their phase, too).
  auto gone_file = [&](const model::RemoteSyncDeletedEntry& e) {
    const Handling handling(
        *this, model::PullRetry{.path = e.path, .kind = model::PullRetryKind::kFileDeleted});
    return handled_deletions_.insert(e.path).second ? delete_file(e, false) : EntryEnd::kNext;
  };
  auto gone_link = [&](const model::RemoteSyncDeletedEntry& e) {
    const Handling handling(
        *this, model::PullRetry{.path = e.path, .kind = model::PullRetryKind::kSymlinkDeleted});
    return handled_deletions_.insert(e.path).second ? delete_file(e, true) : EntryEnd::kNext;
  };
  bool complete = each_listed(*diff, DiffList::kFilesAdded, file) &&
                  each_listed(*diff, DiffList::kFilesModified, file) &&
                  (!delete_locally || each_held(files_deleted, gone_file)) &&
                  each_listed(*diff, DiffList::kSymlinksAdded, link) &&
                  each_listed(*diff, DiffList::kSymlinksModified, link) &&
                  (!delete_locally || each_held(symlinks_deleted, gone_link));
  if (complete && whole) {
    std::unordered_set<std::string> named;
    auto names = diff->read(
        [&](DiffList, DiffEntry&& entry) {
          named.insert(std::move(std::get<model::RemoteSyncFileEntry>(entry).path));
          return true;
        },
        (1u << static_cast<unsigned>(DiffList::kFilesAdded)) |
            (1u << static_cast<unsigned>(DiffList::kFilesModified)));
    if (!names) return std::unexpected(names.error());
    auto unnamed_file = [&](const model::RemoteSyncFileEntry& e) {
      return named.contains(e.path) ? EntryEnd::kNext : pull_file(e);
    };
    complete = each_listed(*whole, DiffList::kFilesAdded, unnamed_file) &&
               each_listed(*whole, DiffList::kFilesModified, unnamed_file);
  }
  if (complete && retries_.any_waiting())
    complete = retry_waiting(*diff, whole ? &*whole : nullptr);
  if (complete && delete_locally && since && (*checkpoint)->pushed_since) {
    complete = delete_pushed_but_gone(*diff, (*checkpoint)->last_sync_at) == EntryEnd::kNext;
  }
  if (!complete) return std::unexpected(*stop_error_);
  if (cancel_.cancelled()) return std::unexpected(cancelled_error());

  const model::PullRetryList waiting_now = retries_.result();
  if (!waiting_now.entries.empty()) {
    logging::info(kPullLogTarget, "pull for '{}': {} failed changes wait for a later pass",
                  relationship_.name, waiting_now.entries.size());
  }
  if (retry_needed_) {
    // The next diff is asked from the old checkpoint, so the failed entries are listed again.
    logging::info(kPullLogTarget, "pull for '{}': failed entries are retried by the next pass",
                  relationship_.name);
    if (retries_.worth_storing()) {
      auto key = state::pull_retries_key(relationship_.id);
      if (!key) return std::unexpected(key.error());
      if (auto saved = store_.put_json(*key, waiting_now); !saved)
        return std::unexpected(saved.error());
    }
  } else {
    // The checkpoint never runs ahead of the records of the entries it passes.
    if (auto committed = records_.commit(); !committed) return std::unexpected(committed.error());
    model::SyncCheckpoint stored{relationship_.id, *root_hash, model::unix_millis_now(),
                                 std::nullopt, filter};
    const bool quiet = stats_.changed_nothing() && !retries_.worth_storing();
    if (!quiet || !checkpoint || !same_checkpoint(*checkpoint, stored)) {
      auto saved = retries_.worth_storing()
                       ? state::put_sync_checkpoint_and_retries(store_, stored, waiting_now)
                       : state::put_sync_checkpoint(store_, stored);
      if (!saved) return std::unexpected(saved.error());
    }
  }

  auto elapsed = std::chrono::steady_clock::now() - started;
  stats_.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  logging::info(kPullLogTarget,
                "pull sync complete for '{}': {} pulled, {} skipped, {} failed, {} deleted, {} "
                "symlinks ({}ms)",
                relationship_.name, stats_.files_pulled, stats_.files_skipped, stats_.files_failed,
                stats_.files_deleted, stats_.symlinks_pulled, stats_.duration_ms);
  return std::move(stats_);
}

}  // namespace

std::filesystem::path local_path_for(std::string_view entry_path, std::string_view remote_path,
                                     const std::filesystem::path& local_root) {
  std::string_view root = config::trim_trailing_slashes(remote_path);
  std::string_view rest = entry_path;
  if (!root.empty() && entry_path.starts_with(root)) rest = entry_path.substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return local_root / std::filesystem::path(std::string(rest));
}

std::expected<PullStats, ApiError> pull_pass(const state::StateStore& store,
                                             const model::RemoteConnection& connection,
                                             const model::SyncRelationship& relationship,
                                             const std::shared_ptr<const remote::HttpClient>& http,
                                             const remote::JwtCache& jwt_cache,
                                             const remote::CancelToken& cancel,
                                             const PullOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  PassMemory memory(store);
  remote::RemoteClient client(connection, http, jwt_cache.get(connection.id));
  std::expected<PullStats, ApiError> result = [&] {
    Pass pass(store, relationship, client, cancel, options);
    return pass.run(started);
  }();
  if (result && result->changed_nothing()) memory.keep_mapped_pages();
  return result;
}

}  // namespace zelkon::sync
