#include "sync/diff_spool.h"

#include <string>

#include <gtest/gtest.h>

#include "sync/sync_test_util.h"

namespace zelkon::sync {
namespace {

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
