// Snapshots: creation rules, the record codec, listing order and the change event.
#include "engine/version_manager.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/digest.h"
#include "engine/directory_test_util.h"
#include "engine/disk_kv_store_test_util.h"
#include "engine/engine_events.h"
#include "engine/store_file.h"

namespace zelkon::engine {
namespace {

using testing::bytes_of;
using testing::TreeTest;

// Checks snapshots at two levels. The fixture's tests run against a real engine from TreeTest:
// they store files to move HEAD, take snapshots through snap() and look at the list, the counters
// and the events, two of them also after a reopen. The codec tests need no engine and work on
// encoded bytes, whose field offsets they add up by hand, so a change of the record layout has to
// be repeated there.
class SnapshotTest : public TreeTest {
 protected:
  // Moves HEAD as a side effect. A test that wants a further snapshot has to store something
  // first, or create_snapshot() returns the earlier one.
  void store(std::string_view path, std::string_view text) {
    auto r = store_file(engine(), RequestContext::system(), path, bytes_of(text), std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
  }
  Result<SnapshotInfo> snap(const std::string& name, std::map<std::string, std::string> meta = {},
                            const RequestContext& ctx = RequestContext::system()) {
    return version_manager::create_snapshot(engine(), ctx, name, std::move(meta));
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; a failed
  // listing counts as 0.
  std::size_t count() {
    auto l = list_snapshots(engine());
    EXPECT_TRUE(l) << l.error().display();
    return l ? l->size() : 0;
  }
};

TEST_F(SnapshotTest, RecordsHeadWithMetadataAndEvent) {
  store("/a.txt", "one");
  auto sink = std::make_shared<EngineEventBroadcaster>();
  std::vector<EngineEvent> events;
  sink->subscribe([&](const EngineEvent& e) { events.push_back(e); });
  const auto before = engine().counters()->snapshots.load();

  auto s = snap("first", {}, RequestContext{"u", sink});
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->root_hash, *engine().head_hash());
  // No metadata was passed, so the one member is the default added on creation.
  EXPECT_EQ(s->metadata, (std::map<std::string, std::string>{{"type", "manual"}}));
  EXPECT_EQ(engine().counters()->snapshots.load(), before + 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "versions_created");
  const auto& v = events[0].payload["versions"][0];
  EXPECT_EQ(v["name"], "first");
  EXPECT_EQ(v["version_type"], "snapshot");
  EXPECT_EQ(v["root_hash"], to_hex(s->root_hash));
  EXPECT_EQ(v["created_at"], s->created_at);

  // The snapshot survives a reopen and keeps its metadata.
  reopen();
  auto listed = list_snapshots(engine());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], *s);
}

TEST_F(SnapshotTest, NameInUseAndSameHeadWriteNothing) {
  store("/a.txt", "one");
  ASSERT_TRUE(snap("s1", {{"type", "auto"}}));
  // HEAD has not moved either, but the name check comes first, so this is an error and not a
  // return of s1.
  auto again = snap("s1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Already exists: Snapshot already exists: s1");

  // Another name for the same HEAD returns the first snapshot, unchanged.
  const auto counted = engine().counters()->snapshots.load();
  auto same = snap("s2", {{"who", "me"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->name, "s1");
  EXPECT_EQ(same->metadata, (std::map<std::string, std::string>{{"type", "auto"}}));
  EXPECT_EQ(engine().counters()->snapshots.load(), counted);
  EXPECT_EQ(count(), 1u);

  // The new file moves HEAD, so the name s2, which wrote nothing above, now makes a snapshot of
  // its own.
  store("/b.txt", "two");
  auto next = snap("s2", {{"who", "me"}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "s2");
  EXPECT_EQ(next->metadata.at("type"), "manual");
  EXPECT_EQ(count(), 2u);
}

// Writes the records straight to the engine, because create_snapshot() takes its time from the
// clock and would return the first snapshot again for an unchanged HEAD. The times go in as 3000,
// 1000, 2000, so neither insertion order nor its reverse passes.
TEST_F(SnapshotTest, ListIsOldestFirst) {
  const std::int64_t times[] = {3000, 1000, 2000};
  for (std::int64_t t : times) {
    SnapshotInfo info{
        fmt::format("at{}", t), Bytes(32, static_cast<std::uint8_t>(t / 1000)), t, {}};
    auto key = snapshot_key(engine(), info.name);
    ASSERT_TRUE(key);
    // The last argument, 4, is the type code that list_snapshots() asks for; with another one the
    // entries would not be listed.
    ASSERT_TRUE(engine().store_entry_flagged(5, *key, *info.encode(32), 4));
  }
  auto listed = list_snapshots(engine());
  ASSERT_TRUE(listed);
  std::vector<std::int64_t> order;
  for (const auto& s : *listed) order.push_back(s.created_at);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1000, 2000, 3000}));
}

// A delete writes a deletion record: an index rebuilt from the log (a kill that hits the first
// commit after a checkpoint leaves no hot tail) lists the snapshot as deleted still, and a
// snapshot of the same name taken after the delete as present.
TEST_F(SnapshotTest, ADeletedSnapshotStaysDeletedWhenTheIndexIsRebuilt) {
  store("/a.txt", "one");
  ASSERT_TRUE(snap("gone"));
  store("/b.txt", "two");
  ASSERT_TRUE(snap("again"));
  store("/c.txt", "three");
  ASSERT_TRUE(snap("kept"));
  ASSERT_TRUE(version_manager::delete_snapshot(engine(), "gone"));
  ASSERT_TRUE(version_manager::delete_snapshot(engine(), "again"));
  // Without a new HEAD the next call would return "kept", which was taken of the same tree, and
  // "again" would not be created.
  store("/d.txt", "four");
  ASSERT_TRUE(snap("again"));
  auto names = [&] {
    std::set<std::string> out;
    auto listed = list_snapshots(engine());
    EXPECT_TRUE(listed) << listed.error().display();
    if (listed) {
      for (const auto& s : *listed) out.insert(s.name);
    }
    return out;
  };
  const std::set<std::string> expected{"again", "kept"};
  EXPECT_EQ(names(), expected);
  // The engine is closed before its file is altered and opened again.
  engine_.reset();
  testing::spoil_hot_tail(path());
  // Has to exist before the reopen to catch the lines logged while opening.
  testing::KvLogLines logs;
  reopen();
  // Without a rebuild the next check could pass on the saved index alone and would say nothing
  // about the deletion records.
  ASSERT_TRUE(logs.contains(LogLevel::kInfo, "Rebuilding")) << "the open rebuilt the index";
  EXPECT_EQ(names(), expected);
  // A second delete of a deleted snapshot finds none.
  EXPECT_FALSE(version_manager::delete_snapshot(engine(), "gone"));
}

TEST(SnapshotInfoCodec, RoundTripAndHashWidth) {
  SnapshotInfo info{"n\u00e9", Bytes{1, 2, 3}, -5, {{"type", "auto"}, {"k", "v"}}};
  auto bytes = info.encode(32);
  ASSERT_TRUE(bytes);
  // The name takes 3 bytes, one for "n" and two for the accented letter. With 23 bytes of JSON the
  // record has 2 + 3 + 32 + 8 + 4 + 23 = 72 bytes.
  EXPECT_EQ(bytes->size(), 2 + 3 + 32 + 8 + 4 + std::string(R"({"k":"v","type":"auto"})").size());
  auto back = SnapshotInfo::decode(*bytes, 32, 0);
  ASSERT_TRUE(back) << back.error().display();
  Bytes padded(32, 0);
  padded[0] = 1, padded[1] = 2, padded[2] = 3;
  EXPECT_EQ(back->root_hash, padded);  // zero-filled to H
  EXPECT_EQ(back->metadata, info.metadata);
  EXPECT_EQ(back->created_at, -5);

  info.root_hash = Bytes(40, 7);
  EXPECT_EQ(SnapshotInfo::decode(*info.encode(32), 32, 0)->root_hash, Bytes(32, 7));  // cut

  SnapshotInfo empty{"e", Bytes(32, 0), 1, {}};
  auto e = *empty.encode(32);
  EXPECT_EQ(load_u32_le(e.data() + 2 + 1 + 32 + 8), 0u);  // an empty map is no text at all
  EXPECT_TRUE(SnapshotInfo::decode(e, 32, 0)->metadata.empty());

  // 65536 is the first length that a u16 cannot hold.
  SnapshotInfo long_name{std::string(65536, 'x'), {}, 0, {}};
  EXPECT_EQ(long_name.encode(32).error().display(),
            "Invalid input: Snapshot name too long: 65536 bytes exceeds u16 max (65535)");
}

// Damages one sound record in a different way for each check in decode. In it the name is at 2,
// the hash at 4, the time at 36, the metadata length at 44 and the JSON at 48.
TEST(SnapshotInfoCodec, DamagedRecords) {
  const Bytes good = *SnapshotInfo{"ab", Bytes(32, 9), 7, {{"type", "auto"}}}.encode(32);
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
  Bytes bad_utf8 = good;
  // Overwrites the first byte of the name; 0xFF does not occur in UTF-8.
  bad_utf8[2] = 0xFF;
  Bytes bad_json = good;
  // Replaces the opening brace, so the parser throws and the catch branch of decode is reached.
  bad_json[2 + 2 + 32 + 8 + 4] = '[';
  Bytes not_strings = *SnapshotInfo{"ab", Bytes(32, 9), 7, {}}.encode(32);
  const std::string numbers = R"({"n":1})";
  // The record was encoded without metadata and ends at byte 48. Setting the length to 7 and
  // appending the 7 bytes of text gives valid JSON that fails only because its member is a number.
  store_u32_le(not_strings.data() + 2 + 2 + 32 + 8, static_cast<std::uint32_t>(numbers.size()));
  put_bytes(not_strings, numbers);

  struct Case {
    Bytes bytes;
    std::string reason;
  } cases[] = {
      {cut(1), "SnapshotInfo data too short for name_length"},
      {cut(3), "SnapshotInfo data too short for name"},
      {bad_utf8, "Invalid UTF-8 in snapshot name"},
      {cut(4), "SnapshotInfo data too short for hash + timestamp + metadata_length"},
      {cut(good.size() - 1), "SnapshotInfo data too short for metadata_json"},
      {bad_json, "Failed to deserialize snapshot metadata: "},
      {not_strings, "Failed to deserialize snapshot metadata: "},
  };
  for (const auto& c : cases) {
    auto r = SnapshotInfo::decode(c.bytes, 32, 0);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptEntry);
    EXPECT_EQ(r.error().offset(), 0u);
    // Compares the start only, since the JSON failures go on with details that differ by cause.
    EXPECT_EQ(r.error().text().substr(0, c.reason.size()), c.reason);
  }
  // The bytes are sound here; the version alone is refused, before the data is looked at, and with
  // a kind of its own.
  EXPECT_EQ(SnapshotInfo::decode(good, 32, 1).error().kind(), EngineErrorKind::InvalidEntryVersion);
}

}  // namespace
}  // namespace zelkon::engine
