// Directory B-tree: node format, bulk build, splits, removal, the ordered walk and bad trees.
#include "engine/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/digest.h"
#include "engine/directory_test_util.h"

namespace zelkon::engine {
namespace {

using testing::file_child;
using testing::names_of;
using testing::TreeTest;

constexpr std::size_t H = 32;

std::vector<ChildEntry> children_named(std::size_t n, std::size_t first = 0) {
  std::vector<ChildEntry> out;
  for (std::size_t i = first; i < first + n; ++i)
    out.push_back(file_child(fmt::format("n{:05}", i)));
  return out;
}

TEST(BTreeNodeFormat, RoundTrips) {
  BTreeNode leaf = BTreeNode::leaf(children_named(3));
  auto bytes = leaf.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0);
  EXPECT_EQ(load_u16_le(bytes->data() + 1), 0x8003);  // the compact records' bit and the count
  auto back = BTreeNode::decode(*bytes, H, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->records, leaf.records);

  BTreeNode internal = BTreeNode::internal({"m", "t"}, {Bytes(H, 1), Bytes(H, 2), Bytes(H, 3)});
  bytes = internal.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 3 + 3 + 3 + 3 * H);
  back = BTreeNode::decode(*bytes, H, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keys, internal.keys);
  EXPECT_EQ(back->children, internal.children);
}

// Records of every shape the compact form writes differently: names with and without the 64
// hex digits (upper case and short ones are plain text), content types repeated, absent or
// changed, times before the time they follow, and large values.
std::vector<ChildEntry> varied_records() {
  const std::string hex(64, 'a');
  std::vector<ChildEntry> out;
  auto add = [&](std::string name, std::optional<std::string> type, std::uint64_t created,
                 std::uint64_t updated, std::uint64_t indexed, std::uint64_t reserved) {
    ChildEntry e = file_child(std::move(name), static_cast<std::uint8_t>(out.size() + 1));
    e.content_type = std::move(type);
    e.total_size = out.size() * 1000003;
    e.created_at = created;
    e.updated_at = updated;
    e.indexed_at = indexed;
    e.reserved = reserved;
    out.push_back(std::move(e));
  };
  add(std::string(64, '0') + ".json", "application/json", 1700000000000, 1700000000500,
      1700000000501, 0);
  add("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.json",
      "application/json", 1700000000000, 1699999999000, 0, 0);
  add(hex, "application/json", 0, ~std::uint64_t{0}, 5, 7);
  add(hex + "\u00e9t\u00e9", std::nullopt, ~std::uint64_t{0}, 0, ~std::uint64_t{0}, 0);
  add(std::string(64, 'A') + ".json", std::nullopt, 3, 3, 3, ~std::uint64_t{0});
  add(std::string(63, 'b'), "text/plain", 1, 2, 3, 0);
  add("b" + std::string(63, 'c') + "g", "text/plain", 1, 2, 3, 0);
  add("plain name", "application/json", 1, 2, 3, 0);
  return out;
}

TEST(BTreeNodeFormat, CompactLeavesRoundTripEveryRecordShape) {
  auto records = varied_records();
  std::sort(records.begin(), records.end(),
            [](const ChildEntry& a, const ChildEntry& b) { return a.name < b.name; });
  const BTreeNode leaf = BTreeNode::leaf(records);
  auto bytes = leaf.encode();
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto back = BTreeNode::decode(*bytes, H, 0);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->records, records);
  // Encoding again gives the same bytes, so the node's hash is stable.
  EXPECT_EQ(*back->encode(), *bytes);
}

// Eight state records, sorted by name: digest names with ".json", each created `apart` ms after
// the one before and changed `changed_after` ms after its creation.
std::vector<ChildEntry> state_records(std::uint64_t apart, std::uint64_t changed_after) {
  std::vector<ChildEntry> records;
  for (std::uint8_t i = 0; i < 8; ++i) {
    ChildEntry e = file_child(to_hex(blake3(std::string(1, static_cast<char>(i)))) + ".json", i);
    e.content_type = "application/json";
    e.total_size = 320;
    e.created_at = 1700000000000 + apart * i;
    e.updated_at = e.created_at + changed_after;
    e.indexed_at = e.updated_at + 1;
    records.push_back(std::move(e));
  }
  std::sort(records.begin(), records.end(),
            [](const ChildEntry& a, const ChildEntry& b) { return a.name < b.name; });
  return records;
}

TEST(BTreeNodeFormat, CompactLeafOfStateRecordsIsAboutHalfThePlainOne) {
  const auto records = state_records(0, 360000);
  Bytes plain{0, 8, 0};
  ASSERT_TRUE(append_child_entries(plain, records));
  auto compact = BTreeNode::leaf(records).encode();
  ASSERT_TRUE(compact);
  EXPECT_LE(compact->size() * 100, plain.size() * 55) << compact->size() << " " << plain.size();
}

// A leaf of 8 state records as a sync writes them: digest names with ".json", created within
// moments of each other. Each record after the first writes neither ".json" nor a whole
// creation time: 72 bytes where it took 84 (the first, which names the type, 101).
TEST(BTreeNodeFormat, LeafOfStateRecordsWritesWhatTheyShareOnce) {
  const auto records = state_records(37, 0);
  auto leaf = BTreeNode::leaf(records).encode();
  ASSERT_TRUE(leaf);
  EXPECT_LE(leaf->size(), 3 + 101 + 7 * 72u);
  EXPECT_EQ(BTreeNode::decode(*leaf, H, 0)->records, records);
}

// Compact leaves written before shorter leaf records (every creation time whole, every name's
// rest written) still read.
TEST(BTreeNodeFormat, CompactLeavesOfEarlierFilesStillRead) {
  std::vector<ChildEntry> records;
  for (std::uint8_t i = 0; i < 2; ++i) {
    ChildEntry e = file_child(std::string(64, static_cast<char>('a' + i)) + ".json", i);
    e.content_type = "application/json";
    e.total_size = 300 + i;
    e.created_at = 1700000000000 + i;
    e.updated_at = 1700000000500;
    e.indexed_at = 1700000000400;
    records.push_back(std::move(e));
  }
  Bytes old{0};
  put_u16(old, 0x8002);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChildEntry& r = records[i];
    put_u8(old, r.entry_type);
    put_bytes(old, r.hash);
    put_u8(old, i == 0 ? 0x01 : 0x03);  // a digest name; the second has the first one's type
    put_varint(old, r.total_size);
    put_u64(old, r.created_at);
    put_time_after(old, r.updated_at, r.created_at);
    put_time_after(old, r.indexed_at, r.updated_at);
    put_hex_digest(old, r.name);
    put_varint(old, 5);
    put_bytes(old, std::string_view(".json"));
    if (i == 0) {
      put_varint(old, 16);
      put_bytes(old, std::string_view("application/json"));
    }
  }
  auto back = BTreeNode::decode(old, H, 0);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->records, records);
  // Written now, the second record leaves out ".json" and 7 bytes of its creation time.
  EXPECT_EQ(BTreeNode::leaf(records).encode()->size() + 13, old.size());
}

// Leaves written before compact records (plain records, the count alone) still read, whatever
// their count: readers took the records up to the end of the value.
TEST(BTreeNodeFormat, PlainLeavesOfEarlierFilesStillRead) {
  auto records = varied_records();
  for (std::uint16_t count : {std::uint16_t{8}, std::uint16_t{40}}) {
    Bytes plain{0};
    put_u16(plain, count);
    ASSERT_TRUE(append_child_entries(plain, records));
    auto back = BTreeNode::decode(plain, H, 0);
    ASSERT_TRUE(back) << back.error().display();
    // The plain form writes an empty content type as none, as the compact one does.
    EXPECT_EQ(back->records, records);
  }
}

TEST(BTreeNodeFormat, CompactLeafDecodeFailuresTable) {
  auto two = BTreeNode::leaf({file_child("a"), file_child("b")}).encode();
  ASSERT_TRUE(two);
  const std::size_t first_flags = 3 + 1 + H;
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = *two;
    b[at] = value;
    return b;
  };
  Bytes longer = *two;
  longer.push_back(0);
  Bytes one_more = *two;
  one_more[1] = 3;
  // Flags of the second record: what it shares with a first one that has no digest name.
  const std::size_t second_flags =
      first_flags + (BTreeNode::leaf({file_child("a")}).encode()->size() - 3);
  const std::uint8_t second = (*two)[second_flags];
  ASSERT_EQ(second, 0x0A);  // the first one's content type and a creation time after it
  Bytes endless_varint = Bytes(two->begin(), two->begin() + first_flags + 1);
  endless_varint.insert(endless_varint.end(), 11, 0xFF);
  struct Case {
    Bytes data;
    std::string text;
  } cases[] = {
      {Bytes(two->begin(), two->end() - 1), "Compact leaf record cut short"},
      {Bytes(two->begin(), two->begin() + first_flags), "Compact leaf record cut short"},
      {one_more, "Compact leaf record cut short"},
      {longer, "Bytes after the last compact leaf record"},
      {with(first_flags, 0x08), "Unknown compact leaf record flags: 0x08"},
      {with(first_flags, 0x02), "Unknown compact leaf record flags: 0x02"},
      {with(first_flags, 0x11), "Unknown compact leaf record flags: 0x11"},
      {with(second_flags, 0x40), "Unknown compact leaf record flags: 0x40"},
      {with(second_flags, 0x1A), "Unknown compact leaf record flags: 0x1a"},
      {with(second_flags, 0x1B), "Unknown compact leaf record flags: 0x1b"},
      {endless_varint, "varint longer than 10 bytes"},
  };
  for (const auto& c : cases) {
    auto d = BTreeNode::decode(c.data, H, 0);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().kind(), EngineErrorKind::CorruptEntry) << c.text;
    EXPECT_EQ(d.error().text(), c.text);
  }
  // A name that is not UTF-8.
  Bytes bad = *two;
  bad.back() = 0xFF;  // the name "b" of the last record (its type is the same as the first's)
  auto d = BTreeNode::decode(bad, H, 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text().rfind("Invalid UTF-8 in leaf: ", 0), 0u) << d.error().text();
}

TEST(BTreeNodeFormat, DecodeFailuresTable) {
  Bytes internal = *BTreeNode::internal({"k"}, {Bytes(H, 1), Bytes(H, 2)}).encode();
  struct Case {
    Bytes data;
    std::string text;
    std::uint64_t offset;
  } cases[] = {
      {Bytes{}, "Empty B-tree node data", 0},
      {Bytes{0, 1}, "Leaf node data too short", 0},
      {Bytes{1, 1}, "Internal node data too short", 0},
      {Bytes{2, 0, 0}, "Unknown B-tree node type: 0x02", 0},
      {Bytes{1, 1, 0, 5}, "Internal node data too short for key length", 3},
      {Bytes{1, 1, 0, 5, 0, 'a'}, "Internal node data too short for key", 5},
      {Bytes(internal.begin(), internal.end() - 1), "Internal node data too short for child hash",
       3 + 3 + H},
  };
  for (const auto& c : cases) {
    auto d = BTreeNode::decode(c.data, H, 0);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().kind(), EngineErrorKind::CorruptEntry) << c.text;
    EXPECT_EQ(d.error().text(), c.text);
    EXPECT_EQ(d.error().offset(), c.offset) << c.text;
  }
  auto bad_utf8 = BTreeNode::decode(Bytes{1, 1, 0, 1, 0, 0xFF}, H, 0);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().text().rfind("Invalid UTF-8 key: ", 0), 0u);
  EXPECT_EQ(bad_utf8.error().offset(), 5u);
  EXPECT_EQ(BTreeNode::decode(internal, H, 1).error().kind(), EngineErrorKind::InvalidEntryVersion);
  // A leaf with count 0 and bytes after it is an empty leaf.
  auto empty = BTreeNode::decode(Bytes{0, 0, 0, 9, 9, 9}, H, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_leaf());
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(BTreeNode::internal({std::string(65536, 'k')}, {}).encode().error().text(),
            "B-tree key too long: 65536 bytes exceeds u16 max (65535)");
  EXPECT_EQ(btree_node_hash(BTreeNode::leaf({}), H, 2).error().kind(),
            EngineErrorKind::InvalidHashAlgorithm);
}

TEST(BTreeSeparator, ShortestPrefixOfTheRightNameAboveTheLeft) {
  struct Case {
    std::string left, right, separator;
  } cases[] = {
      {"n00039", "n00040", "n0004"},
      {"n00007", "n00008", "n00008"},
      {"ab", "abc", "abc"},          // the left name is a prefix of the right one
      {"a", "zebra", "z"},           // parted by the first byte
      {"x", "x\u20ac1", "x\u20ac"},  // never cut inside a character
      {"x\u00e9a", "x\u00eab", "x\u00ea"},
      {"same", "same", "same"},
  };
  for (const auto& c : cases) {
    const std::string s = btree_separator(c.left, c.right);
    EXPECT_EQ(s, c.separator) << c.left << " | " << c.right;
    EXPECT_LE(s, c.right);
    if (c.left != c.right) {
      EXPECT_GT(s, c.left);
    }
    EXPECT_TRUE(
        BTreeNode::decode(*BTreeNode::internal({s}, {Bytes(H, 1), Bytes(H, 2)}).encode(), H, 0))
        << "a separator is a valid key";
  }
}

class BTreeTest : public TreeTest {
 protected:
  BTreeNode node(ByteSpan hash) {
    auto e = engine().get_entry(hash);
    EXPECT_TRUE(e && *e);
    return *BTreeNode::decode((*e)->value, H, 0);
  }
  Bytes bytes_of_node(ByteSpan hash) { return (*engine().get_entry(hash))->value; }
  std::vector<std::string> walk(ByteSpan root_hash) {
    auto all = btree_collect_entries(engine(), bytes_of_node(root_hash), H);
    EXPECT_TRUE(all) << all.error().display();
    return all ? names_of(*all) : std::vector<std::string>{};
  }
};

constexpr std::size_t C = kBTreeLeafCapacity;

std::string name_at(std::size_t i) { return fmt::format("n{:05}", i); }

TEST_F(BTreeTest, BulkBuildFillsLeavesUnderOneRoot) {
  auto records = children_named(6 * C + C / 2);
  std::shuffle(records.begin(), records.end(), std::mt19937(7));
  auto root = btree_from_flat(engine(), records, H, 1);
  ASSERT_TRUE(root);
  BTreeNode top = node(*root);
  ASSERT_FALSE(top.is_leaf());
  ASSERT_EQ(top.children.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    BTreeNode leaf = node(top.children[i]);
    EXPECT_EQ(leaf.records.size(), i < 6 ? C : C / 2);
    if (i > 0) {
      const std::string last_before = node(top.children[i - 1]).records.back().name;
      EXPECT_EQ(top.keys[i - 1], btree_separator(last_before, leaf.records.front().name));
    }
  }
  EXPECT_EQ(walk(*root), names_of(children_named(6 * C + C / 2)));
  EXPECT_EQ(*root, *btree_node_hash(top, H, 1));
}

TEST_F(BTreeTest, LeafOneShortOfCapacitySplitsInTwoHalves) {
  auto root = btree_from_flat(engine(), children_named(C - 1), H, 1);
  ASSERT_TRUE(root);
  auto inserted = btree_insert(engine(), bytes_of_node(*root), file_child(name_at(C - 1)), H, 1);
  ASSERT_TRUE(inserted);
  BTreeNode top = *BTreeNode::decode(inserted->bytes, H, 0);
  ASSERT_FALSE(top.is_leaf());
  ASSERT_EQ(top.keys, std::vector<std::string>{name_at(C / 2)});
  EXPECT_EQ(node(top.children[0]).records.size(), C / 2);
  EXPECT_EQ(node(top.children[1]).records.front().name, name_at(C / 2));
  EXPECT_EQ(walk(inserted->hash), names_of(children_named(C)));
}

TEST_F(BTreeTest, ReplacingInAFullBulkLeafStillSplits) {
  auto root = btree_from_flat(engine(), children_named(C), H, 1);
  ASSERT_TRUE(root);
  ChildEntry changed = file_child("n00003", 0x22);
  auto inserted = btree_insert(engine(), bytes_of_node(*root), changed, H, 1);
  ASSERT_TRUE(inserted);
  EXPECT_FALSE(BTreeNode::decode(inserted->bytes, H, 0)->is_leaf());
  auto all = btree_collect_entries(engine(), inserted->bytes, H);
  ASSERT_EQ(all->size(), C);
  EXPECT_EQ((*all)[3], changed);
}

TEST_F(BTreeTest, NameEqualToSeparatorGoesRight) {
  // A full leaf and a half one.
  auto root = btree_from_flat(engine(), children_named(C + C / 2), H, 1);
  ASSERT_TRUE(root);
  auto inserted = btree_insert(engine(), bytes_of_node(*root), file_child(name_at(C), 0x33), H, 1);
  ASSERT_TRUE(inserted);
  BTreeNode top = *BTreeNode::decode(inserted->bytes, H, 0);
  ASSERT_EQ(top.keys, std::vector<std::string>{name_at(C)});
  EXPECT_EQ(node(top.children[1]).records.front().hash, Bytes(H, 0x33));
  EXPECT_EQ(node(top.children[0]).records.size(), C);
}

TEST_F(BTreeTest, RemovalShrinksWithoutMerging) {
  // The only record of the only leaf: the tree is gone.
  auto single = btree_from_flat(engine(), children_named(1), H, 1);
  auto gone = btree_remove(engine(), *single, "n00000", H, 1);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // Three leaves: emptying the middle one leaves two children and one key.
  auto three = btree_from_flat(engine(), children_named(2 * C + C / 2), H, 1);
  Bytes root = *three;
  for (std::size_t i = C; i < 2 * C; ++i) {
    auto r = btree_remove(engine(), root, name_at(i), H, 1);
    ASSERT_TRUE(r && *r);
    root = **r;
  }
  BTreeNode top = node(root);
  EXPECT_EQ(top.children.size(), 2u);
  EXPECT_EQ(top.keys.size(), 1u);
  auto expected = names_of(children_named(C));
  auto tail = names_of(children_named(C / 2, 2 * C));
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(walk(root), expected);

  // Two leaves: emptying one returns the other leaf as the root.
  auto two = btree_from_flat(engine(), children_named(C + C / 2), H, 1);
  root = *two;
  for (std::size_t i = C; i < C + C / 2; ++i)
    root = **btree_remove(engine(), root, name_at(i), H, 1);
  EXPECT_TRUE(node(root).is_leaf());
  EXPECT_EQ(walk(root), names_of(children_named(C)));
  // A missing name rewrites the same leaf.
  EXPECT_EQ(**btree_remove(engine(), root, "zzz", H, 1), root);
}

TEST_F(BTreeTest, ManyInsertsAndRemovalsKeepOrderAndContent) {
  auto root = btree_from_flat(engine(), {}, H, 1);
  ASSERT_TRUE(root);
  Bytes bytes = bytes_of_node(*root);
  Bytes hash = *root;
  std::vector<std::size_t> order(4000);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  for (std::size_t i : order) {
    auto r = btree_insert(engine(), bytes, file_child(fmt::format("n{:05}", i)), H, 1);
    ASSERT_TRUE(r) << r.error().display();
    bytes = r->bytes;
    hash = r->hash;
  }
  // 4000 names need more leaves than one internal node holds: internal nodes have split too.
  BTreeNode top = *BTreeNode::decode(bytes, H, 0);
  ASSERT_FALSE(top.is_leaf());
  EXPECT_FALSE(node(top.children[0]).is_leaf());
  EXPECT_EQ(walk(hash), names_of(children_named(4000)));
  std::vector<std::string> kept;
  for (std::size_t i : order) {
    if (i % 3 == 0) {
      auto r = btree_remove(engine(), hash, fmt::format("n{:05}", i), H, 1);
      ASSERT_TRUE(r && *r);
      hash = **r;
    }
  }
  for (std::size_t i = 0; i < 4000; ++i) {
    if (i % 3 != 0) kept.push_back(fmt::format("n{:05}", i));
  }
  EXPECT_EQ(walk(hash), kept);
}

TEST_F(BTreeTest, CraftedCycleIsRefusedNotFollowed) {
  // An internal node stored under a key whose node lists that same key as both children.
  const Bytes self(H, 0x5A);
  Bytes cyclic = *BTreeNode::internal({"m"}, {self, self}).encode();
  ASSERT_TRUE(engine().store_entry(3, self, cyclic, 0, 0));
  auto walked = btree_collect_entries(engine(), cyclic, H);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind(), EngineErrorKind::CorruptEntry);
  // A chain through one node over and over: insertion and removal stop at the depth bound.
  const Bytes loop(H, 0x6B);
  Bytes chain = *BTreeNode::internal({}, {loop}).encode();
  ASSERT_TRUE(engine().store_entry(3, loop, chain, 0, 0));
  auto inserted = btree_insert(engine(), chain, file_child("x"), H, 1);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().kind(), EngineErrorKind::CorruptEntry);
  auto removed = btree_remove(engine(), loop, "x", H, 1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), EngineErrorKind::CorruptEntry);
}

TEST_F(BTreeTest, MissingNodesAreNamed) {
  Bytes missing(H, 0x44);
  Bytes top = *BTreeNode::internal({"m"}, {missing, missing}).encode();
  auto inserted = btree_insert(engine(), top, file_child("a"), H, 1);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().display(), "Not found: B-tree child not found: " + to_hex(missing));
  EXPECT_EQ(btree_remove(engine(), missing, "a", H, 1).error().text(), "B-tree root not found");
  EXPECT_EQ(btree_collect_entries(engine(), top, H).error().text(), "B-tree root not found");
}

}  // namespace
}  // namespace zelkon::engine
