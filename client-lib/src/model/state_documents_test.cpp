// Tests of the state-store documents: their stored (indented) and compact forms and the
// failures of reading them back.
#include "model/state_documents.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model/record_testing.h"

namespace zelkon::model {
namespace {

using testing::json_failure;

// The members are set by designated initialisers, which must follow the declaration order of
// SyncEvent, so reordering the struct means reordering them here too. The values are chosen to
// strain the writer: the quotes in the name must be escaped, 18446744073709551615 is the largest
// u64 and would not fit a signed 64-bit integer, and -1 shows that a time before 1970 keeps its
// sign.
SyncEvent sample_event(std::vector<std::string> errors) {
  return {.id = "6f1c2a9e-0d4b-4c8e-9a51-3b7e2f0c1d22",
          .relationship_id = "r1",
          .relationship_name = "Docs \"main\"",
          .event_type = "pull",
          .summary = "pulled=2, deleted=0, skipped=1, failed=0, symlinks=0",
          .files_affected = 2,
          .bytes_transferred = 18446744073709551615u,
          .duration_ms = 42,
          .errors = std::move(errors),
          .timestamp = -1};
}

// The expected texts are spelled out in full because stored documents depend on the exact layout:
// two spaces per level, one space after each colon, members in table order and no newline after
// the closing brace.
TEST(StateDocumentsPretty, StoredShapes) {
  // Only the first three members are given, so pushed_since and filter stay empty and their keys
  // must be absent rather than written as null.
  EXPECT_EQ(to_json_pretty(SyncCheckpoint{"r1", "abc", 1700000000000}),
            "{\n"
            "  \"relationship_id\": \"r1\",\n"
            "  \"remote_root_hash\": \"abc\",\n"
            "  \"last_sync_at\": 1700000000000\n"
            "}");
  EXPECT_EQ(to_json_pretty(ClientIdentity{"id-1", "host"}),
            "{\n  \"id\": \"id-1\",\n  \"name\": \"host\"\n}");
  // The status is written through EnumSpellings, which is indexed by the enumerator's value:
  // kPendingPull is 2, and names[2] is "pending_pull". Reordering either list alone would change
  // what stored documents mean.
  EXPECT_EQ(to_json_pretty(FileSyncMeta{"a/b.txt", "ff", 3, -1, FileSyncStatus::kPendingPull, 9}),
            "{\n"
            "  \"path\": \"a/b.txt\",\n"
            "  \"content_hash\": \"ff\",\n"
            "  \"size\": 3,\n"
            "  \"modified_at\": -1,\n"
            "  \"sync_status\": \"pending_pull\",\n"
            "  \"last_synced_at\": 9\n"
            "}");

  const std::string no_errors = to_json_pretty(sample_event({}));
  // Ten members on a line each plus the two braces make 12 lines. The last line has no newline,
  // hence the 1 added to the count; an empty list must therefore stay on its member's line as [].
  EXPECT_EQ(std::count(no_errors.begin(), no_errors.end(), '\n') + 1, 12);
  EXPECT_NE(no_errors.find("\n  \"errors\": [],\n"), std::string::npos) << no_errors;

  // A list that holds something is opened out, one element per line at four spaces. The newline
  // inside the second error is written as a backslash and an n, so text content never adds a line
  // to the document.
  EXPECT_EQ(to_json_pretty(sample_event({"first", "second\nline"})),
            "{\n"
            "  \"id\": \"6f1c2a9e-0d4b-4c8e-9a51-3b7e2f0c1d22\",\n"
            "  \"relationship_id\": \"r1\",\n"
            "  \"relationship_name\": \"Docs \\\"main\\\"\",\n"
            "  \"event_type\": \"pull\",\n"
            "  \"summary\": \"pulled=2, deleted=0, skipped=1, failed=0, symlinks=0\",\n"
            "  \"files_affected\": 2,\n"
            "  \"bytes_transferred\": 18446744073709551615,\n"
            "  \"duration_ms\": 42,\n"
            "  \"errors\": [\n"
            "    \"first\",\n"
            "    \"second\\nline\"\n"
            "  ],\n"
            "  \"timestamp\": -1\n"
            "}");
}

// In the raw string literals below, \n, \t and \r are a backslash and a letter, which is how the
// JSON must carry control characters. In the ordinary literals that fill the event they are the
// real characters.
TEST(StateDocumentsCompact, SyncEventIsOneLineInTableOrder) {
  SyncEvent event = sample_event({"a\tb", "c\r\nd"});
  event.summary = "multi\nline";
  const std::string compact = to_json_compact(event);
  EXPECT_EQ(compact,
            R"({"id":"6f1c2a9e-0d4b-4c8e-9a51-3b7e2f0c1d22","relationship_id":"r1",)"
            R"("relationship_name":"Docs \"main\"","event_type":"pull","summary":"multi\nline",)"
            R"("files_affected":2,"bytes_transferred":18446744073709551615,"duration_ms":42,)"
            R"("errors":["a\tb","c\r\nd"],"timestamp":-1})");
  // Implied by the comparison above, but stated separately so that the one-line rule still holds
  // if the expected text is ever edited.
  EXPECT_EQ(compact.find('\n'), std::string::npos);

  // Read in another member order, written back in the table's.
  const auto reordered = from_json_bytes<SyncEvent>(
      R"({"timestamp":-1,"errors":["a\tb","c\r\nd"],"duration_ms":42,)"
      R"("bytes_transferred":18446744073709551615,"files_affected":2,"summary":"multi\nline",)"
      R"("event_type":"pull","relationship_name":"Docs \"main\"","relationship_id":"r1",)"
      R"("id":"6f1c2a9e-0d4b-4c8e-9a51-3b7e2f0c1d22"})");
  // This must be an ASSERT: the next check dereferences the result, which holds no record after a
  // failed read.
  ASSERT_TRUE(reordered.has_value()) << reordered.error().message;
  EXPECT_EQ(to_json_compact(*reordered), compact);

  // An empty list is still a complete JSON array, and an event inside a list has the same text as
  // one written alone.
  EXPECT_EQ(to_json_compact(std::vector<SyncEvent>{}), "[]");
  EXPECT_EQ(to_json_compact(std::vector<SyncEvent>{event}), "[" + compact + "]");
}

// Each document goes from record to text, back to a record and to text again, and the two texts
// are compared. A member lost or altered in reading would show up as a difference.
TEST(StateDocuments, PrettyFormIsStable) {
  const std::string checkpoint = to_json_pretty(SyncCheckpoint{"r", "", 0});
  const std::string meta = to_json_pretty(FileSyncMeta{"p", "h", 0, 0, FileSyncStatus::kError, 0});
  const std::string identity = to_json_pretty(ClientIdentity{"i", "caf\xC3\xA9"});
  const std::string event = to_json_pretty(sample_event({"x"}));
  EXPECT_EQ(to_json_pretty(*from_json_bytes<SyncCheckpoint>(checkpoint)), checkpoint);
  EXPECT_EQ(to_json_pretty(*from_json_bytes<FileSyncMeta>(meta)), meta);
  EXPECT_EQ(to_json_pretty(*from_json_bytes<ClientIdentity>(identity)), identity);
  EXPECT_EQ(to_json_pretty(*from_json_bytes<SyncEvent>(event)), event);
  testing::expect_json_round_trip(sample_event({"x", ""}));
  // The limits of both integer types must survive exactly. A reader that passed them through a
  // double would fail here, since a double holds every integer only up to 2^53.
  testing::expect_json_round_trip(
      FileSyncMeta{"p", "h", UINT64_MAX, INT64_MIN, FileSyncStatus::kPendingPush, INT64_MAX});
  testing::expect_json_round_trip(SyncCheckpoint{"r", "", -1});
  // An empty id is accepted, because a required member must be present but need not hold anything.
  // The name is U+FFFD in UTF-8, the character that stands in for invalid bytes in a host name.
  testing::expect_json_round_trip(ClientIdentity{"", "\xEF\xBF\xBD"});
}

// An empty `read` marks a text that must be refused. A status may come as a plain string or as an
// object with the spelling as its key and null as its value; spellings are case-sensitive.
TEST(StateDocuments, SyncStatusForms) {
  const struct {
    std::string_view status_json;
    std::optional<FileSyncStatus> read;
  } cases[] = {
      {R"("synced")", FileSyncStatus::kSynced},
      {R"("pending_push")", FileSyncStatus::kPendingPush},
      {R"("pending_pull")", FileSyncStatus::kPendingPull},
      {R"({"error":null})", FileSyncStatus::kError},
      {R"("Pending_pull")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_json);
    const std::string doc = R"({"path":"p","content_hash":"h","size":1,"modified_at":-1,)"
                            R"("sync_status":)" +
                            std::string(c.status_json) + R"(,"last_synced_at":2})";
    const auto read = from_json_bytes<FileSyncMeta>(doc);
    if (!c.read) {
      ASSERT_FALSE(read.has_value());
      // Column 85 is the closing quote of the status: 71 characters come before the value and
      // "Pending_pull" with its quotes takes 14. The message names this one spelling, so a further
      // refused case would need its own expected text.
      EXPECT_EQ(read.error().message,
                "unknown variant `Pending_pull`, expected one of `synced`, `pending_push`, "
                "`pending_pull`, `error` at line 1 column 85");
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->sync_status, *c.read);
    EXPECT_EQ(read->modified_at, -1);
    // Whichever form was read, the plain string is written: {"error":null} comes back as "error".
    EXPECT_NE(
        to_json_compact(*read).find(R"("sync_status":")" + std::string(spelling(*c.read)) + "\""),
        std::string::npos);
  }
}

// Function pointers let one table cover several record types, and "ok" is the result expected for
// a text that reads without failure. A wrong value is reported at its last character, a missing
// member at the closing brace. When several members are missing, the first in table order is
// named: the event without summary also lacks timestamp. Unknown members are skipped, so
// "Timestamp" does not count as timestamp.
TEST(StateDocuments, ReadingFailures) {
  const struct {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {json_failure<SyncCheckpoint>, R"({"relationship_id":"r","remote_root_hash":"h"})",
       "missing field `last_sync_at` at line 1 column 46"},
      {json_failure<SyncCheckpoint>,
       R"({"relationship_id":"r","remote_root_hash":"h","last_sync_at":null})",
       "invalid type: null, expected i64 at line 1 column 65"},
      {json_failure<SyncCheckpoint>,
       R"({"relationship_id":"r","remote_root_hash":"h","last_sync_at":"5"})",
       "invalid type: string \"5\", expected i64 at line 1 column 64"},
      {json_failure<SyncCheckpoint>,
       R"({"relationship_id":"r","remote_root_hash":"h","last_sync_at":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 64"},
      {json_failure<FileSyncMeta>,
       R"({"path":"p","content_hash":"h","size":-1,"modified_at":0,"sync_status":"synced","last_synced_at":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {json_failure<ClientIdentity>, R"(["id","name"])", "ok"},
      {json_failure<ClientIdentity>, R"(["id"])",
       "invalid length 1, expected struct ClientIdentity with 2 elements at line 1 column 6"},
      {json_failure<ClientIdentity>, R"(["id","name","x"])",
       "trailing characters at line 1 column 14"},
      {json_failure<ClientIdentity>, R"({"id":"i","note":{"a":[1]},"name":"n"})", "ok"},
      {json_failure<ClientIdentity>, R"("id")",
       "invalid type: string \"id\", expected struct ClientIdentity at line 1 column 4"},
      {json_failure<SyncEvent>,
       R"({"id":"i","relationship_id":"r","relationship_name":"n","event_type":"pull",)"
       R"("files_affected":0,"bytes_transferred":0,"duration_ms":0,"errors":[]})",
       "missing field `summary` at line 1 column 145"},
      {json_failure<SyncEvent>,
       R"({"id":"i","relationship_id":"r","relationship_name":"n","event_type":"pull",)"
       R"("summary":"s","files_affected":0,"bytes_transferred":0,"duration_ms":0,"errors":[],)"
       R"("Timestamp":5})",
       "missing field `timestamp` at line 1 column 173"},
      {json_failure<SyncEvent>,
       R"({"id":"i","relationship_id":"r","relationship_name":"n","event_type":"pull",)"
       R"("summary":"s","files_affected":0,"bytes_transferred":0,"duration_ms":0,"errors":null,)"
       R"("timestamp":5})",
       "invalid type: null, expected a sequence at line 1 column 160"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.failure);
  }
  // A document written back drops the member it did not know.
  EXPECT_EQ(to_json_compact(*from_json_bytes<ClientIdentity>(R"({"id":"i","note":1,"name":"n"})")),
            R"({"id":"i","name":"n"})");
}

}  // namespace
}  // namespace zelkon::model
