// Many insertions at once into a directory B-tree: content, replacement, node bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "engine/btree.h"
#include "engine/directory_test_util.h"
#include "engine/storage_engine.h"

namespace zelkon::engine {
namespace {

using testing::file_child;
using testing::TreeTest;

constexpr std::size_t H = 32;

class BTreeInsertManyTest : public TreeTest {
 protected:
  BTreeNode node(ByteSpan hash) {
    auto e = engine().get_entry(hash);
    EXPECT_TRUE(e && *e);
    return *BTreeNode::decode((*e)->value, H, 0);
  }

  // The tree under `root_bytes` holds exactly the names of `expected`, each child's hash filled
  // with its byte.
  void expect_holds(ByteSpan root_bytes, const std::map<std::string, std::uint8_t>& expected) {
    auto all = btree_collect_entries(engine(), root_bytes, H);
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), expected.size());
    std::size_t i = 0;
    for (const auto& [name, fill] : expected) {
      EXPECT_EQ((*all)[i].name, name);
      EXPECT_EQ((*all)[i].hash, Bytes(H, fill)) << name;
      ++i;
    }
  }

  // Every node within its capacity and every name within the bounds its parents' keys give.
  void check_bounds(const BTreeNode& n, const std::string& low,
                    const std::optional<std::string>& high,
                    std::size_t leaf_capacity = kBTreeLeafCapacity) {
    if (n.is_leaf()) {
      EXPECT_LE(n.records.size(), leaf_capacity);
      for (const auto& r : n.records) {
        EXPECT_GE(r.name, low);
        if (high) {
          EXPECT_LT(r.name, *high);
        }
      }
      return;
    }
    EXPECT_LE(n.keys.size(), kBTreeInternalKeyCapacity);
    ASSERT_EQ(n.children.size(), n.keys.size() + 1);
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      const std::string child_low = i == 0 ? low : n.keys[i - 1];
      const std::optional<std::string> child_high =
          i < n.keys.size() ? std::optional<std::string>(n.keys[i]) : high;
      check_bounds(node(n.children[i]), child_low, child_high, leaf_capacity);
    }
  }
};

TEST_F(BTreeInsertManyTest, TreeHoldsTheUnionWithLaterEntriesWinning) {
  struct Case {
    std::size_t existing;
    std::size_t added;  // names drawn from [0, existing + added), so some replace
    unsigned seed;
  } cases[] = {{0, 1, 1}, {1, 38, 2}, {39, 1, 3}, {60, 5, 4}, {300, 3000, 5}, {4000, 250, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.added);
    std::vector<ChildEntry> first;
    for (std::size_t i = 0; i < c.existing; ++i)
      first.push_back(file_child(fmt::format("n{:05}", i)));
    auto root = btree_from_flat(engine(), first, H, 1);
    ASSERT_TRUE(root);
    std::map<std::string, std::uint8_t> expected;
    for (const auto& e : first) expected[e.name] = 0x11;

    std::mt19937 random(c.seed);
    std::vector<ChildEntry> more;
    for (std::size_t i = 0; i < c.added; ++i) {
      const std::size_t n = random() % (c.existing + c.added);
      const auto fill = static_cast<std::uint8_t>(0x20 + i % 200);
      more.push_back(file_child(fmt::format("n{:05}", n), fill));
      expected[more.back().name] = fill;
    }
    TypedEntryList batch;
    auto root_bytes = (*engine().get_entry(*root))->value;
    auto inserted = btree_insert_many(engine(), root_bytes, more, H, 1, batch);
    ASSERT_TRUE(inserted) << inserted.error().display();
    // Nothing reaches the log until the caller writes the batch.
    EXPECT_FALSE(engine().has_entry(inserted->hash));
    ASSERT_TRUE(engine().store_entries_batch(std::move(batch)));
    expect_holds(inserted->bytes, expected);
    check_bounds(*BTreeNode::decode(inserted->bytes, H, 0), "", std::nullopt);
  }
}

TEST_F(BTreeInsertManyTest, TreeOfAnEarlierLayoutTakesInsertions) {
  // As earlier files hold them: leaves of 16 plain records, each key the whole first name of
  // the leaf to its right.
  constexpr std::size_t kOldLeaf = 16;
  std::map<std::string, std::uint8_t> expected;
  std::vector<std::string> keys;
  std::vector<Bytes> leaves;
  for (std::size_t leaf = 0; leaf < 12; ++leaf) {
    std::vector<ChildEntry> records;
    for (std::size_t i = 0; i < kOldLeaf; ++i) {
      records.push_back(file_child(fmt::format("n{:05}", 2 * (leaf * kOldLeaf + i)), 0x11));
      expected[records.back().name] = 0x11;
    }
    if (leaf > 0) keys.push_back(records.front().name);
    Bytes plain{0};
    put_u16(plain, static_cast<std::uint16_t>(records.size()));
    ASSERT_TRUE(append_child_entries(plain, records));
    auto hash = btree_node_bytes_hash(plain, 1);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(engine().store_entry(static_cast<std::uint8_t>(EntryType::kDirectoryIndex), *hash,
                                     plain, 0, 0));
    leaves.push_back(std::move(*hash));
  }
  auto root = BTreeNode::internal(keys, leaves).encode();
  ASSERT_TRUE(root);
  // New names between the old ones and in front of every key, and replacements.
  std::vector<ChildEntry> more;
  for (std::size_t n = 0; n < 12 * kOldLeaf * 2; n += 3) {
    more.push_back(file_child(fmt::format("n{:05}", n), 0x22));
    expected[more.back().name] = 0x22;
  }
  TypedEntryList batch;
  auto inserted = btree_insert_many(engine(), *root, more, H, 1, batch);
  ASSERT_TRUE(inserted) << inserted.error().display();
  ASSERT_TRUE(engine().store_entries_batch(std::move(batch)));
  expect_holds(inserted->bytes, expected);
  check_bounds(*BTreeNode::decode(inserted->bytes, H, 0), "", std::nullopt, kOldLeaf);
}

TEST_F(BTreeInsertManyTest, EachChangedNodeIsWrittenOnce) {
  std::vector<ChildEntry> first;
  for (std::size_t i = 0; i < 3900; ++i) first.push_back(file_child(fmt::format("n{:05}", i)));
  auto root = btree_from_flat(engine(), first, H, 1);  // full leaves under two levels
  ASSERT_TRUE(root);
  // Replacing one name in every leaf rewrites every leaf and the internal nodes once each.
  std::vector<ChildEntry> changed;
  for (std::size_t i = 0; i < 3900; i += kBTreeLeafCapacity)
    changed.push_back(file_child(fmt::format("n{:05}", i), 0x55));
  TypedEntryList batch;
  auto inserted =
      btree_insert_many(engine(), (*engine().get_entry(*root))->value, changed, H, 1, batch);
  ASSERT_TRUE(inserted);
  std::set<Bytes> keys;
  for (const auto& e : batch.entries) keys.insert(e.key);
  EXPECT_EQ(keys.size(), batch.size());
  const std::size_t leaves = (3900 + kBTreeLeafCapacity - 1) / kBTreeLeafCapacity;
  const std::size_t internal =
      (leaves + kBTreeInternalKeyCapacity) / (kBTreeInternalKeyCapacity + 1);
  ASSERT_LE(internal, kBTreeInternalKeyCapacity + 1);  // two levels under the root
  EXPECT_EQ(batch.size(), leaves + internal + 1u);
}

}  // namespace
}  // namespace zelkon::engine
