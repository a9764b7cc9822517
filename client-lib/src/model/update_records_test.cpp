// Tests of the update records: the service's answer, the signed envelope, and the status
// and progress forms the local API writes.
#include "model/update_records.h"

#include <gtest/gtest.h>

#include "model/record_testing.h"

namespace zelkon::model {
namespace {

using testing::json_failure;
using testing::json_value_failure;

// Exercises the update records against literal JSON, in both directions. Reading takes two routes:
// from bytes, where failures end in a line and column, and from an already parsed JSON value,
// where they carry no position. The table-driven tests compare whole failure messages, with "ok"
// standing for a successful read, so a changed wording fails them just as a changed rule does. The
// writing tests pin member order and the choice between a null and a left-out key, and then read
// the text back to compare whole records.
TEST(VersionResponse, Reading) {
  const struct {
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {R"({"version":"1.2.3"})", "ok"},
      {R"(["1.2.3"])", "ok"},
      {R"({"version":"1.2.3","signed_manifest":null,"size":null,"released_at":null})", "ok"},
      {R"([])",
       "invalid length 0, expected struct VersionResponse with 10 elements at line 1 column 2"},
      {R"({})", "missing field `version` at line 1 column 2"},
      {R"({"version":"1.2.3","size":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 29"},
      {R"({"version":"1.2.3","size":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
      {R"({"version":"1.2.3","released_at":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 34"},
      {R"(["1",null,null,null,null,null,null,null,null,null,null])",
       "trailing characters at line 1 column 51"},
      {R"("1.2.3")",
       "invalid type: string \"1.2.3\", expected struct VersionResponse at line 1 column 7"},
  };
  // Columns are one-based and name the last character consumed. In the case with size 1.5 the
  // number fills columns 27 to 29, so 29 is reported. In the eleven-element array the tenth
  // element ends at column 49 and the comma is column 50, so the surplus element is refused at its
  // first character, column 51.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_failure<VersionResponse>(c.text), c.failure);
  }
  // Comparing the whole record also proves that each absent member reads as an empty optional.
  EXPECT_EQ(from_json_bytes<VersionResponse>(R"({"version":"1.2.3"})"),
            VersionResponse{.version = "1.2.3"});
  EXPECT_EQ(from_json_bytes<VersionResponse>(R"(["1.2.3"])"), VersionResponse{.version = "1.2.3"});
  // The size is a signed 64-bit number and its sign is not checked on reading, so -1 arrives
  // unchanged.
  EXPECT_EQ(from_json_bytes<VersionResponse>(R"({"version":"1","size":-1})")->size, -1);
  // A text that is no date-time fails the whole answer, with the date reader's message.
  EXPECT_NE(json_failure<VersionResponse>(R"({"version":"1","released_at":"yesterday"})"), "ok");
}

TEST(VersionResponse, AllMembers) {
  // Covers the object form with every member set, plus an unknown one that must be skipped without
  // failing the read.
  const auto read = from_json_bytes<VersionResponse>(
      R"({"version":"1.2.3","released_at":"2026-05-01T10:00:00+02:00","release_notes_url":"n",)"
      R"("platform":"linux-x86_64","download_url":"d","size":-7,"sha256":"AB",)"
      R"("signed_manifest":{"version":"1.2.3","platforms":{}},"key_id":"k","signature":"s",)"
      R"("unknown":[1]})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The offset is folded into UTC on reading: 10:00 at +02:00 is written back as 08:00Z.
  EXPECT_EQ(format_rfc3339(*read->released_at), "2026-05-01T08:00:00Z");
  EXPECT_EQ(read->platform, "linux-x86_64");
  EXPECT_EQ(read->size, -7);
  ASSERT_TRUE(read->signed_manifest.has_value());
  // The held manifest does not keep the member order of the answer. Its keys come out sorted, so
  // "platforms" precedes "version" although the text had them the other way round.
  EXPECT_EQ(read->signed_manifest->dump(), R"({"platforms":{},"version":"1.2.3"})");
  EXPECT_EQ(read->signature, "s");
  // The array form may stop after any element.
  const auto short_array = from_json_bytes<VersionResponse>(R"(["1",null,"notes"])");
  // Elements are matched by position, so the null in second place leaves released_at empty and the
  // third element is the notes URL. Members past the end stay empty.
  ASSERT_TRUE(short_array.has_value()) << short_array.error().message;
  EXPECT_EQ(short_array->release_notes_url, "notes");
  EXPECT_EQ(short_array->signature, std::nullopt);
}

TEST(SignedManifest, ReadingFromTheHeldValue) {
  const struct {
    // Holding the reader as a function pointer lets one table cover both record types.
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {json_value_failure<SignedManifest>, R"({"platforms":{}})", "ok"},
      {json_value_failure<SignedManifest>, R"({"version":"1.2.3"})", "ok"},
      {json_value_failure<SignedManifest>, R"([])", "ok"},
      {json_value_failure<SignedManifest>, R"(["1",{},3])",
       "invalid length 3, expected fewer elements in array"},
      {json_value_failure<SignedManifest>, R"({"version":"1.2.3","platforms":null})",
       "invalid type: null, expected a map"},
      {json_value_failure<SignedManifest>, R"({"version":5})",
       "invalid type: integer `5`, expected a string"},
      {json_value_failure<SignedManifest>, R"(true)",
       "invalid type: boolean `true`, expected struct SignedManifest"},
      {json_value_failure<SignedManifest>, R"({"platforms":{"linux-x86_64":{"sha256":"ab"}}})",
       "missing field `file`"},
      {json_value_failure<SignedPlatformEntry>, R"({"file":"f","sha256":"ab"})", "ok"},
      {json_value_failure<SignedPlatformEntry>, R"({"sha256":"ab"})", "missing field `file`"},
      {json_value_failure<SignedPlatformEntry>, R"({})", "missing field `file`"},
      {json_value_failure<SignedPlatformEntry>, R"({"file":"f"})", "missing field `sha256`"},
      {json_value_failure<SignedPlatformEntry>, R"({"file":null,"sha256":"ab"})",
       "invalid type: null, expected a string"},
      {json_value_failure<SignedPlatformEntry>, R"({"file":"f","size":1.5,"sha256":"ab"})",
       "invalid type: floating point `1.5`, expected i64"},
      {json_value_failure<SignedPlatformEntry>, R"(["f"])",
       "invalid length 2, expected struct SignedPlatformEntry with 3 elements"},
      {json_value_failure<SignedPlatformEntry>, R"(["f",10])",
       "invalid length 2, expected struct SignedPlatformEntry with 3 elements"},
      {json_value_failure<SignedPlatformEntry>, R"([])",
       "invalid length 0, expected struct SignedPlatformEntry with 3 elements"},
      {json_value_failure<SignedPlatformEntry>, R"(["f",null,"ab"])", "ok"},
      {json_value_failure<SignedPlatformEntry>, R"(["f",1,"ab","x"])",
       "invalid length 4, expected fewer elements in array"},
      {json_value_failure<SignedPlatformEntry>, R"("f")",
       "invalid type: string \"f\", expected struct SignedPlatformEntry"},
  };
  // The manifest may lack either member, while an entry needs file and sha256 and may lack only
  // size. In array form the reported length is the position of the first required element that is
  // absent: both ["f"] and ["f",10] say 2, because the missing size is tolerated and sha256
  // belongs at index 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.failure);
  }

  // One platform uses the object form and the other the array form, which shows that entries of
  // both kinds can be mixed in one map. The null in the array is an absent size.
  const auto manifest = from_json_value<SignedManifest>(JsonValue::parse(
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"file":"zc","size":10,"sha256":"ab"},)"
      R"("darwin-arm64":["zm",null,"cd"]}})"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  const SignedManifest expected{.version = "1.2.3",
                                .platforms = {{"darwin-arm64", {"zm", std::nullopt, "cd"}},
                                              {"linux-x86_64", {"zc", 10, "ab"}}}};
  EXPECT_EQ(*manifest, expected);
  EXPECT_EQ(from_json_value<SignedManifest>(JsonValue::parse(R"(["1"])"))->version, "1");
}

TEST(UpdateStatus, Written) {
  // Empty optionals are written as null, except the three envelope members at the end, whose keys
  // are left out altogether.
  EXPECT_EQ(to_json_compact(UpdateStatus{}),
            R"({"available":false,"current_version":"","latest_version":null,)"
            R"("release_notes_url":null,"download_url":null,"size":null,"sha256":null,)"
            R"("platform":"","last_checked":null,"error":null})");
  // The seconds value is 2026-05-01T10:00:00Z. The 1'500'000 nanoseconds are 1.5 milliseconds,
  // which the writer shows with six fraction digits as .001500. The manifest's keys are given
  // unsorted on purpose of the check below, which expects them sorted at both levels.
  const UpdateStatus status{
      .available = true,
      .current_version = "0.1.0",
      .latest_version = "0.2.0",
      .release_notes_url = "https://n",
      .download_url = "https://d",
      .size = -1,
      .sha256 = "ab",
      .platform = "linux-x86_64",
      .last_checked = DateTime{.seconds = 1'777'629'600, .nanoseconds = 1'500'000},
      .error = std::nullopt,
      .signed_manifest = JsonValue::parse(R"({"version":"0.2.0","platforms":{"b":1,"a":2}})"),
      .key_id = "key-1",
      .signature = "c2ln"};
  EXPECT_EQ(
      to_json_compact(status),
      R"({"available":true,"current_version":"0.1.0","latest_version":"0.2.0",)"
      R"("release_notes_url":"https://n","download_url":"https://d","size":-1,)"
      R"("sha256":"ab","platform":"linux-x86_64","last_checked":"2026-05-01T10:00:00.001500Z",)"
      R"("error":null,"signed_manifest":{"platforms":{"a":2,"b":1},"version":"0.2.0"},)"
      R"("key_id":"key-1","signature":"c2ln"})");
  // Only the envelope is missing: its key is left out, never written as null.
  UpdateStatus without_envelope = status;
  without_envelope.signed_manifest.reset();
  const std::string written = to_json_compact(without_envelope);
  EXPECT_EQ(written.find("signed_manifest"), std::string::npos) << written;
  // With the manifest gone, key_id must follow error directly, so each envelope member is left out
  // on its own and not as a group.
  EXPECT_NE(written.find(R"("error":null,"key_id":"key-1")"), std::string::npos) << written;
  // A key that was left out has to read back as an empty optional, or the records would differ.
  EXPECT_EQ(from_json_bytes<UpdateStatus>(written), without_envelope);
  EXPECT_EQ(from_json_bytes<UpdateStatus>(to_json_compact(status)), status);
}

TEST(UpdateProgress, EveryPhaseCarriesOnlyItsMembers) {
  const struct {
    UpdateProgress event;
    std::string_view line;
  } cases[] = {
      {UpdateProgress::downloading(512, 900), R"({"phase":"downloading","bytes":512,"total":900})"},
      {UpdateProgress::downloading(0, 0), R"({"phase":"downloading","bytes":0,"total":0})"},
      {UpdateProgress::verifying(), R"({"phase":"verifying"})"},
      {UpdateProgress::staging(), R"({"phase":"staging"})"},
      {UpdateProgress::complete(), R"({"phase":"complete"})"},
      {UpdateProgress::error("failed to spawn relauncher"),
       R"({"phase":"error","message":"failed to spawn relauncher"})"},
  };
  // Each event is checked in both directions. A download of 0 of 0 bytes still writes both
  // numbers, so zero is not treated as absent.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_compact(c.event), c.line);
    EXPECT_EQ(from_json_bytes<UpdateProgress>(c.line), c.event);
  }
}

TEST(UpdateRecords, EveryRecordRoundTrips) {
  using testing::expect_json_round_trip;
  // Uses values that are easily lost on the way: 7 nanoseconds need all nine fraction digits,
  // INT64_MIN is the lowest size, and the manifest is an array holding a null, which must not turn
  // into an absent manifest.
  expect_json_round_trip(VersionResponse{.version = "1.2.3",
                                         .released_at = DateTime{.seconds = 5, .nanoseconds = 7},
                                         .release_notes_url = "n",
                                         .platform = "linux-x86_64",
                                         .download_url = "d",
                                         .size = INT64_MIN,
                                         .sha256 = "ab",
                                         .signed_manifest = JsonValue::parse(R"([null,{"a":1}])"),
                                         .key_id = "k",
                                         .signature = "s"});
  // An empty version is still a present one, so it must not trip the missing-field check.
  expect_json_round_trip(VersionResponse{.version = ""});
  // The empty braces in the second entry are an absent size, next to a first entry that has one.
  expect_json_round_trip(SignedManifest{
      .version = "1", .platforms = {{"linux-x86_64", {"f", 3, "ab"}}, {"x", {"g", {}, "cd"}}}});
  expect_json_round_trip(SignedManifest{});
  expect_json_round_trip(SignedPlatformEntry{"f", std::nullopt, "ab"});
}

}  // namespace
}  // namespace zelkon::model
