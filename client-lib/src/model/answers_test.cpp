// Tests of the answer records: their written forms, the folder status rule and the folder
// browser's paths.
#include "model/answers.h"

#include <gtest/gtest.h>

#include "model/json.h"
#include "model/record_testing.h"

namespace zelkon::model {
namespace {

// Only the path and the status influence the folder rule; the hash is filler.
FileSyncMeta meta(std::string path, FileSyncStatus status) {
  return {.path = std::move(path), .content_hash = "h", .sync_status = status};
}

// Each row gives the stored records, the folder asked for, whether a local copy exists, and the
// expected spelling.
TEST(FolderSyncStatus, WorstStatusBelowTheFolderWins) {
  using S = FileSyncStatus;
  // The rows pair statuses so that the order of ranks shows: an error beats a pull listed before
  // it, and a push beats a pull. The "docsx" rows prove that a sibling neither marks the folder as
  // synced nor passes its error on. With no matching record, has_local alone decides.
  const struct {
    std::vector<FileSyncMeta> records;
    std::string_view folder;
    bool has_local;
    std::string_view expected;
  } cases[] = {
      {{meta("docs/a", S::kPendingPull), meta("docs/b/c", S::kError)}, "docs", false, "error"},
      {{meta("docs/a", S::kSynced)}, "docs", false, "synced"},
      {{meta("docs/a", S::kSynced)}, "docs", true, "synced"},
      {{meta("docsx/a", S::kSynced)}, "docs", false, "not_synced"},
      {{meta("docsx/a", S::kError)}, "docs", true, "synced"},
      {{}, "docs", true, "synced"},
      {{}, "docs", false, "not_synced"},
      {{meta("docs/a", S::kPendingPull), meta("docs/b", S::kPendingPush)},
       "docs",
       false,
       "pending_push"},
      {{meta("docs/a", S::kSynced), meta("docs/deep/er/b", S::kPendingPull)},
       "docs",
       false,
       "pending_pull"},
      {{meta("/r/docs/a", S::kPendingPush)}, "/r/docs//", false, "pending_push"},
      {{meta("docs", S::kError)}, "docs", false, "not_synced"},  // the folder path itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(folder_sync_status(c.records, c.folder, c.has_local), c.expected);
  }
}

// The items hold one file, one symlink and one directory, so each listing must come down to the
// single entry "sub".
TEST(RemoteFolderListing, CanonicalPathsAndOnlyFolders) {
  const std::vector<RemoteEntry> items = {
      {.name = "file.txt", .entry_type = kEntryTypeFile},
      {.name = "link", .entry_type = kEntryTypeSymlink},
      {.name = "sub", .entry_type = kEntryTypeDirectory},
  };
  // An absent path, "/" and an empty one all trim to the empty root, yet the listing shows "/" for
  // it. The other rows cover a missing leading slash and repeated trailing ones.
  const struct {
    std::optional<std::string> requested;
    std::string_view trimmed;
    std::string_view path;
    std::string_view full_path;
  } cases[] = {
      {std::nullopt, "", "/", "/sub"},
      {"/", "", "/", "/sub"},
      {"", "", "/", "/sub"},
      {"docs/", "/docs", "/docs", "/docs/sub"},
      {"/docs//", "/docs", "/docs", "/docs/sub"},
      {"a/b", "/a/b", "/a/b", "/a/b/sub"},
  };
  for (const auto& c : cases) {
    // An absent path has no text of its own, so the trace prints a marker for it.
    SCOPED_TRACE(c.requested.value_or("(absent)"));
    // The trimmed result feeds the listing call, so the two functions are checked as a pair.
    const std::string trimmed = trimmed_folder_path(c.requested);
    EXPECT_EQ(trimmed, c.trimmed);
    const RemoteFolderListing listing = remote_folder_listing(trimmed, items);
    EXPECT_EQ(listing.path, c.path);
    // ASSERT rather than EXPECT: with no entries, the indexing below would read past the end of
    // the vector.
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, "sub");
    EXPECT_EQ(listing.entries[0].full_path, c.full_path);
  }
  EXPECT_TRUE(remote_folder_listing("", {}).entries.empty());
}

// Compares exact text, so member order, key names and the treatment of empty optionals are all
// pinned. Reordering a members() tuple makes this test fail.
TEST(AnswersJson, WrittenForms) {
  // Latency and message are unset here and must vanish from the output instead of appearing as
  // null.
  EXPECT_EQ(to_json_compact(ConnectionHealth{.connection_id = "c1", .checked_at = 1700000000000}),
            R"({"connection_id":"c1","status":"unknown","checked_at":1700000000000})");
  // A latency of 0 is a present value and has to be written; only an empty optional is left out.
  // The time of -1 shows that checked_at is signed.
  const ConnectionHealth down{.connection_id = "c2",
                              .status = HealthStatus::kDown,
                              .latency_ms = 0,
                              .message = "HTTP 503",
                              .checked_at = -1};
  EXPECT_EQ(to_json_compact(down),
            R"({"connection_id":"c2","status":"down","latency_ms":0,"message":"HTTP 503",)"
            R"("checked_at":-1})");
  // An empty list is still written as an array.
  EXPECT_EQ(to_json_compact(std::vector<ConnectionHealth>{}), "[]");
  EXPECT_EQ(to_json_compact(std::vector<ConnectionHealth>{
                {.connection_id = "a", .status = HealthStatus::kUp, .latency_ms = 12}}),
            R"([{"connection_id":"a","status":"up","latency_ms":12,"checked_at":0}])");

  // The unset client_id and client_name come out as null, unlike the members that ConnectionHealth
  // omits. The status text comes from the member's default.
  EXPECT_EQ(to_json_compact(StatusResponse{.version = "0.1.0",
                                           .uptime = 3,
                                           .config_dir = "/c/config.yaml",
                                           .data_dir = "/d/state.zelkon"}),
            R"({"status":"running","version":"0.1.0","uptime":3,"client_id":null,)"
            R"("client_name":null,"config_dir":"/c/config.yaml","data_dir":"/d/state.zelkon"})");
  // Initialised by position, so the values follow the declaration order of the struct. The two
  // flags differ, which would expose a swap.
  EXPECT_EQ(to_json_compact(SettingsResponse{60, true, false, "host", "/c", "/d"}),
            R"({"sync_interval_seconds":60,"auto_start_sync":true,"auto_start_system":false,)"
            R"("client_name":"host","config_dir":"/c","data_dir":"/d"})");

  // Only limit is set of the three paging members, so a number and nulls appear side by side. The
  // entries start empty and must give [].
  BrowseListing listing{.relationship_id = "r1",
                        .relationship_name = "Docs",
                        .remote_path = "/docs/",
                        .local_path = "/home/u/docs/",
                        .limit = 100};
  EXPECT_EQ(to_json_compact(listing),
            R"({"relationship_id":"r1","relationship_name":"Docs","remote_path":"/docs/",)"
            R"("local_path":"/home/u/docs/","entries":[],"total":null,"limit":100,"offset":null})");
  listing.entries.push_back({.name = "a.txt",
                             .entry_type = 2,
                             .size = 5,
                             .created_at = 1,
                             .updated_at = 2,
                             .sync_status = "not_synced",
                             .effective_permissions = "-r--l---"});
  // Searches for the entries part only, since the surrounding members were compared in full above.
  // The unset content_type must be null inside a nested record as well.
  EXPECT_NE(to_json_compact(listing).find(
                R"("entries":[{"name":"a.txt","entry_type":2,"size":5,"content_type":null,)"
                R"("created_at":1,"updated_at":2,"sync_status":"not_synced","has_local":false,)"
                R"("effective_permissions":"-r--l---"}])"),
            std::string::npos);

  // The type is given as the plain number 3, so the entry survives only if kEntryTypeDirectory has
  // that value.
  EXPECT_EQ(to_json_compact(remote_folder_listing(
                "/docs", std::vector<RemoteEntry>{{.name = "x", .entry_type = 3}})),
            R"({"path":"/docs","entries":[{"name":"x","full_path":"/docs/x"}]})");
  // The address must pass through unchanged: "&" and "/" are not escaped, and "%20" is not
  // decoded.
  EXPECT_EQ(to_json_compact(PortalUrlResponse{"http://s/?token=t&page=files&path=/a%20b"}),
            R"({"url":"http://s/?token=t&page=files&path=/a%20b"})");
}

// Mixes records with empty and with filled optionals, since the two take different forms in JSON.
TEST(AnswersJson, EveryRecordRoundTrips) {
  using testing::expect_json_round_trip;
  expect_json_round_trip(SettingsResponse{10, false, true, std::nullopt, "/c", "/d"});
  expect_json_round_trip(RemoteFolderListing{"/a", {{"b", "/a/b"}}});
  expect_json_round_trip(PortalUrlResponse{"http://s/?token=t&page=files&path=/"});
  // Latency is set and the message is not, so one omittable member is present while the other is
  // missing.
  expect_json_round_trip(ConnectionHealth{"c", HealthStatus::kDown, 5, std::nullopt, -5});
  // The default record leaves all four optionals empty; the next line fills every one.
  expect_json_round_trip(StatusResponse{});
  expect_json_round_trip(StatusResponse{"running", "0.1.0", 1, "id", "name", "c", "d"});
  // Fills every optional of the listing and of its nested entry, and uses a negative created_at.
  // The values are positional, so a member inserted in the middle of either struct shifts them.
  expect_json_round_trip(BrowseListing{
      "r", "n", "/", "/l", {{"e", 3, 0, "c", -1, 1, "synced", true, "crudlify"}}, 7, 8, 9});
}

}  // namespace
}  // namespace zelkon::model
