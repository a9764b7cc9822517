// The pull pass against hostile remote trees: names of our own temporary files, long names,
// entries that change kind, false conflicts after a push, and oversized downloads.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/conflict_copy.h"
#include "sync/file_blake3.h"
#include "sync/local_walk.h"
#include "sync/pull_pass.h"
#include "sync/pull_pass_test_util.h"
#include "sync/push_pass.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;
using fake_remote::RouteMatch;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

using PullFaultsTest = testing::PullPassFixture;

// The pull, the clean-up and the push run in turn over the same tree, so a look-alike wrongly
// taken for a temporary at one of these steps shows up as a missing file or as a deletion on the
// remote.
TEST_F(PullFaultsTest, NamesThatLookLikeTemporariesAreUserFilesButAMarkedOneIsRefused) {
  // Only a name carrying this client's mark is a temporary; look-alikes are ordinary files.
  const std::string marked = new_download_temp_name();
  // The look-alike differs from the marked name in its last character, whatever that is.
  const std::string look_alike =
      marked.substr(0, marked.size() - 1) + (marked.back() == '0' ? "1" : "0");
  // Three degrees of likeness: a known prefix with an ordinary name, the same prefix with sixteen
  // hex digits, and a real marked name with its last character changed.
  const std::vector<std::string> users{".zelkon-pull-mine.txt", ".zelkon-pull-0123456789abcdef",
                                       look_alike};
  for (const auto& name : users) write_remote("docs/" + name, "a user's file");
  write_remote("docs/" + marked, "looks like a download in progress");
  PullStats stats = pull_ok();
  for (const auto& name : users) EXPECT_EQ(read_file(local_root / name), "a user's file") << name;
  EXPECT_FALSE(fs::exists(local_root / marked));
  // One warning in all: the marked name is refused, and none of the three look-alikes causes a
  // complaint.
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_THAT(stats.errors[0], HasSubstr("/docs/" + marked));
  EXPECT_THAT(stats.errors[0], HasSubstr("reserved"));

  // The start-up clean-up and the walk leave the user's files alone, so the push keeps them.
  EXPECT_EQ(remove_stale_download_temps(local_root,
                                        std::chrono::system_clock::now() + std::chrono::hours(1)),
            0u);
  // Without deletions carried to the remote, the zero below would hold even if the walk had
  // overlooked the look-alikes. The marked file is on the remote and absent here, so the zero also
  // shows that a refused entry is not taken for a local deletion.
  relationship.delete_propagation.local_to_remote = true;
  PushStats pushed = push_ok();
  EXPECT_EQ(pushed.files_deleted, 0u);
  for (const auto& name : users)
    EXPECT_EQ(read_file(remote_root / "docs" / name), "a user's file") << name;
}

TEST_F(PullFaultsTest, AConflictOnALongNameKeepsBothVersionsUnderANameThatFits) {
  // 240 bytes of two-byte characters: the copy's tag would push it past 255.
  std::string name;
  while (name.size() < 236) name += "\xc3\xa9";
  // The loop stops at exactly 236 bytes, 118 characters, so the extension makes 240. The name
  // itself is legal, but leaves just 15 bytes for a conflict tag.
  name += ".txt";
  write_remote("docs/" + name, "version 1");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  write_file(local_root / name, "local edit");
  age(local_root / name);
  // Now both sides differ from version 1, the last synced content, and that makes it a conflict.
  // With the local edit missing, version 2 would replace the file and leave no copy.
  write_remote("docs/" + name, "version 2");

  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 0u) << (stats.errors.empty() ? "" : stats.errors[0]);
  EXPECT_EQ(read_file(local_root / name), "version 2");
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_LE(copies[0].size(), 255u);
  // The room for the tag has to come out of the stem: the closing parenthesis of the tag and the
  // extension both survive the shortening.
  EXPECT_TRUE(copies[0].ends_with(").txt"));
  // A cut at an arbitrary byte could leave a lone 0xc3 at the end of the stem. Replacing invalid
  // UTF-8 would then alter the name, so an unchanged name means the cut fell between characters.
  EXPECT_EQ(state::replace_invalid_utf8(copies[0]), copies[0]) << "cut inside a character";
  EXPECT_EQ(read_file(local_root / copies[0]), "local edit");
}

TEST_F(PullFaultsTest, ALocalVersionThatCannotBeKeptIsNeitherReplacedNorPushed) {
  write_remote("docs/a.txt", "version 1");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  write_file(local_root / "a.txt", "local edit");
  age(local_root / "a.txt");
  write_remote("docs/a.txt", "version 2");
  // Every conflict name of the coming twenty seconds is taken, so the local version cannot be
  // kept, however long a busy machine takes to reach the pull's conflict.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // This takes 21 seconds times 100 attempts, 2,100 names. Empty directories are enough, since a
  // name is taken whatever holds it. The case relies on the pull giving up after at most 100
  // attempts for its second; a higher limit there needs a higher one here.
  for (std::int64_t second = 0; second <= 20; ++second) {
    for (int attempt = 1; attempt <= 100; ++attempt)
      fs::create_directory(local_root / conflict_copy_name("a.txt", now + second * 1000, attempt));
  }

  PullStats pulled = pull_ok();
  EXPECT_EQ(pulled.files_failed, 1u);
  EXPECT_EQ(read_file(local_root / "a.txt"), "local edit");
  PushStats pushed = push_ok();
  // The local edit differs from the last synced version and would normally be sent, overwriting a
  // version 2 that this side never took in. The push has to hold it back until the conflict is
  // settled, and the directories made above add nothing to the count.
  EXPECT_EQ(pushed.files_pushed, 0u);
  EXPECT_EQ(read_file(remote_root / "docs" / "a.txt"), "version 2") << "the remote edit is lost";
}

// The push must leave enough behind for the next pull to know that "first" came from here.
// Otherwise the listed entry and the edited file would look like two independent changes.
TEST_F(PullFaultsTest, AnEditMadeAfterOurOwnPushIsNotTakenForAConflict) {
  write_file(local_root / "a.txt", "first");
  ASSERT_EQ(push_ok().files_pushed, 1u);
  write_file(local_root / "a.txt", "edited while the client was stopped");
  age(local_root / "a.txt");

  PullStats stats = pull_ok();  // lists a.txt as added: the remote still holds "first"
  // Nothing is fetched because the remote still has the content that was pushed: the local side
  // alone has moved, so there is no second version to keep.
  EXPECT_EQ(stats.files_pulled, 0u);
  EXPECT_TRUE(conflict_copies(local_root).empty());
  EXPECT_EQ(read_file(local_root / "a.txt"), "edited while the client was stopped");
  // This also checks that the pull did not note the edited content as synced; had it done so, the
  // push would find no change and send nothing.
  EXPECT_EQ(push_ok().files_pushed, 1u);
  EXPECT_EQ(read_file(remote_root / "docs" / "a.txt"), "edited while the client was stopped");
}

TEST_F(PullFaultsTest, EntriesThatChangeKindOnTheRemoteAreSynced) {
  write_remote("docs/a", "a file first");
  write_remote("docs/b/inside.txt", "a folder first");
  ASSERT_EQ(pull_ok().files_pulled, 2u);

  // The next diff both removes /docs/a and adds /docs/a/now.txt, so the old file has to be out of
  // the way before a folder can take its name. For /docs/b it is the reverse: the folder must go
  // before the file can be placed.
  fs::remove(remote_root / "docs" / "a");
  write_remote("docs/a/now.txt", "a is a folder now");
  fs::remove_all(remote_root / "docs" / "b");
  write_remote("docs/b", "b is a file now");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 0u) << (stats.errors.empty() ? "" : stats.errors[0]);
  EXPECT_EQ(read_file(local_root / "a" / "now.txt"), "a is a folder now");
  EXPECT_EQ(read_file(local_root / "b"), "b is a file now");
  EXPECT_EQ(checkpoint_hash(), server->current_root_hash());
  // The records must follow the change of kind. One left for /docs/b/inside.txt would describe a
  // file that neither side has any more.
  EXPECT_FALSE(record("/docs/a").has_value());
  EXPECT_FALSE(record("/docs/b/inside.txt").has_value());
}

TEST_F(PullFaultsTest, LinksThatChangeKindOnTheRemoteAreSynced) {
  const fs::path remote = remote_root / "docs";
  // The link targets in this test do not exist. The pull has to recreate each link from its text,
  // and a check that follows links would report such a name as free although the link occupies it.
  fs::create_symlink("target", remote / "link-to-folder");
  write_remote("docs/folder-to-link/inside.txt", "a folder first");
  fs::create_symlink("x", remote / "link-to-file");
  write_remote("docs/file-to-link", "a file first");
  PullStats first = pull_ok();
  ASSERT_EQ(first.files_pulled, 2u);
  ASSERT_EQ(first.symlinks_pulled, 2u);

  fs::remove(remote / "link-to-folder");
  write_remote("docs/link-to-folder/now.txt", "a folder now");
  fs::remove_all(remote / "folder-to-link");
  fs::create_symlink("elsewhere", remote / "folder-to-link");
  fs::remove(remote / "link-to-file");
  write_remote("docs/link-to-file", "a file now");
  fs::remove(remote / "file-to-link");
  fs::create_symlink("there", remote / "file-to-link");
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 0u) << (stats.errors.empty() ? "" : stats.errors[0]);
  EXPECT_EQ(read_file(local_root / "link-to-folder" / "now.txt"), "a folder now");
  EXPECT_EQ(fs::read_symlink(local_root / "folder-to-link"), "elsewhere");
  EXPECT_EQ(read_file(local_root / "link-to-file"), "a file now");
  EXPECT_EQ(fs::read_symlink(local_root / "file-to-link"), "there");
  EXPECT_EQ(checkpoint_hash(), server->current_root_hash());
  // The name was a link in the first pass, so its record has to be replaced by one with the digest
  // of the file's bytes.
  EXPECT_EQ(record("/docs/link-to-file")->content_hash,
            testing::b3sum(local_root / "link-to-file"));
  EXPECT_FALSE(record("/docs/folder-to-link/inside.txt").has_value());
  // Nothing was edited locally between the two passes, so a change of kind alone must not count as
  // a conflict.
  EXPECT_TRUE(conflict_copies(local_root).empty());
}

TEST_F(PullFaultsTest, AFolderWithUnsyncedContentThatBecameAFileIsKeptAsACopy) {
  write_remote("docs/b/inside.txt", "synced");
  ASSERT_EQ(pull_ok().files_pulled, 1u);
  // This file was never synced, so the local folder holds its sole copy, and clearing the folder
  // away for the incoming file would lose it.
  write_file(local_root / "b" / "mine.txt", "never synced");
  fs::remove_all(remote_root / "docs" / "b");
  write_remote("docs/b", "b is a file now");

  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 0u) << (stats.errors.empty() ? "" : stats.errors[0]);
  EXPECT_EQ(read_file(local_root / "b"), "b is a file now");
  auto copies = conflict_copies(local_root);
  ASSERT_EQ(copies.size(), 1u);
  // The copy is a folder with mine.txt inside under its own name, not a renamed copy of the single
  // file.
  EXPECT_EQ(read_file(local_root / copies[0] / "mine.txt"), "never synced");
}

TEST_F(PullFaultsTest, ANameTooLongForTheLocalDiskDoesNotHoldTheCheckpoint) {
  write_remote("docs/fine.txt", "fine");
  // The answer is scripted because the fake remote's own tree is on a disk too and could not hold
  // a 300-byte name. Digests and sizes match the bodies, "x" with 1 byte and "fine" with 4, so the
  // name is the one thing that can fail. It is listed first, with a good entry after it.
  const std::string diff = fmt::format(
      R"({{"root_hash": "scripted-root", "changes": {{
    "files_added": [{{"path": "/docs/{}", "hash": "{}", "size": 1, "chunk_hashes": []}},
                    {{"path": "/docs/fine.txt", "hash": "{}", "size": 4, "chunk_hashes": []}}],
    "files_modified": [], "files_deleted": [], "symlinks_added": [], "symlinks_modified": [],
    "symlinks_deleted": []}}}})",
      std::string(300, 'n'), blake3_hex("x"), blake3_hex("fine"));
  server->queue_status(RouteMatch{"POST", "/sync/diff"}, 200, diff, "application/json");
  // The server may hold names that the local disk cannot.
  server->queue_status(RouteMatch{"GET", "/files/docs/" + std::string(300, 'n')}, 200, "x");

  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 1u);
  EXPECT_EQ(stats.files_pulled, 1u);
  // The checkpoint takes the root hash from the scripted answer, although one entry of that answer
  // failed.
  EXPECT_EQ(checkpoint_hash(), "scripted-root");
}

TEST_F(PullFaultsTest, ADownloadLongerThanAnnouncedIsCutAndRetried) {
  write_remote("docs/a.txt", std::string(64 * 1024, 'x'));
  // The entry announces 10 bytes while the server sends 65,536.
  const std::string diff = R"({"root_hash": "scripted-root", "changes": {
    "files_added": [{"path": "/docs/a.txt", "hash": "h", "size": 10, "chunk_hashes": []}],
    "files_modified": [], "files_deleted": [], "symlinks_added": [], "symlinks_modified": [],
    "symlinks_deleted": []}})";
  server->queue_status(RouteMatch{"POST", "/sync/diff"}, 200, diff, "application/json");

  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 1u);
  ASSERT_EQ(stats.errors.size(), 1u);
  // The digest "h" could not match the body either, so the text is checked to show that the size
  // ended the download.
  EXPECT_THAT(stats.errors[0], HasSubstr("more than the 10 bytes it announced"));
  EXPECT_FALSE(fs::exists(local_root / "a.txt"));
  EXPECT_TRUE(testing::leftover_temp_files(local_root).empty());
  EXPECT_EQ(checkpoint_hash(), "scripted-root") << "the rest of the diff was applied";
  auto waiting = state::get_pull_retries(*store, relationship.id);
  ASSERT_TRUE(waiting.has_value());
  ASSERT_EQ(waiting->entries.size(), 1u) << "a later pass tries the entry again";
  EXPECT_EQ(waiting->entries[0].path, "/docs/a.txt");
}

TEST_F(PullFaultsTest, AnOversizedDiffAnswerFailsThePassWithAClearError) {
  write_remote("docs/a.txt", "a");
  // 64 KiB is the 65536 named in the error below. The root hash alone is 131,072 bytes, twice the
  // limit.
  options.max_diff_bytes = 64 * 1024;
  server->queue_status(RouteMatch{"POST", "/sync/diff"}, 200,
                       R"({"root_hash": ")" + std::string(128 * 1024, 'h') + "\"}",
                       "application/json");
  auto failed = pull();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), HasSubstr("sync/diff request failed"));
  EXPECT_THAT(failed.error().text(), HasSubstr("larger than 65536 bytes"));
  EXPECT_FALSE(fs::exists(local_root / "a.txt"));
  // The scripted answer served one request, so this pass gets the real diff under the same limit.
  // The failed pass stored no checkpoint, and a.txt is therefore still listed as new.
  EXPECT_EQ(pull_ok().files_pulled, 1u) << "a sane answer afterwards is used";
}

TEST_F(PullFaultsTest, ADownloadThatDripsIsEndedAndRetried) {
  write_remote("docs/a.txt", std::string(64 * 1024, 'x'));
  // Each pause stays under the stall limit, so only the rate over the window can end it.
  options.stall_limit = std::chrono::milliseconds(5'000);
  options.low_speed = {4096, std::chrono::seconds(1)};
  // Ten bytes and then a pause of three seconds: far below 4,096 bytes a second over the
  // one-second window, yet within the five-second stall limit.
  server->script_body(RouteMatch{"GET", "/files/docs/a.txt"},
                      fake_remote::BodyScript{.after_bytes = 10,
                                              .kind = fake_remote::BodyScript::Kind::kStall,
                                              .stall = std::chrono::milliseconds(3'000)});
  PullStats stats = pull_ok();
  EXPECT_EQ(stats.files_failed, 1u);
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_THAT(stats.errors[0], HasSubstr("stream error downloading /docs/a.txt"));
  EXPECT_FALSE(fs::exists(local_root / "a.txt"));
  // The diff was a real one here, so the checkpoint is compared with the server's own root hash
  // and not with a scripted value.
  EXPECT_EQ(checkpoint_hash(), server->current_root_hash()) << "the rest of the diff was applied";
  auto waiting = state::get_pull_retries(*store, relationship.id);
  ASSERT_TRUE(waiting.has_value());
  ASSERT_EQ(waiting->entries.size(), 1u) << "a later pass tries the entry again";
  EXPECT_EQ(waiting->entries[0].path, "/docs/a.txt");
}

}  // namespace
}  // namespace zelkon::sync
