// Counting a database at open: the live tree, entries by kind, the full count and walks that
// fail or would never end.
#include "engine/engine_count.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/directory_index.h"
#include "engine/directory_test_util.h"
#include "engine/store_file.h"
#include "engine/version_manager.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::CapturedLog;
using testing::TreeTest;

// Sets or clears ZELKON_INIT_COUNTERS_FULL for one test.
class FullCountVariable {
 public:
  explicit FullCountVariable(const char* value) {
    if (value) {
      ::setenv("ZELKON_INIT_COUNTERS_FULL", value, 1);
    } else {
      ::unsetenv("ZELKON_INIT_COUNTERS_FULL");
    }
  }
  ~FullCountVariable() { ::unsetenv("ZELKON_INIT_COUNTERS_FULL"); }
};

class CountTest : public TreeTest {
 protected:
  void store(std::string_view path, std::string_view text) {
    auto r = store_file(engine(), RequestContext::system(), path, bytes_of(text), std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
  }
  void fill() {
    store("/a", "12345");
    store("/d/b", "abc");
    store("/d/e/c", "12345");         // same content as /a: one chunk
    store("/.zelkon-system/s", "x");  // below a system directory: not in the root's index
    ASSERT_TRUE(version_manager::create_snapshot(engine(), RequestContext::system(), "s", {}));
  }
};

TEST_F(CountTest, NewDatabaseCountsNothing) {
  auto tree = count_live_tree(engine());
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_EQ(engine().counters()->files.load(), 0u);
  EXPECT_EQ(engine().counters()->directories.load(), 0u);
}

TEST_F(CountTest, OpenCountsTreeAndEntriesByKind) {
  fill();
  struct Case {
    const char* variable;
    std::uint64_t logical_data;
    std::uint64_t chunk_data;
  } cases[] = {
      {nullptr, 0, 0},
      {"", 0, 0},  // the empty text counts as not set
      // Every live file record entry counts, and a store indexes its record under three keys.
      {"1", 3 * (5 + 3 + 5 + 1), 5 + 3 + 1},
  };
  for (const auto& c : cases) {
    FullCountVariable variable(c.variable);
    reopen();
    const EngineCounters& n = *engine().counters();
    EXPECT_EQ(n.files.load(), 3u);
    EXPECT_EQ(n.directories.load(), 2u);  // /d and /d/e
    EXPECT_EQ(n.chunks.load(), 3u);
    EXPECT_EQ(n.snapshots.load(), 1u);
    EXPECT_EQ(n.logical_data.load(), c.logical_data) << (c.variable ? c.variable : "unset");
    EXPECT_EQ(n.chunk_data.load(), c.chunk_data) << (c.variable ? c.variable : "unset");
  }
}

TEST(CountAtOpen, BadChildTypeLeavesTreeCountsAtZero) {
  for (std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{9}}) {
    testing::TempDir dir;
    const std::string file = dir.file("state.zelkon");
    {
      auto engine = *StorageEngine::create(file);
      ASSERT_TRUE(ensure_root_directory(*engine));
      ASSERT_TRUE(store_file(*engine, RequestContext::system(), "/a", bytes_of("x"), {}));
      ChildEntry child = testing::file_child("weird");
      child.entry_type = bad;
      ASSERT_TRUE(update_ancestors(*engine, "/weird", child));
    }
    CapturedLog logs;
    auto engine = StorageEngine::open(file);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_TRUE(
        logs.contains("WARN count_live_tree failed at startup; live file/dir counts default to 0"));
    const EngineCounters& n = *(*engine)->counters();
    EXPECT_EQ(n.files.load(), 0u);
    EXPECT_EQ(n.directories.load(), 0u);
    EXPECT_EQ(n.chunks.load(), 1u);  // other counters keep their values
  }
}

TEST_F(CountTest, CraftedCycleEndsTheWalk) {
  const Bytes loop_key(32, 0xCD);
  ChildEntry self;
  self.entry_type = kChildDirectory;
  self.hash = loop_key;
  self.name = "loop";
  ASSERT_TRUE(engine().store_entry(3, loop_key, *encode_child_entries({self}, 32), 0, 0));
  ASSERT_TRUE(update_ancestors(engine(), "/loop", self));
  auto tree = count_live_tree(engine());
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().kind(), EngineErrorKind::CorruptEntry);
  reopen();  // the open survives it
  EXPECT_EQ(engine().counters()->directories.load(), 0u);
}

}  // namespace
}  // namespace zelkon::engine
