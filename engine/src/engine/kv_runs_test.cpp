// Tests of the sorted runs that readers search the write buffer in.
#include "engine/kv_runs.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace zelkon::engine {
namespace {

using Hash = std::vector<std::uint8_t>;

Hash hash_of(std::uint32_t i, std::size_t length = 32) {
  Hash h(length, 0);
  std::uint64_t x = i * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t b = 0; b < length; ++b) {
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    h[b] = static_cast<std::uint8_t>(x >> 56);
  }
  return h;
}

KvPage::Location at(std::uint64_t offset, std::uint8_t flags = 2) {
  return {offset, static_cast<std::uint32_t>(offset % 1000 + 63), flags};
}

bool same(const KvPage::Location* found, const KvPage::Location& want) {
  return found != nullptr && found->offset == want.offset && found->length == want.length &&
         found->flags == want.flags;
}

TEST(KvRun, BuildKeepsTheLastEntryOfEachHashAndFindsEveryOne) {
  KvRun::Builder builder;
  builder.add(hash_of(1), at(100));
  builder.add(hash_of(2), at(200));
  builder.add(hash_of(1), at(300, 0x22));  // supersedes the first
  // Hashes of other lengths, one a prefix of another, are told apart.
  builder.add(Hash{7, 7}, at(400));
  builder.add(Hash{7, 7, 7}, at(500));
  builder.add(Hash{}, at(600));
  // Equal in the leading 8 bytes, told apart by the rest.
  Hash near = hash_of(1);
  near[31] ^= 1;
  builder.add(near, at(700));
  auto run = builder.build();
  EXPECT_TRUE(builder.empty()) << "build() leaves the builder ready for the next run";
  ASSERT_EQ(run->size(), 6u);
  EXPECT_TRUE(same(run->find(near), at(700)));
  EXPECT_TRUE(same(run->find(hash_of(1)), at(300, 0x22)));
  EXPECT_TRUE(same(run->find(hash_of(2)), at(200)));
  EXPECT_TRUE(same(run->find(Hash{7, 7}), at(400)));
  EXPECT_TRUE(same(run->find(Hash{7, 7, 7}), at(500)));
  EXPECT_TRUE(same(run->find(Hash{}), at(600)));
  EXPECT_EQ(run->find(hash_of(3)), nullptr);
  EXPECT_EQ(run->find(Hash{7}), nullptr);
}

// The stack against a plain map under many publications of changes of varied sizes: every
// hash reads as its last change, each once in for_each(), and the runs stay few.
TEST(KvRunStack, AgreesWithAMapAcrossPublicationsAndKeepsFewRuns) {
  std::mt19937 random(7);
  std::map<Hash, KvPage::Location> expected;
  KvRunStack stack;
  KvRun::Builder builder;
  std::uint64_t offset = 512;
  std::size_t most_runs = 0;
  for (int publication = 0; publication < 600; ++publication) {
    // Mostly single changes, now and then a large batch; a quarter rewrite an older hash.
    const std::size_t changes = publication % 50 == 0 ? 700 : 1 + random() % 3;
    for (std::size_t c = 0; c < changes; ++c) {
      const auto which = static_cast<std::uint32_t>(random() % 4 == 0 && !expected.empty()
                                                        ? random() % expected.size()
                                                        : expected.size() + random() % 1000000);
      const std::uint8_t flags = random() % 5 == 0 ? 0x22 : 2;
      const Hash h = hash_of(which);
      builder.add(h, at(offset += 100, flags));
      expected[h] = at(offset, flags);
    }
    stack = stack.pushed(builder.build());
    most_runs = std::max(most_runs, stack.run_count());
  }
  for (const auto& [h, want] : expected) ASSERT_TRUE(same(stack.find(h), want));
  EXPECT_EQ(stack.find(hash_of(4000000)), nullptr);
  std::map<Hash, KvPage::Location> visited;
  stack.for_each([&](std::span<const std::uint8_t> h, const KvPage::Location& found) {
    EXPECT_TRUE(visited.emplace(Hash(h.begin(), h.end()), found).second) << "visited twice";
    return true;
  });
  ASSERT_EQ(visited.size(), expected.size());
  for (const auto& [h, want] : expected) EXPECT_TRUE(same(&visited.at(h), want));
  // Each run is more than twice the one above it.
  EXPECT_LE(most_runs, 1 + static_cast<std::size_t>(std::log2(stack.run_entries() + 1)));
}

TEST(KvRunStack, ARunUnderTheStackIsSupersededByEveryRunAboveIt) {
  KvRun::Builder builder;
  for (std::uint32_t i = 0; i < 100; ++i) builder.add(hash_of(i), at(1000 + i));
  auto all = builder.build();
  builder.add(hash_of(5), at(9000, 0x22));
  KvRunStack stack = KvRunStack{}.pushed(builder.build()).under(all);
  EXPECT_EQ(stack.run_count(), 2u);
  EXPECT_TRUE(same(stack.find(hash_of(5)), at(9000, 0x22)));
  EXPECT_TRUE(same(stack.find(hash_of(6)), at(1006)));
  std::size_t visits = 0;
  stack.for_each([&](std::span<const std::uint8_t>, const KvPage::Location&) {
    return ++visits < 10;  // stops when told
  });
  EXPECT_EQ(visits, 10u);
}

}  // namespace
}  // namespace zelkon::engine
