// The pull pass loses nothing: broken downloads, local edits, unsafe remote paths, a missing
// local folder and cancellation.
#include <sys/stat.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "sync/file_blake3.h"
#include "sync/pull_pass.h"
#include "sync/pull_pass_test_util.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using fake_remote::BodyScript;
using fake_remote::RouteMatch;
using testing::b3sum;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using ::testing::StartsWith;
using testing::write_file;

using PullSafetyTest = testing::PullPassFixture;

// Runs whole pull passes against a scripted remote server and checks that local content survives
// each kind of trouble. The usual path is to write remote files, pull once to gain records and a
// checkpoint, change one or both sides, then pull again. After that the disk, the file records,
// the pass's stats and the checkpoint hash are read back, since a pass must keep these four in
// step. State carries over from pull to pull within a test, so baselines are copied before the
// second pass and local edits come between the passes.
TEST_F(PullSafetyTest, BodyCutMidStreamKeepsTheOldFileAndIsRetriedByTheNextPass) {
  write_remote("docs/a.txt", "old content");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  const std::string first_root = *checkpoint_hash();
  // Copied before the second pass, because the later comparison needs the record as it was before
  // the failure.
  const auto old_record = record("/docs/a.txt");

  // The body is 256 KiB and the stream breaks after 64 KiB, so a quarter of the file may have
  // arrived when the download fails. Those bytes must reach neither the real name nor stay behind
  // in a temp file.
  const std::string fresh(256 * 1024, 'n');
  write_remote("docs/a.txt", fresh);
  write_remote("docs/b.txt", "b arrives fine");
  // Only a.txt is broken; b.txt is served normally and shows that one failed entry does not end
  // the pass. The script is spent by this pass, as the next one succeeds without clearing it.
  server->script_body(RouteMatch{"GET", "/files/docs/a.txt"},
                      BodyScript{.after_bytes = 64 * 1024, .kind = BodyScript::Kind::kBreak});
  PullStats broken = pull_ok();
  EXPECT_EQ(broken.files_failed, 1u);
  EXPECT_EQ(broken.files_pulled, 1u);
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_THAT(broken.errors[0], StartsWith("stream error downloading /docs/a.txt: "));
  EXPECT_EQ(read_file(local_root / "a.txt"), "old content");
  EXPECT_EQ(record("/docs/a.txt"), old_record);
  EXPECT_TRUE(testing::leftover_temp_files(local_root).empty());
  // The checkpoint moves past the failed entry, so a later diff need not list a.txt again. The
  // retry list is what remembers it, and without that entry the new version would be lost.
  EXPECT_NE(checkpoint_hash(), first_root) << "a failed entry holds the checkpoint back no more";
  EXPECT_EQ(state::get_pull_retries(*store, relationship.id)->entries.size(), 1u)
      << "it waits in the retry list";

  // The remote is left as it was, so no new change can bring a.txt back: the stored retry entry
  // has to.
  PullStats retried = pull_ok();
  EXPECT_EQ(retried.files_failed, 0u);
  EXPECT_EQ(read_file(local_root / "a.txt"), fresh);
  EXPECT_EQ(record("/docs/a.txt")->content_hash, b3sum(local_root / "a.txt"));
  EXPECT_EQ(read_file(local_root / "b.txt"), "b arrives fine");
  EXPECT_TRUE(conflict_copies(local_root).empty()) << "b.txt is already what the remote holds";
  EXPECT_EQ(checkpoint_hash(), server->current_root_hash());
}

// Both sides changed after the sync. The remote version takes the name, and the local text, whose
// digest no longer matches the record of the first pull, is moved aside first.
TEST_F(PullSafetyTest, LocalEditsSurviveARemoteChangeAsAConflictCopy) {
  write_remote("docs/notes.txt", "version 1");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  write_file(local_root / "notes.txt", "my local edit");
  // Gives the file a time other than the recorded one, even when the edit follows the pull at
  // once.
  age(local_root / "notes.txt");
  write_remote("docs/notes.txt", "version 2");

  // Has to exist before the pull, so that the warning logged during the pass is caught.
  logging::CaptureLines lines;
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_EQ(stats.files_failed, 0u);
  EXPECT_EQ(read_file(local_root / "notes.txt"), "version 2");
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(local_root / copies[0]), "my local edit");
  // The label goes between stem and extension, so the copy keeps its file type: notes.txt becomes,
  // say, "notes (local conflict 2031-02-03 040506).txt". The time is written without colons.
  EXPECT_THAT(copies[0],
              ::testing::MatchesRegex(
                  R"(notes \(local conflict [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\)\.txt)"));
  // The list of errors also carries notices: a conflict adds a line naming the copy, yet
  // files_failed stays 0 and the entry counts as pulled.
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_THAT(stats.errors[0], HasSubstr((local_root / copies[0]).string()));
  EXPECT_TRUE(
      lines.contains(logging::Level::kWarn, kPullLogTarget, (local_root / copies[0]).string()));
  EXPECT_FALSE(record("/docs/" + copies[0]).has_value()) << "the copy syncs as a new file";
}

// Neither local file has a record, so content alone decides. The file equal to the remote one just
// gains a record, while the other is kept as a copy before the download takes its name.
TEST_F(PullSafetyTest, UnsyncedLocalFilesAreKeptUnlessTheyAlreadyMatch) {
  write_file(local_root / "same.txt", "identical");
  write_file(local_root / "differs.txt", "written here first");
  write_remote("docs/same.txt", "identical");
  write_remote("docs/differs.txt", "written there");
  PullStats stats = pull_ok();
  // The identical file is not downloaded again (as after a kill lost its record): it is
  // recorded as synced instead.
  EXPECT_EQ(stats.files_pulled, 1u);
  auto same = record("/docs/same.txt");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->sync_status, model::FileSyncStatus::kSynced);
  EXPECT_EQ(read_file(local_root / "differs.txt"), "written there");
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(local_root / copies[0]), "written here first");
  EXPECT_THAT(copies[0], StartsWith("differs (local conflict "));
}

// A changed file time alone must not count as an edit, or every file touched by some tool would
// leave a conflict copy at its next remote change.
TEST_F(PullSafetyTest, UntouchedFilesAreReplacedWithoutACopy) {
  write_remote("docs/a.txt", "1");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  age(local_root / "a.txt");  // touched, not changed: the digest still matches the record
  write_remote("docs/a.txt", "2");
  PullStats stats = pull_ok();
  EXPECT_TRUE(stats.errors.empty());
  EXPECT_EQ(read_file(local_root / "a.txt"), "2");
  EXPECT_TRUE(conflict_copies(local_root).empty());
}

// Two remote deletions meet two local states: b.txt is unchanged and simply goes, a.txt was edited
// and is moved aside. Both names disappear, so files_deleted is 2 although one content lives on.
TEST_F(PullSafetyTest, RemoteDeletionOfALocallyEditedFileKeepsTheEdit) {
  write_remote("docs/a.txt", "synced");
  write_remote("docs/b.txt", "synced too");
  write_remote("docs/c.txt", "kept");  // a remote folder emptied whole deletes nothing
  ASSERT_EQ(pull_ok().files_pulled, 3u);
  write_file(local_root / "a.txt", "edited after the sync");
  age(local_root / "a.txt");
  fs::remove(remote_root / "docs" / "a.txt");
  fs::remove(remote_root / "docs" / "b.txt");

  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_deleted, 2u);
  EXPECT_EQ(stats.files_failed, 0u);
  EXPECT_FALSE(fs::exists(local_root / "a.txt"));
  EXPECT_FALSE(fs::exists(local_root / "b.txt"));
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(local_root / copies[0]), "edited after the sync");
  // A record left behind would claim a synced file at a path that neither side holds any longer.
  EXPECT_FALSE(record("/docs/a.txt").has_value());
}

// The diff is written by hand because the paths in it cannot come from real files. They climb out
// with "..", pass through a local link, hold a "." part, or lie outside the remote folder, as
// /docs2 does although it starts with the same letters as /docs.
TEST_F(PullSafetyTest, UnsafeAndForeignRemotePathsAreRefused) {
  const fs::path outside = folder.path() / "outside";
  // A real file behind the link gives the scripted deletion of /docs/escape/victim.txt something
  // it would destroy if links were followed.
  fs::create_directories(outside);
  write_file(outside / "victim.txt", "not ours");
  fs::create_directory_symlink(outside, local_root / "escape");
  // Another link that the remote deletes; were it "escape", the diff would turn that link into
  // a folder (a change of kind), and its entries would no longer pass through a link.
  fs::create_directory_symlink(outside, local_root / "gone");
  write_remote("docs/fine.txt", "fine");
  std::string diff = R"({"root_hash": "scripted-root", "changes": {
    "files_added": [
      {"path": "/docs/../pwned.txt", "hash": "h", "size": 1, "chunk_hashes": []},
      {"path": "/docs/a/../../pwned.txt", "hash": "h", "size": 1, "chunk_hashes": []},
      {"path": "/docs/escape/pwned.txt", "hash": "h", "size": 1, "chunk_hashes": []},
      {"path": "/docs2/a.txt", "hash": "h", "size": 1, "chunk_hashes": []},
      {"path": "/other/b.txt", "hash": "h", "size": 1, "chunk_hashes": []},
      {"path": "/docs/fine.txt", "hash": "FINE", "size": 4, "chunk_hashes": []}],
    "files_modified": [],
    "files_deleted": [{"path": "/docs/escape/victim.txt"}, {"path": "/docs/../local/fine.txt"}],
    "symlinks_added": [{"path": "/docs/escape/link", "hash": "h", "target": "/etc"},
                       {"path": "/docs/./l", "hash": "h", "target": "x"}],
    "symlinks_modified": [],
    "symlinks_deleted": [{"path": "/docs/gone"}]}})";
  // The search is case-sensitive, so it finds the placeholder and not the earlier "fine.txt" in
  // the path.
  diff.replace(diff.find("FINE"), 4, blake3_hex("fine"));  // the one entry that is served
  server->queue_status(RouteMatch{"POST", "/sync/diff"}, 200, diff, "application/json");

  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_EQ(read_file(local_root / "fine.txt"), "fine");
  // Three refused files, two refused deletions, two refused links; foreign entries not counted.
  EXPECT_EQ(stats.files_failed, 7u);
  // The link named by the remote itself is handled; never synced, it is kept as a copy.
  EXPECT_EQ(stats.files_deleted, 1u);
  // Seven refusals and one notice, the latter for the link "gone" that is kept as a copy.
  EXPECT_EQ(stats.errors.size(), 8u);
  // symlink_status looks at the link itself, whereas a plain exists would follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_root / "gone")));
  EXPECT_EQ(fs::read_symlink(local_root / "escape"), outside);
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  // The copy is still a link to the same folder: it was moved aside as a link and not followed.
  EXPECT_EQ(fs::read_symlink(local_root / copies[0]), outside);
  EXPECT_EQ(read_file(outside / "victim.txt"), "not ours");
  // The folder still holds victim.txt and nothing else, so no entry was written through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(folder.path() / "pwned.txt"));
  EXPECT_FALSE(fs::exists(remote_root / "pwned.txt"));
  // Cutting "/docs" off "/docs2/a.txt" as mere text would leave "2/a.txt", and this folder would
  // show it.
  EXPECT_FALSE(fs::exists(local_root / "2"));
  EXPECT_FALSE(fs::exists(local_root / "other"));
  for (const auto& request : server->requests()) {
    if (request.method == "GET") {
      EXPECT_EQ(request.path, "/files/docs/fine.txt") << "only safe entries are downloaded";
    }
  }
  EXPECT_EQ(checkpoint_hash(), "scripted-root") << "refusals cannot be mended by a retry";
}

// The remote deletion and the missing folder come together on purpose. Reading the missing folder
// as an empty one would let the pass go on, drop the record and store a checkpoint for a folder
// that may only be unmounted.
TEST_F(PullSafetyTest, MissingLocalFolderFailsAndDeletesNothing) {
  write_remote("docs/a.txt", "a");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  const std::string first_root = *checkpoint_hash();
  fs::remove_all(local_root);
  fs::remove(remote_root / "docs" / "a.txt");
  // Clears the first pull's requests, so that the empty list at the end proves that the second
  // pull asked for nothing, not even a diff.
  server->clear_requests();

  auto result = pull();
  ASSERT_FALSE(result.has_value());
  // A refusal, as the push's: the folder must be made available; retrying alone will not do.
  EXPECT_EQ(result.error().kind(), ApiError::Kind::kConfiguration);
  EXPECT_THAT(result.error().text(), HasSubstr(local_root.string()));
  EXPECT_FALSE(fs::exists(local_root)) << "the folder is not recreated";
  // Record and checkpoint stay as they were, so the deletion is still to be listed once the folder
  // is back.
  EXPECT_TRUE(record("/docs/a.txt").has_value());
  EXPECT_EQ(checkpoint_hash(), first_root);
  EXPECT_TRUE(server->requests().empty());
}

// A remote file where a local folder is keeps both: the file comes down beside the folder as
// a conflict copy, and its record lets the push replace it on the server by the folder. A link
// there is still refused.
TEST_F(PullSafetyTest, AFileWhereAFolderIsComesDownBesideItAndALinkIsRefused) {
  // The inner folders show whether the outer ones were replaced: a new, empty folder of the same
  // name would lack them.
  fs::create_directories(local_root / "file-here" / "keep");
  fs::create_directories(local_root / "link-here" / "keep");
  write_remote("docs/file-here", "a file where a folder is");
  fs::create_symlink("x", remote_root / "docs" / "link-here");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 1u);
  EXPECT_EQ(stats.files_pulled, 1u);
  // ElementsAre also fixes the order: the notice for the file comes before the failure of the
  // link.
  EXPECT_THAT(
      stats.errors,
      ElementsAre(StartsWith((local_root / "file-here").string() +
                             " is a folder here and a file on the server; the file is kept "
                             "beside it as "),
                  StartsWith("failed to create symlink " + (local_root / "link-here").string())));
  EXPECT_TRUE(fs::is_directory(local_root / "file-here" / "keep"));
  EXPECT_TRUE(fs::is_directory(local_root / "link-here" / "keep"));
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0], StartsWith("file-here (local conflict "));
  EXPECT_EQ(read_file(local_root / copies[0]), "a file where a folder is");
  ASSERT_TRUE(record("/docs/file-here").has_value());
  // The record is stored under the remote path and not under the copy's name, with the digest of
  // the remote bytes.
  EXPECT_EQ(record("/docs/file-here")->content_hash, blake3_hex("a file where a folder is"));
  EXPECT_EQ(checkpoint_hash(), server->current_root_hash());
  EXPECT_TRUE(testing::leftover_temp_files(local_root).empty());
}

// A local file where the remote holds a folder keeps both the other way round: the file is
// kept as a conflict copy and the folder comes down.
TEST_F(PullSafetyTest, AFolderWhereAFileIsComesDownAndTheFileIsKeptAsACopy) {
  write_file(local_root / "k", "a local file named k");
  write_remote("docs/k/inner.txt", "inside the remote folder");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 0u);
  EXPECT_EQ(stats.files_pulled, 1u);
  EXPECT_THAT(stats.errors, ElementsAre(StartsWith((local_root / "k").string() +
                                                   " is a file here and a folder on the server")));
  // The folder can be made only once the file has left the name "k", so the move comes before the
  // download.
  EXPECT_EQ(read_file(local_root / "k" / "inner.txt"), "inside the remote folder");
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0], StartsWith("k (local conflict "));
  EXPECT_EQ(read_file(local_root / copies[0]), "a local file named k");
}

TEST_F(PullSafetyTest, LinkOverAnUnchangedFileReplacesIt) {
  write_remote("docs/x", "a file first");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  // The file has to go first, since create_symlink fails on a name that is taken.
  fs::remove(remote_root / "docs" / "x");
  fs::create_symlink("target", remote_root / "docs" / "x");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.symlinks_pulled, 1u);
  EXPECT_EQ(fs::read_symlink(local_root / "x"), "target");
  EXPECT_TRUE(conflict_copies(local_root).empty());
}

TEST_F(PullSafetyTest, CancelEndsATransferInFlightAndStoresNoCheckpoint) {
  write_remote("docs/a.txt", "old");
  write_remote("docs/b.txt", "old b");
  ASSERT_EQ(pull_ok().files_pulled, 2u);
  const std::string first_root = *checkpoint_hash();
  write_remote("docs/a.txt", std::string(128 * 1024, 'z'));
  write_remote("docs/b.txt", "new b");  // listed after a.txt
  // The body stops moving after a few bytes for longer than any test should wait.
  server->script_body(RouteMatch{"GET", "/files/docs/a.txt"},
                      BodyScript{.after_bytes = 1024,
                                 .kind = BodyScript::Kind::kStall,
                                 .stall = std::chrono::seconds(60)});
  // Of the three times, the test waits 20 s, the body stalls for 60 s and the pass tolerates 120
  // s. Neither the end of the stall nor the stall limit can therefore end the download in time,
  // which leaves the cancel.
  options.stall_limit = std::chrono::seconds(120);
  // Without this the GET requests of the first pull would satisfy the wait below, and the cancel
  // could come before the download has begun.
  server->clear_requests();

  auto running = std::async(std::launch::async, [&] { return pull(); });
  ASSERT_TRUE(server->wait_for_requests(
      1, std::chrono::seconds(10),
      [](const fake_remote::RecordedRequest& r) { return r.method == "GET"; }));
  cancel.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the stalled download did not end on cancel";
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "server error: pull cancelled");
  EXPECT_EQ(read_file(local_root / "a.txt"), "old");
  // Downloads run side by side, so b.txt may already have been fetched by now. Placing is a
  // separate step, and the cancel must stop it.
  EXPECT_EQ(read_file(local_root / "b.txt"), "old b") << "no entry after the cancel";
  EXPECT_EQ(checkpoint_hash(), first_root);
  EXPECT_TRUE(testing::leftover_temp_files(local_root).empty());
  server->clear_scripts();
}

// The flag is set before the pass begins. Whether a diff is still requested is left open: what
// counts is that no file is downloaded and no checkpoint is stored.
TEST_F(PullSafetyTest, CancelledBeforeStartSendsNoDownload) {
  write_remote("docs/a.txt", "a");
  cancel.cancel();
  auto result = pull();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "server error: pull cancelled");
  EXPECT_FALSE(fs::exists(local_root / "a.txt"));
  EXPECT_TRUE(server->requests_to("GET", "/files/docs/a.txt").empty());
  EXPECT_FALSE(checkpoint_hash().has_value());
}

}  // namespace
}  // namespace zelkon::sync
