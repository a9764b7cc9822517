// Tests of reading remote directory listings and remote events.
#include "model/remote_listing.h"

#include <gtest/gtest.h>

#include "model/record_testing.h"

namespace zelkon::model {
namespace {

using testing::json_failure;

// Object and array forms may be mixed within one list, and both must fill the same members.
TEST(RemoteListing, EntriesWithDefaults) {
  // The first entry's "owner" is unknown and skipped with its nested object. The "link" array
  // stops after its ninth element, target, so effective_permissions keeps its default. Type 5 has
  // no named constant and is still kept as given.
  const auto read = from_json_bytes<DirectoryListingResponse>(
      R"({"items":[
           {"name":"a.txt","entry_type":2,"size":12,"created_at":-5,"updated_at":7,
            "content_type":"text/plain","path":"/r/a.txt","hash":"h","target":null,
            "effective_permissions":"-r--l---","owner":{"id":1}},
           {"name":"dir","entry_type":3},
           ["link",8,0,0,0,null,null,null,"../a.txt"],
           ["odd",5]],
          "total":4,"limit":null,"offset":0})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The first entry is positional and so depends on the declaration order of RemoteEntry; the
  // others name their members and leave the rest to the initialisers.
  const DirectoryListingResponse expected{
      .items = {{"a.txt", 2, 12, -5, 7, "text/plain", "/r/a.txt", "h", std::nullopt, "-r--l---"},
                {.name = "dir", .entry_type = kEntryTypeDirectory},
                {.name = "link", .entry_type = kEntryTypeSymlink, .target = "../a.txt"},
                {.name = "odd", .entry_type = 5}},
      .total = 4,
      .limit = std::nullopt,
      .offset = 0};
  EXPECT_EQ(*read, expected);

  EXPECT_EQ(from_json_bytes<DirectoryListingResponse>(R"({"items":[]})"),
            DirectoryListingResponse{});
  // From the outside in, the brackets are the listing, its items and one entry. The listing array
  // has one element, so total, limit and offset keep their defaults.
  EXPECT_EQ(from_json_bytes<DirectoryListingResponse>(R"([[["d",3]]])"),
            (DirectoryListingResponse{.items = {{.name = "d", .entry_type = 3}}}));
  // ItemsWrapper reads a full listing and keeps only its entries.
  EXPECT_EQ(from_json_bytes<ItemsWrapper>(R"({"total":1,"items":[["d",3]],"limit":1,"offset":0})"),
            (ItemsWrapper{.items = {{.name = "d", .entry_type = 3}}}));
  EXPECT_EQ(from_json_bytes<ItemsWrapper>(R"({"items":[]})"), ItemsWrapper{});
}

// The expected columns show where reading stops. A bad value is reported at its last character:
// the null for size ends at column 33. A missing field or short array is reported at the closing
// bracket, and a surplus array element where it begins. Null is refused for size, a plain integer,
// but accepted for total, which is optional.
TEST(RemoteListing, Failures) {
  const struct {
    // A function pointer lets one table hold rows for different record types.
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {json_failure<DirectoryListingResponse>,
       R"({"items":[{"name":"a","size":null,"entry_type":2}]})",
       "invalid type: null, expected u64 at line 1 column 33"},
      {json_failure<DirectoryListingResponse>, R"({"items":[{"name":"a"}]})",
       "missing field `entry_type` at line 1 column 22"},
      {json_failure<DirectoryListingResponse>, R"({"items":[{}]})",
       "missing field `name` at line 1 column 12"},
      {json_failure<DirectoryListingResponse>, R"({"items":[{"name":"a","entry_type":256}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 38"},
      {json_failure<DirectoryListingResponse>, R"({"items":[{"name":"a","entry_type":-1}]})",
       "invalid value: integer `-1`, expected u8 at line 1 column 37"},
      {json_failure<DirectoryListingResponse>, R"({"items":[["a"]]})",
       "invalid length 1, expected struct RemoteEntry with 10 elements at line 1 column 15"},
      {json_failure<DirectoryListingResponse>,
       R"({"items":[["a",2,0,0,0,null,null,null,null,null,1]]})",
       "trailing characters at line 1 column 49"},
      {json_failure<DirectoryListingResponse>, R"({"items":["a"]})",
       "invalid type: string \"a\", expected struct RemoteEntry at line 1 column 13"},
      {json_failure<DirectoryListingResponse>, R"({"items":[],"total":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {json_failure<DirectoryListingResponse>, R"({"items":[],"total":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {json_failure<DirectoryListingResponse>, R"({"items":[],"total":"3"})",
       "invalid type: string \"3\", expected u64 at line 1 column 23"},
      {json_failure<DirectoryListingResponse>, R"({"items":[],"total":null})", "ok"},
      {json_failure<DirectoryListingResponse>, R"({})", "missing field `items` at line 1 column 2"},
      {json_failure<DirectoryListingResponse>, R"([])",
       "invalid length 0, expected struct DirectoryListingResponse with 4 elements at line 1 "
       "column 2"},
      {json_failure<ItemsWrapper>, R"([[],1])", "trailing characters at line 1 column 5"},
      {json_failure<ItemsWrapper>, R"(5)",
       "invalid type: integer `5`, expected struct ItemsWrapper at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.failure);
  }
}

// Unknown members are dropped from the event itself ("x") but kept at every depth inside payload.
TEST(RemoteEvent, PayloadIsKeptWhole) {
  const auto read = from_json_bytes<RemoteEvent>(
      R"({"event_id":"e1","event_type":"entries_created","timestamp":-3,)"
      R"("payload":{"entries":[{"path":"/r/a","z":1,"a":null}],"extra":[true,1.5]},"x":0})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->event_type, "entries_created");
  EXPECT_EQ(read->timestamp, -3);
  // JsonValue sorts object keys, so the input order path, z, a is written as a, path, z.
  EXPECT_EQ(read->payload.dump(),
            R"({"entries":[{"a":null,"path":"/r/a","z":1}],"extra":[true,1.5]})");

  // A required member must be present, but for payload a null counts as present; leaving it out
  // fails, as the cases below show.
  const auto null_payload = from_json_bytes<RemoteEvent>(R"(["e","t",1,null])");
  ASSERT_TRUE(null_payload.has_value()) << null_payload.error().message;
  EXPECT_TRUE(null_payload->payload.is_null());

  // With both timestamp and payload absent, the failure names timestamp, the earlier one in
  // declaration order.
  const struct {
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {R"({"event_id":"e","event_type":"t","timestamp":1})",
       "missing field `payload` at line 1 column 47"},
      {R"({"event_id":"e","event_type":"t"})", "missing field `timestamp` at line 1 column 33"},
      {R"({"event_id":"e","event_type":"t","timestamp":"1","payload":1})",
       "invalid type: string \"1\", expected i64 at line 1 column 48"},
      {R"(["e","t",1])",
       "invalid length 3, expected struct RemoteEvent with 4 elements at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_failure<RemoteEvent>(c.text), c.failure);
  }

  // A payload nested past the reader's limit fails its event.
  const std::string deep = R"({"event_id":"e","event_type":"t","timestamp":1,"payload":)" +
                           std::string(200, '[') + std::string(200, ']') + "}";
  // Only the start of the message is compared, so the test does not depend on the position where
  // the reader gives up among the 200 nested arrays.
  EXPECT_TRUE(json_failure<RemoteEvent>(deep).starts_with("recursion limit exceeded"));
}

// Each value must survive the compact, indented and value forms. A member added to a record is
// exercised here only if one of these values sets it.
TEST(RemoteRecords, EveryRecordRoundTrips) {
  using testing::expect_json_round_trip;
  // One entry sets every member and the other leaves most at their defaults, so both filled and
  // empty optionals make the trip; limit and offset stay empty too.
  const DirectoryListingResponse listing{
      .items = {{"n", 2, 1, -1, 2, "c", "p", "h", "t", "crudlify"}, {.name = "d", .entry_type = 3}},
      .total = 2};
  expect_json_round_trip(listing);
  expect_json_round_trip(ItemsWrapper{listing.items});
  expect_json_round_trip(
      RemoteEvent{"e", "entries_deleted", 9, JsonValue::parse(R"({"entries":[]})")});
  // INT64_MIN is the edge case for signed numbers: its magnitude is one more than INT64_MAX, so it
  // cannot be read as a positive i64 and then negated. The default JsonValue is null, which must
  // come back as a present payload.
  expect_json_round_trip(RemoteEvent{"e", "t", INT64_MIN, JsonValue()});
}

}  // namespace
}  // namespace zelkon::model
