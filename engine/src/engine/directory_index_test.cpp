// Directory index maintenance: ancestors up to HEAD, flat and B-tree forms, depth, system dirs.
#include "engine/directory_index.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/btree.h"
#include "engine/directory_test_util.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/store_file.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::file_child;
using testing::names_of;
using testing::TreeTest;

// Checks how directory indexes follow changes to their children, on a fresh database whose root
// directory already exists. Tests either store a real file or hand a child record straight to
// update_ancestors, then read the result at two levels: index_of gives the raw stored bytes and
// children gives the decoded listing. A change below a directory rewrites its entry in the parent,
// and so on up to the root, whose content hash is HEAD. Comparing HEAD before and after therefore
// shows whether a change reached the root.
class DirectoryIndexTest : public TreeTest {
 protected:
  // The path doubles as the content, so "/d/two" is stored as 6 bytes. The fatal assertion only
  // leaves this helper; the calling test runs on.
  void store(std::string_view path) {
    auto r = store_file(engine(), RequestContext::system(), path, bytes_of(path), std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Empty bytes stand for both a missing entry and an empty directory; the non-fatal expectation
  // is what marks the missing one as a failure.
  Bytes index_of(std::string_view dir) {
    auto e = resolve_child_entry(engine(), *dir_key(1, dir));
    EXPECT_TRUE(e && *e);
    return e && *e ? (*e)->value : Bytes{};
  }
  Bytes head() { return *engine().head_hash(); }
  std::vector<ChildEntry> children(std::string_view dir) {
    auto l = list_directory(engine(), dir);
    EXPECT_TRUE(l) << l.error().display();
    return l ? *l : std::vector<ChildEntry>{};
  }
};

TEST_F(DirectoryIndexTest, FirstFileMakesAOneRecordRootAndMovesHead) {
  store("/f");
  Bytes root = index_of("/");
  auto records = decode_child_entries(root, 32, 0);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].name, "f");
  EXPECT_EQ(head(), *dir_content_hash(1, root));
}

TEST_F(DirectoryIndexTest, NewAncestorsAreCountedAndSized) {
  // The counter is compared as a difference because SetUp has already created the root. Storing
  // /a/b/f then adds two directories, /a and /a/b.
  const auto dirs_before = engine().counters()->directories.load();
  store("/a/b/f");
  EXPECT_EQ(engine().counters()->directories.load() - dirs_before, 2u);
  auto root = children("/");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].name, "a");
  EXPECT_EQ(root[0].entry_type, kChildDirectory);
  // A directory's size in its parent is the byte length of its own index, not the sum of the files
  // below it.
  EXPECT_EQ(root[0].total_size, index_of("/a").size());
  EXPECT_EQ(root[0].hash, *dir_content_hash(1, index_of("/a")));
  EXPECT_EQ(root[0].content_type, std::nullopt);
}

TEST_F(DirectoryIndexTest, EightyTwoByteIndexForOneBareFile) {
  ChildEntry a = file_child("a.txt");
  a.content_type.reset();
  // Only the index is updated here; no file content is stored, as the size depends on the child
  // record alone.
  ASSERT_TRUE(update_ancestors(engine(), "/d/a.txt", a));
  EXPECT_EQ(index_of("/d").size(), 82u);
  EXPECT_EQ(children("/")[0].total_size, 82u);
}

TEST_F(DirectoryIndexTest, SameNameIsReplacedInPlace) {
  for (auto p : {"/d/one", "/d/two", "/d/three"}) store(p);
  const auto created_before = children("/")[0].created_at;
  // The pause lets the clock move on, so that the strict comparison of creation times below can
  // hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto r = store_file(engine(), RequestContext::system(), "/d/two", bytes_of("longer content"),
                      std::nullopt);
  ASSERT_TRUE(r);
  auto listed = children("/d");
  // A flat index keeps insertion order: sorting would put "three" before "two", and a removal with
  // a new append would put "two" last.
  EXPECT_EQ(names_of(listed), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(listed[1].total_size, 14u);
  // A directory's entry is rebuilt with new times by every change below it.
  EXPECT_GT(children("/")[0].created_at, created_before);
}

TEST_F(DirectoryIndexTest, FlatBecomesBTreeAtTheLimitAndEmptyFlatWhenCleared) {
  // Fills /big with n000 to n254, the most names that a flat index takes.
  for (std::size_t i = 0; i < kFlatIndexLimit; ++i) {
    ASSERT_TRUE(update_ancestors(engine(), fmt::format("/big/n{:03}", i),
                                 file_child(fmt::format("n{:03}", i))));
  }
  // Replacing a record at 255 keeps the index flat.
  ASSERT_TRUE(update_ancestors(engine(), "/big/n007", file_child("n007", 0x77)));
  Bytes flat = index_of("/big");
  // The first byte tells the two forms apart: 1 marks a B-tree node, while these flat records
  // start with 2 or more.
  ASSERT_GE(flat[0], 2);
  EXPECT_EQ(decode_child_entries(flat, 32, 0)->size(), 255u);
  // One more name: leaves below capacity under one internal root, listed in name order.
  ASSERT_TRUE(update_ancestors(engine(), "/big/a-first", file_child("a-first")));
  Bytes tree = index_of("/big");
  ASSERT_EQ(tree[0], 1);
  auto top = BTreeNode::decode(tree, 32, 0);
  std::size_t in_leaves = 0;
  // The root node holds the hashes of its children, so each leaf is fetched as an entry of its
  // own.
  for (const Bytes& child : top->children) {
    auto leaf = BTreeNode::decode((*engine().get_entry(child))->value, 32, 0);
    ASSERT_TRUE(leaf && leaf->is_leaf());
    EXPECT_LT(leaf->records.size(), kBTreeLeafCapacity);
    in_leaves += leaf->records.size();
  }
  EXPECT_EQ(in_leaves, 256u);
  auto listed = children("/big");
  ASSERT_EQ(listed.size(), 256u);
  EXPECT_EQ(listed[0].name, "a-first");
  // "a-first" sorts ahead of the n names, which puts n000 at 1 and n007 at 8; its 0x77 hash shows
  // that the replacement survived the conversion.
  EXPECT_EQ(listed[8].hash, Bytes(32, 0x77));
  // The parent records the hash and size of the root node alone, not of the leaves under it.
  EXPECT_EQ(children("/")[0].hash, *btree_node_bytes_hash(tree, 1));
  EXPECT_EQ(children("/")[0].total_size, tree.size());
  // Growing further goes through B-tree insertion.
  ASSERT_TRUE(update_ancestors(engine(), "/big/zz", file_child("zz")));
  EXPECT_EQ(children("/big").size(), 257u);
  // Removing every name: the last removal turns the tree into an empty flat index.
  for (const auto& c : children("/big")) {
    ASSERT_TRUE(remove_from_parent_index(engine(), "/big/" + c.name));
  }
  EXPECT_TRUE(index_of("/big").empty());
  EXPECT_TRUE(children("/big").empty());
  EXPECT_EQ(children("/")[0].hash, *dir_content_hash(1, {}));
}

TEST_F(DirectoryIndexTest, DepthLimitIsOneThousandLevels) {
  std::string deep;
  // Builds /d0 to /d998, 999 directories, the deepest chain in this test that still accepts a
  // file.
  for (int i = 0; i < 999; ++i) deep += fmt::format("/d{}", i);
  ASSERT_TRUE(update_ancestors(engine(), deep + "/f", file_child("f")));
  const Bytes head_before = head();
  auto r = update_ancestors(engine(), deep + "/d999/f", file_child("f"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid input: Directory depth exceeds maximum of 1000 levels");
  // The refused update must leave the root as it was.
  EXPECT_EQ(head(), head_before);
}

TEST_F(DirectoryIndexTest, SystemDirectoriesStopBelowTheRoot) {
  const Bytes head_before = head();
  store("/.zelkon-config/a/settings");
  // Neither the new directories nor the file below them may move HEAD, because the root gets no
  // entry for this tree. The levels beneath it are still indexed as usual.
  EXPECT_EQ(head(), head_before);
  EXPECT_TRUE(children("/").empty());
  EXPECT_EQ(names_of(children("/.zelkon-config")), std::vector<std::string>{"a"});
  EXPECT_EQ(names_of(children("/.zelkon-config/a")), std::vector<std::string>{"settings"});
}

TEST_F(DirectoryIndexTest, RemovingAMissingName) {
  store("/d/keep");
  store("/top");
  const Bytes d_before = index_of("/d");
  Bytes head_before = head();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(remove_from_parent_index(engine(), "/d/absent"));
  EXPECT_EQ(index_of("/d"), d_before);  // same content, same hash
  EXPECT_NE(head(), head_before);       // the root's entry for /d got new times
  head_before = head();
  ASSERT_TRUE(remove_from_parent_index(engine(), "/absent"));
  // Nothing above the root carries times, so an unchanged root index means an unchanged HEAD.
  EXPECT_EQ(head(), head_before);
  ASSERT_TRUE(remove_from_parent_index(engine(), "/d/keep"));
  EXPECT_TRUE(children("/d").empty());
  // Removing its last name empties /d but does not remove /d from the root.
  EXPECT_EQ(names_of(children("/")), (std::vector<std::string>{"d", "top"}));
}

}  // namespace
}  // namespace zelkon::engine
