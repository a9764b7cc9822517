// Tests of the activity records: building, storing, listing and publishing.
#include "sync/activity.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "model/json.h"
#include "sync/sync_runner.h"
#include "sync/sync_test_util.h"

namespace zelkon::sync {
namespace {

using logging::CaptureLines;
using logging::Level;
using model::SyncEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempFolder;

// Size and time are fixed at 1000 bytes and 70 ms whatever the counts, so even a result with every
// count at zero reports moved bytes. A test that needs a pull that did nothing has to clear
// total_bytes itself.
PullStats pull_stats(std::uint64_t pulled, std::uint64_t deleted, std::uint64_t skipped,
                     std::uint64_t failed, std::uint64_t symlinks,
                     std::vector<std::string> errors = {}) {
  PullStats s;
  s.files_pulled = pulled;
  s.files_deleted = deleted;
  s.files_skipped = skipped;
  s.files_failed = failed;
  s.symlinks_pulled = symlinks;
  s.total_bytes = 1000;
  s.duration_ms = 70;
  s.errors = std::move(errors);
  return s;
}

// The fixed 24 bytes and 5 ms differ from the pull's 1000 and 70, so the sums of a full sync, 1024
// and 75, can only come from adding both parts.
PushStats push_stats(std::uint64_t pushed, std::uint64_t deleted, std::uint64_t skipped,
                     std::uint64_t failed, std::vector<std::string> errors = {}) {
  PushStats s;
  s.files_pushed = pushed;
  s.files_deleted = deleted;
  s.files_skipped = skipped;
  s.files_failed = failed;
  s.total_bytes = 24;
  s.duration_ms = 5;
  s.errors = std::move(errors);
  return s;
}

// The members that do not change from one build to the next.
struct Shape {
  std::string event_type;
  std::string summary;
  std::uint64_t files_affected;
  std::uint64_t bytes_transferred;
  std::uint64_t duration_ms;
  std::vector<std::string> errors;
  // Compares member by member, error texts included, so one EXPECT_EQ covers a record except for
  // its id, its time and its relationship.
  bool operator==(const Shape&) const = default;
};

// The braces fill Shape by position, so the order here must follow its declaration. Two swapped
// counters would still compile and would only show up as failing comparisons.
Shape shape(const SyncEvent& e) {
  return {e.event_type, e.summary, e.files_affected, e.bytes_transferred, e.duration_ms, e.errors};
}

// GoogleTest finds this operator through the namespace of Shape and uses it when a comparison
// fails. It prints just the number of errors, so two shapes that differ only in an error's text
// look alike in the failure message.
std::ostream& operator<<(std::ostream& out, const Shape& s) {
  return out << s.event_type << " '" << s.summary << "' " << s.files_affected << "/"
             << s.bytes_transferred << "/" << s.duration_ms << " errors=" << s.errors.size();
}

TEST(ActivityRecordTest, EachKindOfOutcomeGivesItsRecord) {
  struct Case {
    const char* name;
    SyncEvent record;
    Shape expected;
  };
  // The expected files_affected adds what was moved, deleted or linked, but neither skipped nor
  // failed files: the first pull gives 3 + 1 + 1 = 5, the push 4 + 2 = 6. The full sync that only
  // pulled gives 0 + 2 + 3 = 5, where the 3 links are counted although its summary text does not
  // mention them.
  const Case cases[] = {
      {"pull",
       pull_activity_record("r1", "Docs", pull_stats(3, 1, 5, 2, 1, {"e1", "e2"})),
       {"pull", "pulled=3, deleted=1, skipped=5, failed=2, symlinks=1", 5, 1000, 70, {"e1", "e2"}}},
      {"push",
       push_activity_record("r1", "Docs", push_stats(4, 2, 9, 1, {"p1"})),
       {"push", "pushed=4, deleted=2, skipped=9, failed=1", 6, 24, 5, {"p1"}}},
      {"error",
       error_activity_record("r1", "Docs", "server error: boom"),
       {"error", "server error: boom", 0, 0, 0, {"server error: boom"}}},
      {"full sync of both parts",
       full_sync_activity_record(
           "r1", "Docs",
           SyncOutcome{pull_stats(2, 0, 0, 0, 0, {"a"}), push_stats(1, 0, 3, 0, {"b"})}),
       {"full_sync",
        "pull(pulled=2, deleted=0, failed=0), push(pushed=1, deleted=0, failed=0)",
        3,
        1024,
        75,
        {"a", "b"}}},
      {"full sync that only pushed",
       full_sync_activity_record("r1", "Docs", SyncOutcome{std::nullopt, push_stats(1, 1, 0, 2)}),
       {"full_sync", "push(pushed=1, deleted=1, failed=2)", 2, 24, 5, {}}},
      {"full sync that only pulled",
       full_sync_activity_record("r1", "Docs",
                                 SyncOutcome{pull_stats(0, 2, 7, 1, 3), std::nullopt}),
       {"full_sync", "pull(pulled=0, deleted=2, failed=1)", 5, 1000, 70, {}}},
      {"full sync with neither part",
       full_sync_activity_record("r1", "Docs", SyncOutcome{}),
       {"full_sync", "no-op", 0, 0, 0, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape(c.record), c.expected) << c.name;
    // Shape leaves the relationship out, so it is checked separately for every kind of record.
    EXPECT_EQ(c.record.relationship_id, "r1") << c.name;
    EXPECT_EQ(c.record.relationship_name, "Docs") << c.name;
  }
}

TEST(ActivityRecordTest, EveryRecordGetsANewVersion4IdAndTheCurrentTime) {
  // The fixed 4 is the version digit, and [89ab] is the digit whose top two bits are 10, the
  // variant of standard UUIDs. Upper-case digits do not match.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto before = model::unix_millis_now();
  auto first = error_activity_record("r1", "Docs", "x");
  auto second = error_activity_record("r1", "Docs", "x");
  const auto after = model::unix_millis_now();
  EXPECT_TRUE(std::regex_match(first.id, uuid)) << first.id;
  EXPECT_NE(first.id, second.id);
  // The two clock readings enclose both builds. The bounds include equality because all four
  // moments may fall within the same millisecond.
  EXPECT_GE(first.timestamp, before);
  EXPECT_LE(second.timestamp, after);
  EXPECT_GT(before, 1'600'000'000'000);  // milliseconds, not seconds
}

TEST(ActivityRecordTest, TheDocumentIsNamedByTimestampAndIdPrefix) {
  SyncEvent record;
  record.relationship_id = "r1";
  record.timestamp = 1700000000123;
  record.id = "abcdef12-3456-4789-8abc-def012345678";
  EXPECT_EQ(activity_document_path(record), "/sync/activity/r1/1700000000123-abcdef12.json");
  // With the long id above, the first eight characters, "abcdef12", go into the name. An id
  // shorter than that is used whole and not padded.
  record.id = "short";
  EXPECT_EQ(activity_document_path(record), "/sync/activity/r1/1700000000123-short.json");
}

class ActivityStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, which is why the tests
  // dereference store_ without checking it.
  void SetUp() override {
    auto opened = state::StateStore::open((folder_.path() / "state.zelkon").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_.emplace(std::move(*opened));
  }
  SyncEvent record_at(std::int64_t timestamp,
                      std::string id = "00000000-0000-4000-8000-000000000000") {
    // The fresh id and time are overwritten below, so two calls with the same arguments give equal
    // records and a test can rebuild one to compare with. As the default id is shared, records are
    // told apart in the store by their timestamp; the same timestamp and id prefix would name the
    // same document.
    auto record = error_activity_record("r1", "Docs", fmt::format("at {}", timestamp));
    record.timestamp = timestamp;
    record.id = std::move(id);
    return record;
  }

  // Members are destroyed in reverse order, so the store, whose database file lies in this folder,
  // goes before the folder object does. Keep this declaration first.
  TempFolder folder_{"activity"};
  std::optional<state::StateStore> store_;
};

TEST_F(ActivityStoreTest, ARelationshipWithoutRecordsListsNothing) {
  auto listed = list_sync_activity(*store_, "never-synced", 50);
  // A relationship the store knows nothing of is a successful empty listing, not an error the
  // caller has to handle.
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, IsEmpty());
}

TEST_F(ActivityStoreTest, IdsThatWouldLeaveTheActivityFolderAreRefused) {
  // Stored next to the activity folder: a ".." id must neither write nor list there.
  ASSERT_TRUE(put_sync_activity(*store_, record_at(1000)).has_value());
  // The ids cover the steps ".." and "." alone, the empty id, and ids with a slash in them.
  // Storing under one is an error the caller sees, while listing one succeeds with no records.
  for (const char* id : {"..", ".", "", "r1/..", "../r1", "a/b"}) {
    auto record = record_at(2000);
    record.relationship_id = id;
    auto stored = put_sync_activity(*store_, record);
    ASSERT_FALSE(stored.has_value()) << id;
    EXPECT_EQ(stored.error().kind(), ApiError::Kind::kBadRequest) << id;
    auto listed = list_sync_activity(*store_, id, 50);
    ASSERT_TRUE(listed.has_value()) << id;
    EXPECT_THAT(*listed, IsEmpty()) << id;
  }
  // The record stored before the loop must still be the only one here. "r1/.." and "../r1" are the
  // ids that come closest to this folder.
  EXPECT_EQ(list_sync_activity(*store_, "r1", 50)->size(), 1u);
}

TEST_F(ActivityStoreTest, StoredRecordsReadBackWhole) {
  ASSERT_TRUE(log_pull(*store_, "r1", "Docs", pull_stats(1, 0, 0, 0, 0, {"warn"})).has_value());
  ASSERT_TRUE(log_push(*store_, "r1", "Docs", push_stats(1, 0, 0, 0)).has_value());
  ASSERT_TRUE(record_error_activity(*store_, "r1", "Docs", "server error: x").has_value());
  ASSERT_TRUE(log_full_sync(*store_, "r1", "Docs", SyncOutcome{}).has_value());
  // Belongs to another relationship, so it must not raise the count of four expected for r1.
  ASSERT_TRUE(log_pull(*store_, "r2", "Other", pull_stats(1, 0, 0, 0, 0)).has_value());
  auto listed = list_sync_activity(*store_, "r1", 50);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 4u);
  // The records may be written within one millisecond, and their order then depends on random ids.
  // A multiset ignores the order but still notices a kind that is missing or listed twice.
  std::multiset<std::string> kinds;
  for (const auto& record : *listed) {
    kinds.insert(record.event_type);
    auto stored = store_->get_json<SyncEvent>(activity_document_path(record));
    // Two layers are checked: the outer one says whether the read worked, the inner one whether a
    // document was there. The double dereference below needs both.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(**stored, record);
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"pull", "push", "error", "full_sync"}));
}

TEST_F(ActivityStoreTest, TheNewestRecordsComeFirstUpToTheLimit) {
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(put_sync_activity(*store_, record_at(1700000000000 + i * 1000)).has_value());
  auto listed = list_sync_activity(*store_, "r1", 50);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 50u);
  // The sixty records run from i = 0 to i = 59, one second apart. The first one listed is i = 59,
  // at 1700000059000, and the fiftieth is i = 10, at 1700000010000, so the ten oldest are left
  // out.
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*listed)[i].timestamp, 1700000000000 + (59 - i) * 1000);
  // A limit of zero means no records, not an unlimited listing.
  EXPECT_THAT(*list_sync_activity(*store_, "r1", 0), IsEmpty());
}

TEST_F(ActivityStoreTest, RecordsOfOneMillisecondAreOrderedByIdPrefixDescending) {
  ASSERT_TRUE(put_sync_activity(*store_, record_at(5000, "aaaaaaaa-1")).has_value());
  ASSERT_TRUE(put_sync_activity(*store_, record_at(5000, "bbbbbbbb-1")).has_value());
  ASSERT_TRUE(put_sync_activity(*store_, record_at(4000, "ffffffff-1")).has_value());
  auto listed = list_sync_activity(*store_, "r1", 10);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.id);
  // Time decides before the id does: "ffffffff-1" has the highest prefix but is one second older,
  // so it comes last. The two records at 5000 are ordered by prefix alone.
  EXPECT_THAT(ids, ElementsAre("bbbbbbbb-1", "aaaaaaaa-1", "ffffffff-1"));
}

TEST_F(ActivityStoreTest, AnUnreadableDocumentIsSkippedNotReplaced) {
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(put_sync_activity(*store_, record_at(1700000000000 + i * 1000)).has_value());
  // A document among the newest that is not an activity record.
  const std::string odd = "/sync/activity/r1/1700000055000-00000000.json";
  // The document is valid JSON of another type. Its path is the one record_at gives for i = 55, so
  // it takes the place of that record and the folder still holds sixty documents.
  ASSERT_TRUE(store_->put_json(odd, model::ClientIdentity{"id", "name"}).has_value());
  // Capturing starts after the writes, so the warning expected below can only come from the
  // listing.
  CaptureLines log;
  auto listed = list_sync_activity(*store_, "r1", 50);
  ASSERT_TRUE(listed.has_value());
  // The fifty newest documents are i = 59 down to i = 10, and i = 55 among them cannot be read,
  // which leaves 49. The limit thus counts documents before they are parsed: i = 9 is not fetched
  // to fill the gap, and i = 10 stays the last.
  EXPECT_EQ(listed->size(), 49u);
  EXPECT_EQ(listed->back().timestamp, 1700000000000 + 10 * 1000);
  EXPECT_TRUE(log.contains(Level::kWarn, state::kLogTarget, "corrupt JSON at " + odd));
}

TEST_F(ActivityStoreTest, HeldRecordsAreListedAtOnceAndWrittenWithTheNextStoredOne) {
  // Asks the store for the document itself, because a listing shows held and written records alike
  // and could not tell them apart.
  auto written = [&](const SyncEvent& record) {
    auto there = store_->exists(activity_document_path(record));
    return there.has_value() && *there;
  };
  auto timestamps = [&](std::size_t limit) {
    std::vector<std::int64_t> out;
    // The result is kept in a named variable so that the vector outlives the loop that runs over a
    // reference into it. A failed listing makes value() throw, which ends the test.
    const auto listed = list_sync_activity(*store_, "r1", limit);
    for (const auto& record : listed.value()) out.push_back(record.timestamp);
    return out;
  };
  // A listing kept from before a hold is out of date.
  const auto generation = store_->activity_generation();
  ASSERT_TRUE(hold_sync_activity(*store_, record_at(3000)).has_value());
  EXPECT_GT(store_->activity_generation(), generation);
  EXPECT_FALSE(written(record_at(3000)));
  EXPECT_THAT(*list_sync_activity(*store_, "r1", 50), ElementsAre(record_at(3000)));

  // Another relationship's, in a folder the database does not have yet.
  auto other = record_at(500);
  other.relationship_id = "r2";
  ASSERT_TRUE(hold_sync_activity(*store_, other).has_value());
  EXPECT_THAT(*list_sync_activity(*store_, "r2", 50), ElementsAre(other));

  ASSERT_TRUE(hold_sync_activity(*store_, record_at(1000)).has_value());
  // Storing one record also writes everything held so far, here 3000, 1000 and the record of r2,
  // so holding is not limited to the relationship being stored.
  ASSERT_TRUE(put_sync_activity(*store_, record_at(2000)).has_value());
  for (const auto& record : {record_at(3000), record_at(2000), record_at(1000), other})
    EXPECT_TRUE(written(record)) << record.timestamp;
  EXPECT_THAT(timestamps(50), ElementsAre(3000, 2000, 1000));

  // Stored and held ones interleave by time, and the limit counts both.
  ASSERT_TRUE(hold_sync_activity(*store_, record_at(2500)).has_value());
  EXPECT_THAT(timestamps(50), ElementsAre(3000, 2500, 2000, 1000));
  // Of the two records returned, 3000 comes from the database and 2500 is still held. The limit
  // therefore applies after both sources are merged, not to each one.
  EXPECT_THAT(timestamps(2), ElementsAre(3000, 2500));
  EXPECT_THAT(*list_sync_activity(*store_, "r1", 50),
              ElementsAre(record_at(3000), record_at(2500), record_at(2000), record_at(1000)));
}

TEST_F(ActivityStoreTest, HeldRecordsAreWrittenOnceTheLimitIsReachedOrWhenAskedFor) {
  // The folder is asked for first because it does not exist until something is written, and that
  // counts as zero. The return type is spelled out since the two returns, an int and a size, would
  // otherwise deduce different types.
  auto written_count = [&]() -> std::size_t {
    if (!store_->exists("/sync/activity/r1/").value_or(false)) return 0;
    return store_->list("/sync/activity/r1/").value().size();
  };
  // Counting from 1 holds one record fewer than the limit, so nothing is written yet. The
  // timestamps start at 1001 and must stay below 5000, and the listing limit of 1000 must stay
  // above kHeldActivityLimit, should that constant ever grow.
  for (std::size_t i = 1; i < kHeldActivityLimit; ++i)
    ASSERT_TRUE(hold_sync_activity(*store_, record_at(1000 + i)).has_value());
  EXPECT_EQ(written_count(), 0u);
  EXPECT_EQ(list_sync_activity(*store_, "r1", 1000)->size(), kHeldActivityLimit - 1);
  // The record that reaches the limit is written together with those before it, so the document
  // count goes from zero straight to the limit.
  ASSERT_TRUE(hold_sync_activity(*store_, record_at(5000)).has_value());
  EXPECT_EQ(written_count(), kHeldActivityLimit);
  EXPECT_EQ(list_sync_activity(*store_, "r1", 1000)->size(), kHeldActivityLimit);

  // Holding starts again from empty after a write: this single record stays in memory until
  // write_held_activity is called.
  ASSERT_TRUE(hold_sync_activity(*store_, record_at(6000)).has_value());
  EXPECT_EQ(written_count(), kHeldActivityLimit);
  ASSERT_TRUE(write_held_activity(*store_).has_value());
  EXPECT_EQ(written_count(), kHeldActivityLimit + 1);
  EXPECT_EQ(list_sync_activity(*store_, "r1", 1000)->front(), record_at(6000));
  // Nothing held: nothing to write.
  ASSERT_TRUE(write_held_activity(*store_).has_value());
  EXPECT_EQ(written_count(), kHeldActivityLimit + 1);
}

TEST(ActivityRecordTest, OnlyAReplicationThatMovedNothingAndFailedNothingChangedNothing) {
  auto kept = pull_stats(0, 0, 4, 0, 0);
  kept.remote_deletes_kept = 1;
  auto quiet_pull = pull_stats(0, 0, 4, 0, 0);
  // Cleared because moved bytes count as a change even when all counts are zero, as the case "a
  // pull that moved bytes" shows with the builder's 1000. The push below is cleared of its 24
  // bytes for the same reason.
  quiet_pull.total_bytes = 0;
  auto quiet_push = push_stats(0, 0, 9, 0);
  quiet_push.total_bytes = 0;
  struct Case {
    const char* name;
    SyncOutcome outcome;
    bool nothing;
  };
  const Case cases[] = {
      {"neither part", SyncOutcome{}, true},
      {"both parts skipped files only", SyncOutcome{quiet_pull, quiet_push}, true},
      {"a pull that pulled", SyncOutcome{pull_stats(1, 0, 0, 0, 0), quiet_push}, false},
      {"a pull that deleted", SyncOutcome{pull_stats(0, 1, 0, 0, 0), quiet_push}, false},
      {"a pull that failed", SyncOutcome{pull_stats(0, 0, 0, 1, 0), quiet_push}, false},
      {"a pull that placed a link", SyncOutcome{pull_stats(0, 0, 0, 0, 1), quiet_push}, false},
      {"a pull with an error", SyncOutcome{pull_stats(0, 0, 0, 0, 0, {"e"}), quiet_push}, false},
      {"a pull that kept remote deletions", SyncOutcome{kept, quiet_push}, false},
      {"a pull that moved bytes", SyncOutcome{pull_stats(0, 0, 0, 0, 0), quiet_push}, false},
      {"a push that pushed", SyncOutcome{quiet_pull, push_stats(1, 0, 0, 0)}, false},
      {"a push that deleted", SyncOutcome{std::nullopt, push_stats(0, 1, 0, 0)}, false},
      {"a push that failed", SyncOutcome{quiet_pull, push_stats(0, 0, 0, 1)}, false},
      {"a push with an error",
       SyncOutcome{std::nullopt,
                   [] {
                     // With the bytes cleared and the pull absent, the error text is the only
                     // thing left that can make this outcome count as a change.
                     auto s = push_stats(0, 0, 0, 0, {"e"});
                     s.total_bytes = 0;
                     return s;
                   }()},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(changed_nothing(c.outcome), c.nothing) << c.name;
}

TEST(ActivityPublishTest, RecordsArePublishedCompactlyAsSyncActivity) {
  auto [sender, receiver] = events::event_bus();
  sync_activity_event(sender, "r1", "Docs", SyncOutcome{std::nullopt, push_stats(1, 0, 0, 0)});
  pull_activity_event(sender, "r1", "Docs", pull_stats(1, 0, 0, 0, 0));
  push_activity_event(sender, "r1", "Docs", push_stats(1, 0, 0, 0));
  error_activity_event(sender, "r1", "Docs", "server error: x");
  std::vector<std::string> kinds;
  for (int i = 0; i < 4; ++i) {
    // Does not wait: the four records were published above on this same thread and are already
    // queued. They arrive in the order they were sent, which the final check relies on.
    auto got = receiver.try_recv();
    ASSERT_EQ(got.status, events::Received::Status::kEvent);
    EXPECT_EQ(got.event.event, "sync_activity");
    EXPECT_TRUE(got.event.data.starts_with("{\"id\":\"")) << got.event.data;
    EXPECT_EQ(got.event.data.find('\n'), std::string::npos);
    auto record = model::from_json_bytes<SyncEvent>(got.event.data);
    ASSERT_TRUE(record.has_value()) << got.event.data;
    // Parsing the text and writing it again gives the same bytes, so the published JSON carries
    // nothing that SyncEvent would drop or reorder.
    EXPECT_EQ(model::to_json_compact(*record), got.event.data);
    kinds.push_back(record->event_type);
  }
  EXPECT_THAT(kinds, ElementsAre("full_sync", "pull", "push", "error"));
}

TEST(ActivityPublishTest, APullThatKeptRemoteDeletionsSaysSoAfterItsRecord) {
  auto [sender, receiver] = events::event_bus();
  PullStats kept = pull_stats(0, 0, 0, 0, 0);
  kept.remote_deletes_kept = 2;
  pull_activity_event(sender, "r1", "Docs", kept);
  // A full sync must pass on the kept deletions of its pull part just as a pull on its own does.
  sync_activity_event(sender, "r1", "Docs", SyncOutcome{kept, std::nullopt});
  // Nothing kept: the record alone.
  pull_activity_event(sender, "r1", "Docs", pull_stats(1, 0, 0, 0, 0));
  std::vector<std::string> seen;
  for (auto got = receiver.try_recv(); got.status == events::Received::Status::kEvent;
       got = receiver.try_recv()) {
    // The data of an activity record holds a random id and the current time, so only its name is
    // kept. Other events are kept with their data, which is the same on every run.
    seen.push_back(got.event.event == "sync_activity" ? "sync_activity"
                                                      : got.event.event + " " + got.event.data);
  }
  const std::string told = R"(remote_deletes_kept {"count":2,"relationship_id":"r1"})";
  EXPECT_THAT(seen, ElementsAre("sync_activity", told, "sync_activity", told, "sync_activity"));
}

TEST(ActivityPublishTest, PublishingWithoutSubscribersIsSilent) {
  // The receiver is moved into an inner scope and destroyed at its end, so the sender is left with
  // nobody to deliver to before the event is published.
  auto [sender, receiver] = events::event_bus();
  { auto gone = std::move(receiver); }
  CaptureLines log;
  error_activity_event(sender, "r1", "Docs", "x");
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(ActivityPublishTest, TheStoredAndThePublishedRecordAreBuiltSeparately) {
  auto a = full_sync_activity_record("r1", "Docs", SyncOutcome{});
  auto b = full_sync_activity_record("r1", "Docs", SyncOutcome{});
  // Two builds from one outcome agree in everything Shape holds but not in their ids, so the id
  // from a published event cannot be used to find the stored record.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(shape(a), shape(b));
}

TEST(PassSummaryTest, OnlyPartsThatMovedSomethingAreLogged) {
  struct Case {
    const char* name;
    SyncOutcome outcome;
    std::vector<std::string> lines;
  };
  // What counts here is narrower than in changed_nothing. The second case places two links and
  // carries the builder's byte counts, yet logs no line, whereas changed_nothing takes a placed
  // link for a change. Skipped files appear in a line but never cause one.
  const Case cases[] = {
      {"both moved",
       SyncOutcome{pull_stats(2, 1, 3, 0, 0), push_stats(1, 0, 4, 1)},
       {"pull for 'Docs': pulled=2, deleted=1, skipped=3, failed=0",
        "push for 'Docs': pushed=1, deleted=0, skipped=4, failed=1"}},
      {"only skipped files and links",
       SyncOutcome{pull_stats(0, 0, 3, 0, 2), push_stats(0, 0, 9, 0)},
       {}},
      {"a failure alone counts",
       SyncOutcome{pull_stats(0, 0, 0, 1, 0), std::nullopt},
       {"pull for 'Docs': pulled=0, deleted=0, skipped=0, failed=1"}},
      {"a deletion alone counts",
       SyncOutcome{std::nullopt, push_stats(0, 2, 0, 0)},
       {"push for 'Docs': pushed=0, deleted=2, skipped=0, failed=0"}},
      {"nothing ran", SyncOutcome{}, {}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines of the previous one out of the comparison.
    CaptureLines log;
    log_pass_summaries("Docs", c.outcome);
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.level, Level::kInfo);
      EXPECT_EQ(line.target, kRunnerLogTarget);
      lines.push_back(line.message);
    }
    // Comparing whole vectors also fixes the number of lines and their order, the pull before the
    // push.
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace zelkon::sync
