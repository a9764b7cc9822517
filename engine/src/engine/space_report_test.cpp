// Where the bytes go: live, pinned only by a snapshot, or reached by nothing.
#include "engine/space_report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/directory_test_util.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"
#include "engine/version_manager.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;

class SpaceReportTest : public testing::TreeTest {};

SpaceCount count(const std::array<SpaceCount, SpaceReport::kKinds>& counts, SpaceKind kind) {
  return counts[static_cast<std::size_t>(kind)];
}

TEST_F(SpaceReportTest, SortsEntriesByKindAndByWhatReachesThem) {
  auto store_all = [&](std::string_view text) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(store_file(engine(), RequestContext::system(), fmt::format("/a/{}.txt", i),
                             bytes_of(fmt::format("{} {}", text, i)), std::nullopt));
    }
  };
  store_all("first");
  ASSERT_TRUE(version_manager::create_snapshot(engine(), RequestContext::system(), "s", {}));
  store_all("second");

  auto report = space_report(engine());
  ASSERT_TRUE(report) << report.error().display();
  // The second versions are live, the first ones only the snapshot keeps; the content copies
  // of records are reached by nothing.
  for (SpaceKind kind : {SpaceKind::kChunk, SpaceKind::kRecordByIdentity}) {
    SCOPED_TRACE(space_kind_name(kind));
    EXPECT_EQ(count(report->live, kind).entries, 3u);
    EXPECT_EQ(count(report->snapshot_only, kind).entries, 3u);
    EXPECT_EQ(count(report->unreached, kind).entries, 0u);
  }
  EXPECT_EQ(count(report->live, SpaceKind::kRecordByPath).entries, 3u);
  EXPECT_EQ(count(report->unreached, SpaceKind::kRecordByContent).entries, 6u);
  EXPECT_EQ(count(report->live, SpaceKind::kSnapshot).entries, 1u);
  EXPECT_GT(count(report->live, SpaceKind::kChunk).bytes, 3u * 63);
  // The first records under their paths were superseded: the index no longer names them.
  EXPECT_GE(report->unindexed_log_bytes, 3u * 63);
  EXPECT_EQ(report->index_block_bytes, engine().header().kv_block_length);
  EXPECT_EQ(report->file_bytes, std::filesystem::file_size(path()));
  EXPECT_NE(format_space_report(*report, 3).find("record content copies"), std::string::npos);

  ASSERT_TRUE(engine().reclaim_space());
  auto after = space_report(engine());
  ASSERT_TRUE(after);
  EXPECT_EQ(count(after->unreached, SpaceKind::kRecordByContent).entries, 0u);
  EXPECT_EQ(after->unindexed_log_bytes, 0u);
}

}  // namespace
}  // namespace zelkon::engine
