// The pull pass against the stand-in remote server: files, folders, links, changes, deletions,
// filters, the diff request and its failures, and local_path_for.
#include "sync/pull_pass.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "sync/file_blake3.h"
#include "sync/file_time.h"
#include "sync/pull_pass_test_util.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using fake_remote::RouteMatch;
using testing::b3sum;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;

// Checks pull passes from both ends: what lands in the local folder and the store, and which
// requests reach the server. A pull asks for a diff since the stored root hash, downloads and
// places the listed files, writes their records and stores the new checkpoint. Tests shape this
// through the fixture's relationship, connection, store and server before they pull, and later
// pulls build on the records and checkpoint of earlier ones, so the order of steps matters. The
// parameterised classes run one body over both deletion settings and over failing diff answers,
// while one plain test covers the path mapping by itself.
class PullPassTest : public testing::PullPassFixture {};

// The mapping works on text alone and does not judge whether an entry belongs to the remote
// folder. The pass has to sort out foreign entries itself, as the results for /docs2 and /other
// show.
TEST(LocalPathFor, StripsTheRemotePathAndJoinsTheRest) {
  struct Case {
    std::string entry, remote_path, expected;
  };
  for (const Case& c : {
           // Trailing slashes of the remote path are dropped before it is cut off, so "/docs/" and
           // "/docs" act alike, while "/", "///" and an empty path cut nothing. There is no check
           // for a folder boundary: "/docs2/a.txt" loses "/docs" and becomes "2/a.txt". An entry
           // without the prefix keeps its whole path.
           Case{"/docs/a/b.txt", "/docs/", "/home/u/Docs/a/b.txt"},
           Case{"/x.txt", "/", "/home/u/Docs/x.txt"},
           Case{"/docs/a.txt", "/docs", "/home/u/Docs/a.txt"},
           Case{"/docs/a.txt", "", "/home/u/Docs/docs/a.txt"},
           Case{"/docs/a.txt", "///", "/home/u/Docs/docs/a.txt"},
           Case{"/docs2/a.txt", "/docs/", "/home/u/Docs/2/a.txt"},
           Case{"/other/b.txt", "/docs/", "/home/u/Docs/other/b.txt"},
       }) {
    EXPECT_EQ(local_path_for(c.entry, c.remote_path, "/home/u/Docs"), fs::path(c.expected))
        << c.entry << " under " << c.remote_path;
  }
}

TEST_F(PullPassTest, FirstPullBringsFilesNestedFoldersAndLinks) {
  std::string big(300 * 1024, '\0');
  // The bytes run 0, 138, 25 and so on, and repeat every 251 bytes. As 251 is odd, the pattern
  // does not line up with buffers whose size is a power of two, so a lost, doubled or swapped
  // block changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  write_remote("docs/a.txt", "alpha");
  write_remote("docs/sub/deep/b.bin", big);
  fs::create_symlink("sub/deep/b.bin", remote_root / "docs" / "link");
  write_remote("other/x.txt", "another folder's file");

  // The lines for single files are logged at debug level, so the filter has to be opened before
  // the pull.
  logging::set_filter("debug");
  logging::CaptureLines lines;
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_pulled, 2u);
  EXPECT_EQ(stats.symlinks_pulled, 1u);
  // The 5 bytes of "alpha" and the big file; the link adds nothing.
  EXPECT_EQ(stats.total_bytes, 5u + big.size());
  EXPECT_EQ(stats.files_failed, 0u);
  EXPECT_EQ(stats.files_skipped, 0u);
  // The message is built only when the expectation fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(stats.errors.empty()) << stats.errors.front();

  EXPECT_EQ(read_file(local_root / "a.txt"), "alpha");
  EXPECT_EQ(read_file(local_root / "sub/deep/b.bin"), big);
  EXPECT_EQ(fs::read_symlink(local_root / "link"), "sub/deep/b.bin");
  EXPECT_FALSE(fs::exists(local_root / "other")) << "entries outside the remote path stay away";
  EXPECT_FALSE(fs::exists(local_root / "x.txt"));
  EXPECT_TRUE(testing::leftover_temp_files(local_root).empty());

  for (std::string name : {"a.txt", "sub/deep/b.bin"}) {
    auto meta = record("/docs/" + name);
    ASSERT_TRUE(meta.has_value()) << name;
    // The record is compared with both sides, so it must hold the digest of what was really
    // written here and of what the remote holds.
    EXPECT_EQ(meta->content_hash, b3sum(local_root / name)) << name;
    EXPECT_EQ(meta->content_hash, b3sum(remote_root / "docs" / name)) << name;
    EXPECT_EQ(meta->size, fs::file_size(local_root / name));
    EXPECT_EQ(meta->sync_status, model::FileSyncStatus::kSynced);
    // Both times are in milliseconds, and the file time may be up to one second ahead of the sync
    // time.
    EXPECT_GE(meta->last_synced_at, meta->modified_at - 1000);
  }
  auto link_meta = record("/docs/link");
  ASSERT_TRUE(link_meta.has_value());
  EXPECT_EQ(link_meta->size, 0u);
  // A link has no content of its own: its size is 0, and one moment serves as both times.
  EXPECT_EQ(link_meta->modified_at, link_meta->last_synced_at);
  EXPECT_FALSE(link_meta->content_hash.empty());

  EXPECT_EQ(checkpoint_hash(), server->current_root_hash());
  auto diffs = server->requests_to("POST", "/sync/diff");
  ASSERT_EQ(diffs.size(), 1u);
  // Without a checkpoint there is no root hash to start from, so null is sent and the server lists
  // everything it has.
  EXPECT_EQ(diffs[0].body, R"({"since_root_hash":null})");
  EXPECT_EQ(diffs[0].body.size(), 24u);
  EXPECT_EQ(diffs[0].header("content-type"), "application/json");
  EXPECT_TRUE(lines.contains(logging::Level::kInfo, kPullLogTarget,
                             "pull sync complete for 'Docs': 2 pulled, 0 skipped, 0 failed, 0 "
                             "deleted, 1 symlinks ("));
  EXPECT_TRUE(
      lines.contains(logging::Level::kDebug, kPullLogTarget, "pulled file: /docs/a.txt (5 bytes)"));
  EXPECT_TRUE(lines.contains(logging::Level::kDebug, kPullLogTarget,
                             "pulled symlink: /docs/link -> sub/deep/b.bin"));

  // Nothing changed: the stored root hash goes back and nothing is listed.
  const std::string first_root = *checkpoint_hash();
  // From here on the recorded requests belong to the second pull only.
  server->clear_requests();
  PullStats again = pull_ok();
  // The duration cannot be foreseen, so it is copied from the result. Every other field must have
  // its default, which means that nothing was counted.
  EXPECT_EQ(again, (PullStats{.duration_ms = again.duration_ms, .errors = {}}));
  diffs = server->requests_to("POST", "/sync/diff");
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0].body, fmt::format(R"({{"since_root_hash":"{}"}})", first_root));
  EXPECT_TRUE(server->requests_to("GET", "/files/docs/a.txt").empty());
}

// The first pull after a push lists the pushed files again; their bytes are already here.
TEST_F(PullPassTest, FilesTheRecordsAlreadyHoldAreNotDownloadedAgain) {
  // No checkpoint is stored yet, so the diff lists all three files, and only the records can tell
  // which ones need a download.
  write_remote("docs/same.txt", "pushed from here");
  write_remote("docs/edited.txt", "remote edit");
  write_remote("docs/touched.txt", "touched locally since");
  std::ofstream(local_root / "same.txt") << "pushed from here";
  std::ofstream(local_root / "edited.txt") << "the version pushed before";
  std::ofstream(local_root / "touched.txt") << "touched locally since";
  // Reads digest and time from the disk, so it must run after the local files are written. The
  // content passed in only supplies the size.
  const auto synced = [&](const std::string& name, const std::string& content) {
    model::FileSyncMeta meta{"/docs/" + name,
                             b3sum(local_root / name),
                             content.size(),
                             *file_mtime_ms(local_root / name),
                             model::FileSyncStatus::kSynced,
                             1};
    ASSERT_TRUE(state::put_file_sync_meta(*store, relationship.id, meta).has_value());
  };
  synced("same.txt", "pushed from here");
  synced("edited.txt", "the version pushed before");
  synced("touched.txt", "touched locally since");
  // Done after the record is stored, so that file time and record disagree while the digest still
  // matches.
  fs::last_write_time(local_root / "touched.txt",
                      fs::last_write_time(local_root / "touched.txt") - std::chrono::hours(1));

  // A local file whose remote copy is still what its record says is left to the push, whatever
  // happened to it here: fetching it would take a local edit for a conflict.
  PullStats stats = pull_ok();
  // Only edited.txt is fetched: its record holds the digest of the older version, which differs
  // from the one the remote now lists. The local file still matches that record, so it is replaced
  // without a conflict.
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_TRUE(server->requests_to("GET", "/files/docs/same.txt").empty());
  EXPECT_EQ(server->requests_to("GET", "/files/docs/edited.txt").size(), 1u);
  EXPECT_TRUE(server->requests_to("GET", "/files/docs/touched.txt").empty());
  EXPECT_EQ(read_file(local_root / "same.txt"), "pushed from here");
  EXPECT_EQ(read_file(local_root / "edited.txt"), "remote edit");
  EXPECT_EQ(checkpoint_hash(), server->current_root_hash());
}

// Records are committed in batches beside the downloads: a pull of two full batches and more
// stores the record of every file it placed, with the digest of what it wrote.
TEST_F(PullPassTest, APullOfSeveralBatchesStoresEveryRecord) {
  // Has to stay above two full batches, or the test would no longer cover the commits made while
  // the pull is running.
  constexpr int kFiles = 4200;
  std::map<std::string, std::string> content;  // by remote path
  for (int i = 0; i < kFiles; ++i) {
    // Spreads the files over five folders, d0 to d4; number 7, for one, becomes d2/f7.txt.
    const std::string relative = fmt::format("d{}/f{}.txt", i % 5, i);
    content["/docs/" + relative] = fmt::format("file {}", i);
    write_remote("docs/" + relative, content["/docs/" + relative]);
  }
  PullStats first = pull_ok();
  ASSERT_EQ(first.files_pulled, static_cast<std::uint64_t>(kFiles));
  auto records = state::list_file_sync_meta(*store, relationship.id);
  ASSERT_TRUE(records.has_value());
  // The count is checked first, because the loop below sees only the records that exist and would
  // not notice a missing one.
  ASSERT_EQ(records->size(), static_cast<std::size_t>(kFiles));
  for (const auto& r : *records) {
    // Asked before the lookup, since operator[] would add an empty entry for an unknown path.
    ASSERT_TRUE(content.contains(r.path)) << r.path;
    EXPECT_EQ(r.content_hash, blake3_hex(content[r.path])) << r.path;
    EXPECT_EQ(r.sync_status, model::FileSyncStatus::kSynced) << r.path;
  }
}

// The parameter is the remote_to_local setting: true lets remote deletions remove local files,
// false keeps them.
class PullDeletionTest : public testing::PullPassFixture,
                         public ::testing::WithParamInterface<bool> {};

// Three names vanish from the remote: gone.txt, sub/also-gone.txt and the link l. They are counted
// either as three deletions or as three kept ones, while the changed file and the new link come
// down under both settings.
TEST_P(PullDeletionTest, ModificationsReplaceAndDeletionsFollowTheSetting) {
  const bool remote_to_local = GetParam();
  relationship.delete_propagation.remote_to_local = remote_to_local;
  write_remote("docs/a.txt", "version 1");
  write_remote("docs/gone.txt", "soon deleted");
  write_remote("docs/sub/also-gone.txt", "soon deleted too");
  fs::create_symlink("a.txt", remote_root / "docs" / "l");
  ASSERT_EQ(pull_ok().files_pulled, 3u);

  write_remote("docs/a.txt", "version 2, longer");
  fs::remove(remote_root / "docs" / "gone.txt");
  fs::remove(remote_root / "docs" / "sub" / "also-gone.txt");
  fs::remove(remote_root / "docs" / "l");
  fs::create_symlink("elsewhere", remote_root / "docs" / "l2");
  fs::remove(local_root / "sub" / "also-gone.txt");  // already gone here: still counted

  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_EQ(stats.symlinks_pulled, 1u);
  EXPECT_EQ(stats.files_failed, 0u);
  EXPECT_EQ(read_file(local_root / "a.txt"), "version 2, longer");
  EXPECT_EQ(record("/docs/a.txt")->content_hash, b3sum(local_root / "a.txt"));
  // The length of "version 2, longer"; the first version had 9 bytes, so a stale record would
  // show.
  EXPECT_EQ(record("/docs/a.txt")->size, 17u);
  EXPECT_EQ(fs::read_symlink(local_root / "l2"), "elsewhere");
  if (remote_to_local) {
    EXPECT_EQ(stats.files_deleted, 3u);
    EXPECT_EQ(stats.remote_deletes_kept, 0u);
    EXPECT_FALSE(fs::exists(local_root / "gone.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(local_root / "l")));
    EXPECT_FALSE(record("/docs/gone.txt").has_value());
    EXPECT_FALSE(record("/docs/sub/also-gone.txt").has_value());
    EXPECT_FALSE(record("/docs/l").has_value());
  } else {
    EXPECT_EQ(stats.files_deleted, 0u);
    // Kept here, yet gone from what the server lists: counted apart for the pages.
    EXPECT_EQ(stats.remote_deletes_kept, 3u);
    EXPECT_EQ(read_file(local_root / "gone.txt"), "soon deleted");
    EXPECT_TRUE(fs::is_symlink(local_root / "l"));
    EXPECT_TRUE(record("/docs/gone.txt").has_value());
  }
  EXPECT_TRUE(stats.errors.empty());
  // The checkpoint moves on even when deletions are not followed, so the next diff starts after
  // them and does not list them again.
  EXPECT_EQ(checkpoint_hash(), server->current_root_hash());
}

INSTANTIATE_TEST_SUITE_P(RemoteToLocal, PullDeletionTest, ::testing::Bool());

TEST_F(PullPassTest, FilterSkipsFileNamesButNeverLinksOrDeletions) {
  write_remote("docs/old.md", "pulled before the filter was set");
  // Kept, so that the folder still holds a synced file when old.md goes: a remote folder
  // holding none of them is taken for another one.
  write_remote("docs/keep.txt", "kept");
  ASSERT_EQ(pull_ok().files_pulled, 2u);

  // Set only after old.md has come down, since the filter would otherwise have kept it away and
  // left nothing to delete.
  relationship.filter = "*.txt";
  write_remote("docs/a.md", "markdown");
  write_remote("docs/sub/b.txt", "text");
  fs::create_symlink("a.md", remote_root / "docs" / "link.md");
  fs::remove(remote_root / "docs" / "old.md");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_skipped, 1u);
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_EQ(stats.symlinks_pulled, 1u);
  EXPECT_EQ(stats.files_deleted, 1u);
  EXPECT_FALSE(fs::exists(local_root / "a.md"));
  EXPECT_EQ(read_file(local_root / "sub/b.txt"), "text");
  EXPECT_TRUE(fs::is_symlink(local_root / "link.md"));
  EXPECT_FALSE(fs::exists(local_root / "old.md"));
  // The filter acts before the download, so a skipped file costs no request.
  EXPECT_TRUE(server->requests_to("GET", "/files/docs/a.md").empty());
}

// "docs" has to act like "/docs", yet still end at a folder boundary. Cutting it off "docsx/b.txt"
// as text would give "x/b.txt", hence the check for a local "x".
TEST_F(PullPassTest, AHandEditedRemotePathWithoutLeadingSlashStillMatches) {
  relationship.remote_path = "docs";
  write_remote("docs/a.txt", "a");
  write_remote("docsx/b.txt", "not below docs");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_EQ(read_file(local_root / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(local_root / "x"));
}

TEST_F(PullPassTest, PathsWithReservedCharactersArePercentEncoded) {
  write_remote("docs/odd name #1 ?%.txt", "odd");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_EQ(read_file(local_root / "odd name #1 ?%.txt"), "odd");
  EXPECT_EQ(server->requests_to("GET", "/files/docs/odd name #1 ?%.txt").size(), 1u);
}

struct DiffFailureCase {
  std::string name;
  std::vector<std::pair<int, std::string>> answers;  // queued for /sync/diff, in order
  // Used for all answers of a case. Its charset decides how the body is turned into text for the
  // message.
  std::string content_type;
  std::string expected;  // the display text of the failure, from its start
};

// The case's name, not its bytes, names the test.
void PrintTo(const DiffFailureCase& c, std::ostream* out) { *out << c.name; }

class PullDiffFailureTest : public testing::PullPassFixture,
                            public ::testing::WithParamInterface<DiffFailureCase> {};

// The remote holds a file that a normal pass would bring down, so a pass that went on after the
// failure would leave a file or a checkpoint behind.
TEST_P(PullDiffFailureTest, EndsThePassWithoutTouchingAnything) {
  const auto& c = GetParam();
  write_remote("docs/a.txt", "never pulled");
  // Each request uses up one queued answer. With the queue empty the server answers as usual, so a
  // retry too many would succeed and be noticed.
  for (const auto& [status, body] : c.answers)
    server->queue_status(RouteMatch{"POST", "/sync/diff"}, status, body, c.content_type);
  auto result = pull();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ApiError::Kind::kServer);
  EXPECT_THAT(result.error().text(), ::testing::StartsWith(c.expected));
  EXPECT_FALSE(checkpoint_hash().has_value());
  EXPECT_FALSE(fs::exists(local_root / "a.txt"));
  // The number of answers is also the number of requests expected: two for the repeated 401, one
  // for each other case, which must not be retried.
  EXPECT_EQ(server->requests_to("POST", "/sync/diff").size(), c.answers.size());
}

// In the Latin-1 case the single byte E9 has to come out as the two UTF-8 bytes C3 A9. An empty
// body leaves the message ending after its colon. Entries of a list are numbered from 0, so the
// bad second one is reported as files_added[1]. The lambda makes each case's name part of the test
// name, so the names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, PullDiffFailureTest,
    ::testing::Values(
        DiffFailureCase{"ServerError",
                        {{500, "boom"}},
                        "text/plain",
                        "server error: sync/diff returned HTTP 500 Internal Server Error: boom"},
        DiffFailureCase{"TwiceUnauthorized",
                        {{401, "no"}, {401, "still no"}},
                        "text/plain",
                        "server error: sync/diff returned HTTP 401 Unauthorized: still no"},
        DiffFailureCase{"Latin1Body",
                        {{503, "caf\xE9"}},
                        "text/plain; charset=ISO-8859-1",
                        "server error: sync/diff returned HTTP 503 Service Unavailable: "
                        "caf\xC3\xA9"},
        DiffFailureCase{"UnknownStatus",
                        {{599, ""}},
                        "text/plain",
                        "server error: sync/diff returned HTTP 599 <unknown status code>: "},
        DiffFailureCase{"NotADiff",
                        {{200, R"({"root_hash": 5})"}},
                        "application/json",
                        "server error: failed to parse sync/diff response: "},
        // The good entry before the bad one is not acted on either.
        DiffFailureCase{"MalformedEntryAfterAGoodOne",
                        {{200, R"({"changes": {"files_added": [)"
                               R"({"path": "/docs/a.txt", "hash": "h", "size": 12, )"
                               R"("chunk_hashes": []}, {"path": 7}], "files_modified": [], )"
                               R"("files_deleted": [], "symlinks_added": [], )"
                               R"("symlinks_modified": [], "symlinks_deleted": []}, )"
                               R"("root_hash": "r"})"}},
                        "application/json",
                        "server error: failed to parse sync/diff response: files_added[1] "}),
    [](const auto& info) { return info.param.name; });

// Only one 401 is queued. The first request takes it, the second gets the real diff, and the pass
// goes on as if nothing had happened.
TEST_F(PullPassTest, DiffRetriedOnceAfter401) {
  write_remote("docs/a.txt", "a");
  server->queue_status(RouteMatch{"POST", "/sync/diff"}, 401, "expired");
  logging::set_filter("debug");
  logging::CaptureLines lines;
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_EQ(server->requests_to("POST", "/sync/diff").size(), 2u);
  int notices = 0;
  // The matching lines are counted one by one, because contains could tell only that the notice
  // was logged, not how often.
  for (const auto& line : lines.lines())
    if (line.message == "RemoteClient: 401 from engine, invalidating JWT and retrying once")
      ++notices;
  EXPECT_EQ(notices, 1);
}

// Here no HTTP answer arrives at all, so the message has neither status nor body and names the
// failed request instead.
TEST_F(PullPassTest, DiffTransportFailureIsNotRetried) {
  write_remote("docs/a.txt", "a");
  connection.url = "http://127.0.0.1:1";  // nothing listens there
  auto result = pull();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().text(),
              ::testing::StartsWith("server error: sync/diff request failed: "));
  EXPECT_FALSE(checkpoint_hash().has_value());
  EXPECT_TRUE(fs::is_empty(local_root));
}

// A remote without files still has a root hash. Storing it lets the next pull ask for the changes
// since then instead of the full list.
TEST_F(PullPassTest, EmptyChangesStillStoreTheCheckpoint) {
  logging::CaptureLines lines;
  PullStats stats = pull_ok();
  EXPECT_EQ(stats, (PullStats{.duration_ms = stats.duration_ms, .errors = {}}));
  EXPECT_EQ(checkpoint_hash(), server->current_root_hash());
  EXPECT_TRUE(lines.contains(logging::Level::kInfo, kPullLogTarget,
                             "pull sync complete for 'Docs': 0 pulled, 0 skipped, 0 failed"));
}

// A quiet periodic pass writes nothing: the checkpoint it would store differs from the stored
// one only in its time. A change, or a push's mark, is written as before.
TEST_F(PullPassTest, AQuietPullLeavesTheStoredCheckpointAsItIs) {
  // The result has two layers: the read may fail, and it may find no checkpoint. EXPECT does not
  // stop the test, so an empty checkpoint is returned instead of reaching into a missing value.
  const auto stored = [&] {
    auto found = state::get_sync_checkpoint(*store, relationship.id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : model::SyncCheckpoint{};
  };
  // The pause makes sure that a checkpoint written again would carry a later time, as equal times
  // would hide the write.
  const auto later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  write_remote("docs/a.txt", "a");
  pull_ok();
  const model::SyncCheckpoint first = stored();
  later();
  EXPECT_EQ(pull_ok().files_pulled, 0u);
  // Compares the whole checkpoint with its time, so even a rewrite with the same root hash is
  // caught.
  EXPECT_EQ(stored(), first) << "nothing changed: the checkpoint stays as stored";

  write_remote("docs/b.txt", "b");
  later();
  EXPECT_EQ(pull_ok().files_pulled, 1u);
  const model::SyncCheckpoint second = stored();
  EXPECT_EQ(second.remote_root_hash, server->current_root_hash());
  EXPECT_GT(second.last_sync_at, first.last_sync_at);

  // The mark a push leaves is cleared by the next pull, though that one is quiet.
  model::SyncCheckpoint marked = second;
  // Only the mark differs from what is stored; the root hash stays current. The next pull
  // therefore finds no change in the diff and must write for the sake of the mark alone.
  marked.pushed_since = second.last_sync_at;
  ASSERT_TRUE(state::put_sync_checkpoint(*store, marked));
  later();
  EXPECT_EQ(pull_ok().files_pulled, 0u);
  EXPECT_FALSE(stored().pushed_since.has_value());
  // The later time shows that the checkpoint was really written anew.
  EXPECT_GT(stored().last_sync_at, second.last_sync_at);
}

// The download fails with its status, before any content arrives. The entry gets one error line,
// which puts the path in front of the client's own text, and b.txt still comes down.
TEST_F(PullPassTest, DownloadAnswered404FailsTheEntryOnly) {
  write_remote("docs/a.txt", "a");
  write_remote("docs/b.txt", "b");
  server->queue_status(RouteMatch{"GET", "/files/docs/a.txt"}, 404, "gone");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 1u);
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_THAT(stats.errors, ElementsAre("failed to download /docs/a.txt: server error: remote "
                                        "returned HTTP 404 Not Found for /docs/a.txt"));
  EXPECT_FALSE(fs::exists(local_root / "a.txt"));
  EXPECT_EQ(read_file(local_root / "b.txt"), "b");
  EXPECT_TRUE(testing::leftover_temp_files(local_root).empty());
}

// Files download side by side, but are checked, placed and counted in their list's order: a
// slow failing download is still the first error, before the quick one after it.
TEST_F(PullPassTest, DownloadsSideBySideAreCheckedInTheListsOrder) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  for (const auto& name : names) write_remote("docs/" + name, "content of " + name);
  const RouteMatch slow{"GET", "/files/docs/a.txt"};
  // The answer for a.txt is held back for 300 ms while b.txt fails at once. Errors gathered in the
  // order of completion would thus name b.txt first.
  server->set_delay(slow, std::chrono::milliseconds(300));
  server->queue_status(slow, 404, "gone");
  server->queue_status(RouteMatch{"GET", "/files/docs/b.txt"}, 404, "gone");
  // Atomic, because the callback may run on a thread of the server while the test itself is inside
  // the pull.
  std::atomic<bool> b_asked_while_a_ran = false;
  // Runs once the slow answer is out. A request for b.txt on record by then must have come while
  // a.txt was still waiting; downloads run one by one would not have asked for it yet.
  server->after_answer(slow, [&] {
    b_asked_while_a_ran = !server->requests_to("GET", "/files/docs/b.txt").empty();
  });
  PullStats stats = pull_ok();
  EXPECT_TRUE(b_asked_while_a_ran) << "the downloads ran one after the other";
  EXPECT_EQ(stats.files_failed, 2u);
  EXPECT_EQ(stats.files_pulled, 3u);
  EXPECT_THAT(stats.errors, ElementsAre(HasSubstr("/docs/a.txt"), HasSubstr("/docs/b.txt")));
  EXPECT_FALSE(fs::exists(local_root / "a.txt"));
  EXPECT_FALSE(fs::exists(local_root / "b.txt"));
  for (const auto& name : {"c.txt", "d.txt", "e.txt"})
    EXPECT_EQ(read_file(local_root / name), fmt::format("content of {}", name));
  EXPECT_TRUE(testing::leftover_temp_files(local_root).empty());
  // The server belongs to the fixture and outlives this function, while the callback above refers
  // to a local variable, so the scripts are cleared before the return.
  server->clear_scripts();
}

}  // namespace
}  // namespace zelkon::sync
