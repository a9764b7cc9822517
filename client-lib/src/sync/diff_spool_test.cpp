// Tests of the diff spool: answers of every size read back whole, small ones without a file.
#include "sync/diff_spool.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/json.h"
#include "sync/sync_test_util.h"

namespace zelkon::sync {
namespace {

// An answer listing `files` added files, whose text is about 100 bytes a file.
std::string answer_listing(std::size_t files) {
  std::string added;
  for (std::size_t i = 0; i < files; ++i) {
    if (i != 0) added += ",";
    added += fmt::format(
        R"({{"path":"/docs/file-{:06}.txt","hash":"h{}","size":{},"chunk_hashes":[]}})", i, i, i);
  }
  return fmt::format(
      R"({{"changes":{{"files_added":[{}],"files_modified":[],"files_deleted":[{{"path":"/docs/gone"}}],)"
      R"("symlinks_added":[],"symlinks_modified":[],"symlinks_deleted":[]}},"root_hash":"root-{}"}})",
      added, files);
}

struct SpoolRead {
  std::vector<std::string> paths;
  std::string root_hash;
};

std::expected<SpoolRead, ApiError> read_spool(const DiffSpool& spool) {
  SpoolRead out;
  auto root = spool.read([&](DiffList, DiffEntry&& entry) {
    std::visit([&](const auto& e) { out.paths.push_back(e.path); }, entry);
    return true;
  });
  if (!root) return std::unexpected(root.error());
  out.root_hash = *root;
  return out;
}

// TMPDIR pointed elsewhere for the life of the value.
class TemporaryFolderVariable {
 public:
  explicit TemporaryFolderVariable(const std::string& value) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TemporaryFolderVariable() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(DiffSpoolTest, AnswersOfEverySizeReadBackWholeAsOftenAsAsked) {
  const std::string small = answer_listing(2);
  std::string at_limit = answer_listing(0);
  // Padded with white space to exactly the most kept in memory.
  at_limit.insert(1, kDiffHeldInMemory - at_limit.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
    std::size_t piece;  // appended in pieces of this size
    std::size_t files;
  };
  const Case cases[] = {
      {"a quiet pass's answer", small, 64, 2},
      {"exactly as much as memory keeps", at_limit, 1000, 0},
      {"just past it, the last piece overflowing", answer_listing(700), 16 * 1024, 700},
      {"many times past it, in large pieces", answer_listing(5000), 256 * 1024, 5000},
  };
  for (const auto& c : cases) {
    auto spool = DiffSpool::create(::testing::TempDir());
    ASSERT_TRUE(spool.has_value()) << c.name;
    for (std::size_t at = 0; at < c.text.size(); at += c.piece)
      ASSERT_TRUE(spool->append(std::string_view(c.text).substr(at, c.piece)).has_value())
          << c.name;
    EXPECT_EQ(spool->size(), c.text.size()) << c.name;
    for (int pass = 0; pass < 2; ++pass) {
      auto read = read_spool(*spool);
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().text();
      EXPECT_EQ(read->root_hash, fmt::format("root-{}", c.files)) << c.name;
      ASSERT_EQ(read->paths.size(), c.files + 1) << c.name;
      if (c.files > 0) {
        EXPECT_EQ(read->paths[c.files - 1], fmt::format("/docs/file-{:06}.txt", c.files - 1));
      }
      EXPECT_EQ(read->paths.back(), "/docs/gone") << c.name;
    }
  }
}

TEST(DiffSpoolTest, AnAnswerThatFitsInMemoryNeedsNoFile) {
  // Neither the folder given nor the temporary folder can take a file.
  TemporaryFolderVariable nowhere("/nonexistent-zelkon-folder");
  auto spool = DiffSpool::create("/nonexistent-zelkon-folder/state");
  ASSERT_TRUE(spool.has_value()) << spool.error().message();
  const std::string text = answer_listing(3);
  ASSERT_TRUE(spool->append(text).has_value());
  auto read = read_spool(*spool);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->paths.size(), 4u);
  // One that outgrows memory is refused with the file system's reason.
  auto outgrown = spool->append(std::string(kDiffHeldInMemory, ' '));
  ASSERT_FALSE(outgrown.has_value());
  EXPECT_EQ(outgrown.error(), std::errc::no_such_file_or_directory);
}

TEST(DiffSpoolTest, AMalformedAnswerFailsItsReadInMemoryAsInAFile) {
  for (std::size_t padding : {std::size_t{0}, kDiffHeldInMemory}) {
    auto spool = DiffSpool::create(::testing::TempDir());
    ASSERT_TRUE(spool.has_value());
    std::string text = R"({"changes":{"files_added":[{"path":)";
    text.append(padding, ' ');
    text += "]}}";
    ASSERT_TRUE(spool->append(text).has_value());
    auto read = read_spool(*spool);
    ASSERT_FALSE(read.has_value()) << padding;
    EXPECT_TRUE(read.error().text().find("failed to parse sync/diff response") != std::string::npos)
        << read.error().text();
  }
}

constexpr std::string_view kSpooledAnswer =
    R"({"root_hash":"r1","changes":{"files_added":[{"path":"/a","hash":"h","size":1,)"
    R"("chunk_hashes":["h"]}],"files_modified":[],"files_deleted":[{"path":"/gone"}],)"
    R"("symlinks_added":[],"symlinks_modified":[],"symlinks_deleted":[]}})";

// A pass reads a list again only when it may hold entries: which lists are empty is known once
// a read of every list has gone through the whole answer, and only then.
TEST(DiffSpool, AReadOfEveryListTellsWhichListsAreEmpty) {
  testing::TempFolder folder("diff-spool");
  auto spool = DiffSpool::create(folder.path().string());
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->append(kSpooledAnswer));
  const auto all_may_hold = [&] {
    for (std::size_t i = 0; i < kDiffLists; ++i)
      if (!spool->may_hold(static_cast<DiffList>(i))) return false;
    return true;
  };
  EXPECT_TRUE(all_may_hold()) << "nothing is known before a read";
  EXPECT_FALSE(spool->counted_root_hash());

  // A read of some lists, or one its visitor stopped, says nothing of the others.
  ASSERT_TRUE(spool->read([](DiffList, DiffEntry&&) { return true; },
                          1u << static_cast<unsigned>(DiffList::kFilesAdded)));
  EXPECT_TRUE(all_may_hold());
  (void)spool->read([](DiffList, DiffEntry&&) { return false; });
  EXPECT_TRUE(all_may_hold());

  auto root = spool->read([](DiffList, DiffEntry&&) { return true; });
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "r1");
  EXPECT_EQ(spool->counted_root_hash(), std::optional<std::string>("r1"));
  struct Case {
    DiffList list;
    bool may_hold;
  };
  for (const auto& c : {Case{DiffList::kFilesAdded, true}, Case{DiffList::kFilesModified, false},
                        Case{DiffList::kFilesDeleted, true}, Case{DiffList::kSymlinksAdded, false},
                        Case{DiffList::kSymlinksModified, false},
                        Case{DiffList::kSymlinksDeleted, false}}) {
    EXPECT_EQ(spool->may_hold(c.list), c.may_hold) << diff_list_name(c.list);
  }
}

}  // namespace
}  // namespace zelkon::sync
