// Tests of the change-event payloads and their hand-over to a request context's sink.
#include "engine/engine_events.h"

#include <gtest/gtest.h>

#include <regex>

namespace zelkon::engine {
namespace {

// Checks the JSON shape of both payload records and the path of an event from emit_engine_event()
// through a broadcaster to its receivers. Optional members are tested both present and absent, and
// delivery is tested with a sink, after unsubscribing, without a sink and with a receiver that
// throws.
TEST(EngineEvents, EntryPayloadMembers) {
  EntryEventData empty{.path = "/a", .size = 0, .hash = "", .created_at = 5, .updated_at = 6};
  const auto j = empty.to_json();
  // The members come out sorted by name, because nlohmann::json keeps object keys ordered.
  EXPECT_EQ(j.dump(),
            R"({"content_type":null,"created_at":5,"entry_type":"file","hash":"","path":"/a",)"
            R"("size":0,"updated_at":6})");
  EXPECT_FALSE(j.contains("previous_hash"));

  EntryEventData typed = empty;
  typed.content_type = "text/plain";
  typed.previous_hash = "ab";
  // A negative time must stay negative, which an unsigned conversion would break.
  typed.created_at = -1;
  EXPECT_EQ(typed.to_json()["content_type"], "text/plain");
  EXPECT_EQ(typed.to_json()["previous_hash"], "ab");
  EXPECT_EQ(typed.to_json()["created_at"], -1);
  EXPECT_EQ(entries_payload(empty), (nlohmann::json{{"entries", {j}}}));
}

TEST(EngineEvents, VersionPayloadMembers) {
  VersionEventData v{
      .name = "s", .version_type = "snapshot", .root_hash = "00ff", .created_at = 42};
  EXPECT_EQ(versions_payload(v).dump(),
            R"({"versions":[{"created_at":42,"name":"s","root_hash":"00ff",)"
            R"("version_type":"snapshot"}]})");
  // Clearing both optionals shows the difference: created_at disappears, while version_type stays
  // as null.
  v.created_at.reset();
  v.version_type.reset();
  EXPECT_FALSE(v.to_json().contains("created_at"));
  EXPECT_TRUE(v.to_json()["version_type"].is_null());
}

TEST(EngineEvents, EmitReachesSinkWithEnvelope) {
  auto sink = std::make_shared<EngineEventBroadcaster>();
  std::vector<EngineEvent> got;
  const auto id = sink->subscribe([&](const EngineEvent& e) { got.push_back(e); });
  RequestContext ctx{"alice", sink};
  emit_engine_event(ctx, "entries_created", nlohmann::json{{"x", 1}});
  emit_engine_event(ctx, "entries_deleted", nlohmann::json{{"x", 2}});
  // Stops the test here if an event is missing, before got is indexed.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event_type, "entries_created");
  EXPECT_EQ(got[0].user, "alice");
  EXPECT_EQ(got[0].payload["x"], 1);
  // The bound is in milliseconds; a clock value in seconds would fall far below it.
  EXPECT_GT(got[0].timestamp, 1600000000000);
  EXPECT_FALSE(got[0].origin);
  // Fixes the version digit to 4 and the variant digit to 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(got[0].id, uuid)) << got[0].id;
  EXPECT_NE(got[0].id, got[1].id);

  sink->unsubscribe(id);
  emit_engine_event(ctx, "entries_created", nlohmann::json::object());
  EXPECT_EQ(got.size(), 2u);
}

TEST(EngineEvents, SystemContextDropsAndThrowingReceiverIsContained) {
  emit_engine_event(RequestContext::system(), "entries_created", nlohmann::json::object());
  auto sink = std::make_shared<EngineEventBroadcaster>();
  sink->subscribe([](const EngineEvent&) { throw std::runtime_error("receiver broke"); });
  // The empty braces pass a null JSON payload. The receiver's exception has to end inside the emit
  // call.
  EXPECT_NO_THROW(emit_engine_event(RequestContext{"u", sink}, "versions_created", {}));
}

}  // namespace
}  // namespace zelkon::engine
