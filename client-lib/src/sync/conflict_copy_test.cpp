// Conflict copies: their names, when local content counts as unsynced, and the rename aside.
#include "sync/conflict_copy.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync/file_time.h"

namespace zelkon::sync {
namespace {

namespace fs = std::filesystem;

// 2026-03-04 05:06:07.890 UTC.
constexpr std::int64_t kStamp = 1772600767890;

TEST(ConflictCopyName, KeepsTheExtensionAfterTheStamp) {
  struct Case {
    std::string name;
    int attempt;
    std::string expected;
  };
  // Only the last dot splits the name, so "archive.tar.gz" keeps ".tar" in front of the stamp. In
  // "notes." the extension is the dot alone, which ends up behind the closing bracket.
  for (const Case& c : {
           Case{"report.txt", 1, "report (local conflict 2026-03-04 050607).txt"},
           Case{"archive.tar.gz", 1, "archive.tar (local conflict 2026-03-04 050607).gz"},
           Case{"Makefile", 1, "Makefile (local conflict 2026-03-04 050607)"},
           Case{".profile", 1, ".profile (local conflict 2026-03-04 050607)"},
           Case{"notes.", 1, "notes (local conflict 2026-03-04 050607)."},
           Case{"report.txt", 3, "report (local conflict 2026-03-04 050607 3).txt"},
       }) {
    EXPECT_EQ(conflict_copy_name(c.name, kStamp, c.attempt), c.expected) << c.name;
  }
  // The epoch itself is a valid time and gives a full stamp with leading zeros. Leaving out the
  // attempt means the first one, which adds no number.
  EXPECT_EQ(conflict_copy_name("a.md", 0), "a (local conflict 1970-01-01 000000).md");
}

class ConflictCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder. The
    // folder is removed first in case an earlier process with the same id left one behind.
    root = fs::temp_directory_path() / fmt::format("zelkon-s2-conflict-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const std::string& name, std::string_view bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // can be read at once. An existing file is truncated.
    std::ofstream(root / name, std::ios::binary) << bytes;
  }
  // The record a sync would have left for the file as it is now.
  model::FileSyncMeta record_now(const std::string& name, std::string hash) {
    // The file must exist before this is called. Size and time are read from it, but the hash is
    // the caller's word, which lets a test build a record that matches the file in everything
    // except its content.
    auto dir = open_entry_dir(root, name, false);
    auto stat = stat_entry(*dir);
    return model::FileSyncMeta{"/" + name,
                               std::move(hash),
                               stat->size,
                               mtime_ms_from(stat->mtime_seconds, stat->mtime_nanoseconds),
                               model::FileSyncStatus::kSynced,
                               0};
  }
  bool unsynced(const std::string& name, const std::optional<model::FileSyncMeta>& record,
                std::optional<std::string_view> incoming = std::nullopt) {
    auto dir = open_entry_dir(root, name, false);
    EXPECT_TRUE(dir.has_value());
    auto stat = stat_entry(*dir);
    EXPECT_TRUE(stat.has_value());
    // A failed check is reported and then counts as false, so a test expecting false still fails
    // through the line below. The ASSERT macros cannot be used here because they need a function
    // returning void.
    auto verdict = holds_unsynced_content(*dir, *stat, record, incoming);
    EXPECT_TRUE(verdict.has_value()) << verdict.error().message();
    return verdict.value_or(false);
  }

  fs::path root;
};

// b3sum of "one" and of "two".
const std::string kOne = "d33fb48ab5adff269ae172b29a6913ff04f6f266207a7a8e976f2ecd571d4492";
const std::string kTwo = "dc770fff53f50835f8cc957e01c0d5731d3c2ed544c375493a28c09be5e09763";

TEST_F(ConflictCopyTest, RegularFileVerdicts) {
  write("a.txt", "one");
  const auto synced = record_now("a.txt", kOne);
  EXPECT_FALSE(unsynced("a.txt", synced)) << "size and time as recorded";
  EXPECT_TRUE(unsynced("a.txt", std::nullopt)) << "never synced, not the incoming content";
  EXPECT_FALSE(unsynced("a.txt", std::nullopt, kOne)) << "already holds the incoming content";

  auto touched = synced;
  touched.modified_at -= 5000;
  EXPECT_FALSE(unsynced("a.txt", touched)) << "time differs, content as recorded";

  // "two" is as long as "one", so the size still agrees with the record and only the content can
  // show the edit.
  write("a.txt", "two");
  auto edited = synced;
  edited.modified_at -= 5000;
  EXPECT_TRUE(unsynced("a.txt", edited)) << "edited after the sync";
  EXPECT_FALSE(unsynced("a.txt", edited, kTwo)) << "edited to what the remote now holds";

  // Same size, and the time put back as recorded (cp -p, rsync -t, touch -r): the bytes decide.
  const auto disguised = record_now("a.txt", kOne);
  EXPECT_TRUE(unsynced("a.txt", disguised)) << "edited, size and time kept";
}

TEST_F(ConflictCopyTest, ARecordOfARefusedUploadVouchesForNothing) {
  write("a.txt", "one");
  auto refused = record_now("a.txt", kOne);
  refused.sync_status = model::FileSyncStatus::kError;
  // The hash equals the recorded one, and with the status kSynced the answer would be false. The
  // status alone turns it round.
  EXPECT_TRUE(unsynced("a.txt", refused)) << "the remote never got this content";
  EXPECT_FALSE(unsynced("a.txt", refused, kOne)) << "unless it is what arrives now";

  fs::create_symlink("x", root / "l");
  // Any status other than kSynced is ignored, not just kError. A link makes this visible, since a
  // synced record would settle it without a look at the target.
  model::FileSyncMeta pending{"/l", "h", 0, 0, model::FileSyncStatus::kPendingPush, 0};
  EXPECT_TRUE(unsynced("l", pending));
}

TEST_F(ConflictCopyTest, LinksCountAsSyncedOnlyWithARecord) {
  fs::create_symlink("elsewhere", root / "l");
  fs::create_directories(root / "d");
  // The hash is never compared for a link, so any text will do: a synced record is enough by
  // itself.
  model::FileSyncMeta link_record{"/l", "server-hash", 0, 0, model::FileSyncStatus::kSynced, 0};
  EXPECT_FALSE(unsynced("l", link_record));
  EXPECT_TRUE(unsynced("l", std::nullopt));
  // A link the push sent (pushed links get no record) coming back unchanged.
  EXPECT_FALSE(unsynced("l", std::nullopt, "elsewhere"));
  EXPECT_TRUE(unsynced("l", std::nullopt, "somewhere else"));
  EXPECT_FALSE(unsynced("d", std::nullopt)) << "directories are never replaced";
  EXPECT_FALSE(unsynced("missing", std::nullopt));
}

TEST_F(ConflictCopyTest, MoveAsideNeverReplacesAnExistingCopy) {
  write("a.txt", "first");
  // Opened once and used for all three moves. It stands for the folder and the name, not for one
  // particular file, so it stays usable after "a.txt" is renamed and written anew.
  auto dir = open_entry_dir(root, "a.txt", false);
  ASSERT_TRUE(dir.has_value());
  auto first = move_aside_as_conflict(*dir, kStamp);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, "a (local conflict 2026-03-04 050607).txt");

  write("a.txt", "second");
  // The same time gives the same first name, which is now taken. The rename fails with EEXIST and
  // the second attempt adds " 2" to the stamp.
  auto second = move_aside_as_conflict(*dir, kStamp);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "a (local conflict 2026-03-04 050607 2).txt");

  auto read = [&](const std::string& name) {
    std::ifstream in(root / name);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  };
  EXPECT_EQ(read(*first), "first");
  EXPECT_EQ(read(*second), "second");
  EXPECT_FALSE(fs::exists(root / "a.txt"));

  // Nothing is left at "a.txt", so the rename fails with ENOENT. Only EEXIST leads to another
  // attempt; other errors are returned at once.
  auto gone = move_aside_as_conflict(*dir, kStamp);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zelkon::sync
