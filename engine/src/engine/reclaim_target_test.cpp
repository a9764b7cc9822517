// The compacted file's index when the target numbers its copies in the run's own key table:
// exactly the keys copied, each at its last copy, whatever else the table numbers.
#include "engine/reclaim_target.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/core.h>

#include "engine/digest.h"
#include "engine/engine_test_util.h"
#include "engine/kv_stages.h"
#include "engine/path_utils.h"

namespace zelkon::engine {
namespace {

Bytes key_of(std::uint32_t i) {
  const Digest d = blake3(fmt::format("target key {}", i));
  return Bytes(d.begin(), d.end());
}

// A bit of the run's own, which copies must neither set nor clear.
constexpr std::uint8_t kRunBit = 1;

struct Case {
  const char* name;
  std::uint32_t numbered_before;  // keys the run numbered before the target (with kRunBit)
  std::uint32_t copied;           // keys copied, from key 0 on
  std::uint32_t step;             // every step-th key of them
  std::uint32_t copied_again;     // the first of them copied a second time, after the others
  std::uint32_t deleted;          // the first of those left deleted meanwhile
  bool after_layout;              // the second copies come after the index is laid out
};

TEST(ReclaimTarget, IndexHoldsExactlyTheKeysCopiedWhateverElseTheTableNumbers) {
  const Case cases[] = {
      {"every key numbered first, all copied", 3000, 3000, 1, 0, 0, false},
      {"keys numbered and never copied between copied ones", 3000, 3000, 3, 0, 0, false},
      {"keys only the target numbers", 0, 3000, 1, 0, 0, false},
      {"some numbered first, more copied", 1000, 3000, 2, 0, 0, false},
      {"copied twice and deleted, before the layout", 3000, 3000, 2, 400, 100, false},
      {"copied twice and deleted, after the layout", 2000, 3000, 1, 400, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    KeyTable keys(32);
    for (std::uint32_t i = 0; i < c.numbered_before; ++i) {
      // Numbered in another order than the copies, so that a number taken for a place shows.
      keys.set_bits(keys.insert(key_of(c.numbered_before - 1 - i)).first, kRunBit);
    }
    const std::uint8_t stage = stage_with_no_full_page(2 * c.copied, 32);
    auto target = ReclaimTarget::create(dir.file("copy"), kBlake3Algorithm, stage, keys);
    ASSERT_TRUE(target) << target.error().display();
    ReclaimTarget& t = **target;
    t.reserve(keys.size() + c.copied);
    // Where each copied key's last copy came from and was written.
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> expected;
    std::uint64_t source = 1'000'000;
    auto copy = [&](std::uint32_t i) {
      const Bytes raw(40 + i % 17, static_cast<std::uint8_t>(i));
      const KvEntry from{key_of(i), source, static_cast<std::uint32_t>(raw.size()), 0};
      const std::uint64_t at = t.end();
      ASSERT_TRUE(t.copy(from, raw));
      expected[i] = {source, at};
      source += raw.size();
    };
    for (std::uint32_t i = 0; i < c.copied; i += c.step) copy(i);
    if (c.after_layout) {
      ASSERT_TRUE(t.build_index());
    }
    std::set<std::uint32_t> deleted;
    for (std::uint32_t i = 0; i < c.copied_again; i += c.step) copy(i);
    for (std::uint32_t i = 0; i < c.deleted; i += c.step) {
      ASSERT_TRUE(t.mark_deleted(key_of(i)));
      deleted.insert(i);
    }
    if (!c.after_layout) {
      ASSERT_TRUE(t.build_index());
    }
    ASSERT_TRUE(t.flush());
    EXPECT_EQ(t.entries(), expected.size() - deleted.size());
    for (std::uint32_t i = 0; i < std::max(c.copied, c.numbered_before); ++i) {
      const auto held = expected.find(i);
      const bool copied = held != expected.end();
      const bool live = copied && !deleted.contains(i);
      ASSERT_EQ(t.holds(key_of(i)), live) << "key " << i;
      if (copied) {
        ASSERT_EQ(t.holds(key_of(i), held->second.first), live) << "key " << i;
      }
      // The run's bits are its own.
      ASSERT_EQ(keys.has(key_of(i), kRunBit), i < c.numbered_before) << "key " << i;
    }
    std::unique_ptr<DiskKVStore> kv = t.release();
    const auto index = kv->snapshot();
    // Copies after the layout go through the write buffer, which counts apart.
    if (!c.after_layout) {
      EXPECT_EQ(kv->entry_count(), expected.size());
    }
    for (std::uint32_t i = 0; i < std::max(c.copied, c.numbered_before); ++i) {
      const auto held = expected.find(i);
      const auto found = index->get_including_deleted(key_of(i));
      if (held == expected.end()) {
        ASSERT_FALSE(found) << "key " << i << ", numbered but never copied, is in the index";
        continue;
      }
      ASSERT_TRUE(found) << "key " << i;
      EXPECT_EQ(found->offset, held->second.second) << "key " << i;
      EXPECT_EQ(found->length, 40 + i % 17) << "key " << i;
      EXPECT_EQ(index->get(key_of(i)).has_value(), !deleted.contains(i)) << "key " << i;
    }
  }
}

}  // namespace
}  // namespace zelkon::engine
