// Tests of the request bodies: how they are read (with member paths) and how the connection,
// relationship and settings requests are applied.
#include "model/requests.h"

#include <gtest/gtest.h>

#include "model/json.h"
#include "model/json_body.h"
#include "model/record_testing.h"

namespace zelkon::model {
namespace {

// Stand-ins that make normalising visible; the real ones belong to the configuration store.
std::string tag_url(std::string_view text) { return "norm(" + std::string(text) + ")"; }
// The wrapper stays in the result, so a path normalised twice would read path(path(x)) and one
// never normalised would have no wrapper.
std::string tag_path(std::string_view text) { return "path(" + std::string(text) + ")"; }

// The two times differ, so a test can tell whether updated_at was set or left at its stored value.
const DateTime kCreated{.seconds = 1'700'000'000};
const DateTime kNow{.seconds = 1'800'000'000, .nanoseconds = 5};

// Every optional member is filled, so a member that is wrongly cleared shows up in the comparison.
// Each call returns a fresh copy that a test may change.
RemoteConnection stored_connection() {
  return {.id = "c1",
          .name = "Server",
          .url = "http://s",
          .auth_type = AuthType::kApiKey,
          .api_key = "key",
          .share_base_url = "http://share",
          .created_at = kCreated,
          .updated_at = kCreated};
}

// The two deletion flags differ and `enabled` is true, so the update cases below change something
// visible when they swap the flags or disable the relationship.
SyncRelationship stored_relationship() {
  return {.id = "r1",
          .name = "Docs",
          .remote_connection_id = "c1",
          .remote_path = "/docs/",
          .local_path = "/home/u/docs",
          .direction = SyncDirection::kBidirectional,
          .filter = "*.txt",
          .delete_propagation = {true, false},
          .enabled = true,
          .created_at = kCreated,
          .updated_at = kCreated};
}

// "ok", or the status and plain-text answer of the refused body.
template <class T>
std::string body_result(std::string_view body, std::string_view content_type = "application/json") {
  // T appears only in the return handling, so callers name it explicitly. Each instance has the
  // same signature, which lets the table below hold them as plain function pointers.
  const auto read = read_json_body<T>(content_type, body);
  return read ? std::string("ok")
              : std::to_string(read.error().status()) + " " + read.error().body_text();
}

// The status depends on the kind of failure. Text that is not valid JSON, or that has surplus
// elements, gets 400; valid JSON that does not fit the record gets 422.
constexpr std::string_view k422 = "422 Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view k400 = "400 Failed to parse the request body as JSON: ";

// Builds the expected answer from the reader's message alone, so the cases spell out just the part
// that varies.
std::string r422(std::string_view message) { return std::string(k422) + std::string(message); }
std::string r400(std::string_view message) { return std::string(k400) + std::string(message); }

// A message starts with the path of the member being read, such as
// `delete_propagation.local_to_remote` or `paths[2]`, with indexes counted from 0. A missing field
// is reported under the record that lacks it: `delete_propagation: missing field ...`, and with no
// path at the top level.
TEST(RequestBodies, ReadingWithMemberPaths) {
  // Cases worth knowing before changing the reader: a null for the required auth_type is a 400 at
  // the first character of the null, while a null for a required string is a 422 at its last
  // character. An unknown member is skipped but must still be valid JSON, so `"extra": [1,}` is
  // refused, and its path names the unknown member.
  const struct {
    std::string (*read)(std::string_view, std::string_view);
    std::string_view body;
    std::string answer;
  } cases[] = {
      // Connections, relationships and settings.
      {body_result<CreateConnectionRequest>, R"({"name":"n","url":"u"})",
       r422("missing field `auth_type` at line 1 column 22")},
      {body_result<CreateConnectionRequest>, R"(["n","u","none",null,null])", "ok"},
      {body_result<CreateConnectionRequest>, R"(["n","u","none"])",
       r422("invalid length 3, expected struct CreateConnectionRequest with 5 elements at line 1 "
            "column 16")},
      {body_result<CreateConnectionRequest>, R"({"auth_type": null})",
       r400("auth_type: expected value at line 1 column 15")},
      {body_result<UpdateConnectionRequest>, R"({"auth_type": null})", "ok"},
      {body_result<UpdateConnectionRequest>, R"([])",
       r422("invalid length 0, expected struct UpdateConnectionRequest with 5 elements at line 1 "
            "column 2")},
      {body_result<CreateSyncRelationshipRequest>,
       R"({"name":"n","remote_connection_id":"c","remote_path":"/","local_path":"/l","direction":"pull-only"})",
       r422("direction: unknown variant `pull-only`, expected one of `bidirectional`, "
            "`pull_only`, `push_only` at line 1 column 98")},
      {body_result<CreateSyncRelationshipRequest>, R"(["n","c","/","/l","push_only",null])",
       r422("invalid length 6, expected struct CreateSyncRelationshipRequest with 7 elements at "
            "line 1 column 35")},
      {body_result<UpdateSyncRelationshipRequest>,
       R"({"delete_propagation":{"local_to_remote":1}})",
       r422("delete_propagation.local_to_remote: invalid type: integer `1`, expected a boolean "
            "at line 1 column 42")},
      {body_result<UpdateSyncRelationshipRequest>,
       R"({"delete_propagation":{"local_to_remote":true}})",
       r422("delete_propagation: missing field `remote_to_local` at line 1 column 46")},
      {body_result<UpdateSyncRelationshipRequest>, R"({"delete_propagation":[true]})",
       r422("delete_propagation: invalid length 1, expected struct DeletePropagation with 2 "
            "elements at line 1 column 28")},
      {body_result<UpdateSettingsRequest>, R"([10,true,false])",
       r422("invalid length 3, expected struct UpdateSettingsRequest with 4 elements at line 1 "
            "column 15")},
      {body_result<UpdateSettingsRequest>, R"({"sync_interval_seconds":-5})",
       r422(
           "sync_interval_seconds: invalid value: integer `-5`, expected u64 at line 1 column 27")},
      // Path and file-operation requests.
      {body_result<DismissRequest>, "", r400("EOF while parsing a value at line 1 column 0")},
      {body_result<DismissRequest>, R"({"path": "/a", "path": "/b"})",
       r422("duplicate field `path` at line 1 column 21")},
      {body_result<DismissRequest>, R"(["/a"])", "ok"},
      {body_result<DismissRequest>, R"([])",
       r422("invalid length 0, expected struct DismissRequest with 1 element at line 1 column 2")},
      {body_result<DismissRequest>, R"(["/a", "/b"])",
       r400("trailing characters at line 1 column 8")},
      {body_result<DismissRequest>, R"({"path": null})",
       r422("path: invalid type: null, expected a string at line 1 column 13")},
      {body_result<DismissRequest>, R"({"path": "/a", "extra": {"deep": [1, 2]}})", "ok"},
      {body_result<DismissRequest>, R"({"path": "/a", "extra": [1,})",
       r400("extra: expected value at line 1 column 28")},
      {body_result<DismissRequest>, R"({"path":"/a"})", "ok"},
      {body_result<ResolveRequest>, R"({"pick": "winner", "path": "/a.txt", "note": 1})", "ok"},
      {body_result<ResolveRequest>, R"(["/a.txt", "loser"])", "ok"},
      {body_result<ResolveRequest>, R"(["/a.txt"])",
       r422(
           "invalid length 1, expected struct ResolveRequest with 2 elements at line 1 column 10")},
      {body_result<RenameRequest>, R"({"from": "/a"})",
       r422("missing field `to` at line 1 column 14")},
      {body_result<SymlinkRequest>, R"({})", r422("missing field `path` at line 1 column 2")},
      {body_result<SymlinkRequest>, R"({"path":5,"target":"t"})",
       r422("path: invalid type: integer `5`, expected a string at line 1 column 9")},
      {body_result<CopyRequest>, R"({"paths":["a","b",5],"destination":"/d"})",
       r422("paths[2]: invalid type: integer `5`, expected a string at line 1 column 19")},
      {body_result<CopyRequest>, R"({"paths": "/a", "destination": "/d"})",
       r422("paths: invalid type: string \"/a\", expected a sequence at line 1 column 14")},
      {body_result<CopyRequest>, R"({"paths": [], "destination": "/d"})", "ok"},
      {body_result<OpenFolderRequest>, R"([])",
       r422("invalid length 0, expected struct OpenFolderRequest with 1 element at line 1 column "
            "2")},
      {body_result<OpenLocallyRequest>, R"(7)",
       r422("invalid type: integer `7`, expected struct OpenLocallyRequest at line 1 column 1")},
      {body_result<RestoreRequest>, R"({"path":-1.5})",
       r422("path: invalid type: floating point `-1.5`, expected a string at line 1 column 12")},
      {body_result<RestoreFromSnapshotRequest>, R"({"path":false})",
       r422("path: invalid type: boolean `false`, expected a string at line 1 column 13")},
      {body_result<CreateSnapshotRequest>, R"({"name":true})",
       r422("name: invalid type: boolean `true`, expected a string at line 1 column 12")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The content type is passed explicitly because a call through a function pointer cannot use
    // default arguments.
    EXPECT_EQ(c.read(c.body, "application/json"), c.answer);
  }
  // The same body is accepted as application/json in the table above, so this refusal comes from
  // the content type alone.
  EXPECT_EQ(body_result<DismissRequest>(R"({"path":"/a"})", "application/x-www-form-urlencoded"),
            "415 Expected request with `Content-Type: application/json`");
}

TEST(RequestBodies, ValuesAreTakenUnchanged) {
  // A required string must be present but may be empty; the reader does not judge its content.
  EXPECT_EQ(read_json_body<DismissRequest>("application/json", R"({"path": ""})")->path, "");
  // `pick` comes before `path` here, which shows that object members are assigned by name and not
  // by position.
  const auto resolve = read_json_body<ResolveRequest>(
      "application/json", R"({"pick": "winner", "path": "/a.txt", "note": 1})");
  EXPECT_EQ(resolve->path, "/a.txt");
  EXPECT_EQ(resolve->pick, "winner");
  // The repeated "b" and the spaces around /d must survive: the reader neither sorts, removes
  // duplicates nor trims.
  const auto copy = read_json_body<CopyRequest>("application/json",
                                                R"({"destination":" /d ","paths":["b","a","b"]})");
  EXPECT_EQ(copy->paths, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(copy->destination, " /d ");

  // remote_connection_id is read past: a relationship keeps its connection.
  const auto update = read_json_body<UpdateSyncRelationshipRequest>(
      "application/json", R"({"remote_connection_id":"other","filter":null,"enabled":false})");
  ASSERT_TRUE(update.has_value());
  // A null filter reads as none, which apply_relationship_update treats as "leave it". Clearing a
  // stored filter takes empty text instead.
  EXPECT_EQ(update->filter, std::nullopt);
  // Compares the optional with false, so it fails for an absent member as well as for true.
  EXPECT_EQ(update->enabled, false);

  // Two less common forms in one body: the direction written as an object whose single key is the
  // variant and whose value is null, and the deletion flags written as an array.
  const auto create = read_json_body<CreateSyncRelationshipRequest>(
      "application/json",
      R"({"name":"n","remote_connection_id":"c","remote_path":"p","local_path":"/l",)"
      R"("direction":{"push_only":null},"delete_propagation":[true,false]})");
  ASSERT_TRUE(create.has_value()) << create.error().body_text();
  EXPECT_EQ(create->direction, SyncDirection::kPushOnly);
  EXPECT_EQ(create->delete_propagation, (DeletePropagation{true, false}));

  // An API key of null reads as not given, so a client that sends null for it does not touch the
  // stored key.
  const auto key =
      read_json_body<UpdateConnectionRequest>("application/json", R"({"api_key":null,"name":"x"})");
  EXPECT_EQ(key->api_key, std::nullopt);
  EXPECT_EQ(key->name, "x");

  // The free-form share body keeps any value; objects come out sorted, last key winning.
  const auto share = read_json_body_value("application/json", R"({"b": 1, "a": 2, "b": 3})");
  // Repeated keys are accepted here, unlike in a record, where a second `path` is refused as a
  // duplicate. For "b" the values 1 and then 3 leave 3.
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(to_json_compact(*share), R"({"a":2,"b":3})");
  // The top-level value need not be an object; a bare string comes back unchanged.
  EXPECT_EQ(to_json_compact(*read_json_body_value("application/json", R"("text")")), R"("text")");
}

// Both times must equal the one `now` passed in, so a new record never looks as if it had been
// changed after creation.
TEST(NewConnection, TakesTheRequestAndOneTimeForBoth) {
  const RemoteConnection c = new_connection(
      {.name = "S", .url = "s.example/", .auth_type = AuthType::kNone, .api_key = ""}, "id-1", kNow,
      tag_url);
  EXPECT_EQ(c.id, "id-1");
  // One wrapper means the normaliser ran exactly once on the url as it was given.
  EXPECT_EQ(c.url, "norm(s.example/)");
  EXPECT_EQ(c.auth_type, AuthType::kNone);
  EXPECT_EQ(c.api_key, "");  // an empty key is stored as an empty key
  // The request left this member out, and none stays none instead of becoming empty text.
  EXPECT_EQ(c.share_base_url, std::nullopt);
  EXPECT_EQ(c.created_at, kNow);
  EXPECT_EQ(c.updated_at, kNow);
}

// Each case starts from the same stored record and compares the whole result, so it checks the
// intended change and also that no other member moved.
TEST(ApplyConnectionUpdate, MemberEffects) {
  const struct {
    std::string_view what;
    UpdateConnectionRequest request;
    RemoteConnection expected;
  } cases[] = {
      {"empty request changes only updated_at", {}, stored_connection()},
      {"name",
       {.name = "New"},
       [] {
         // The function is called on the spot, which lets a table entry start from the stored
         // record and alter a single member.
         auto c = stored_connection();
         c.name = "New";
         return c;
       }()},
      {"url is normalised",
       {.url = "x/"},
       [] {
         auto c = stored_connection();
         c.url = "norm(x/)";
         return c;
       }()},
      {"auth_type",
       {.auth_type = AuthType::kNone},
       [] {
         auto c = stored_connection();
         c.auth_type = AuthType::kNone;
         return c;
       }()},
      {"empty api_key is stored",
       {.api_key = ""},
       [] {
         auto c = stored_connection();
         // The optional now holds empty text. That is a different value from the reset one in the
         // share_base_url case below, and the comparison tells them apart.
         c.api_key = "";
         return c;
       }()},
      {"empty share_base_url removes it",
       {.share_base_url = ""},
       [] {
         auto c = stored_connection();
         // Here empty text in the request must leave no value behind.
         c.share_base_url.reset();
         return c;
       }()},
      {"share_base_url replaced",
       {.share_base_url = "http://other"},
       [] {
         auto c = stored_connection();
         c.share_base_url = "http://other";
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case keeps one case's changes out of the next.
    RemoteConnection connection = stored_connection();
    apply_connection_update(connection, c.request, kNow, tag_url);
    RemoteConnection expected = c.expected;
    // The table leaves updated_at at its stored time. It is set here once for all cases, including
    // the empty request, because every update moves it.
    expected.updated_at = kNow;
    EXPECT_EQ(connection, expected);
  }
}

TEST(NewRelationship, DefaultsAndNormalising) {
  // delete_propagation is left out on purpose, to show the default that new_relationship fills in.
  const CreateSyncRelationshipRequest request{.name = "Docs",
                                              .remote_connection_id = "c1",
                                              .remote_path = "docs",
                                              .local_path = "/l",
                                              .direction = SyncDirection::kPullOnly,
                                              .filter = ""};
  const SyncRelationship r = new_relationship(request, "r9", kNow, tag_path);
  EXPECT_EQ(r.id, "r9");
  // The remote path goes through the normaliser; local_path has none and is copied as given.
  EXPECT_EQ(r.remote_path, "path(docs)");
  EXPECT_EQ(r.filter, "");  // POST keeps an empty filter as empty text
  // With nothing given, no deletion is passed on in either direction.
  EXPECT_EQ(r.delete_propagation, (DeletePropagation{false, false}));
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.updated_at, kNow);

  // Copies the request and adds one member, so the only difference from the first call is the
  // flags given. Given flags must win over the default.
  CreateSyncRelationshipRequest with_deletes = request;
  with_deletes.delete_propagation = DeletePropagation{true, true};
  EXPECT_EQ(new_relationship(with_deletes, "r9", kNow, tag_path).delete_propagation,
            (DeletePropagation{true, true}));
}

// As for connections, whole records are compared, so a case also fails when an update touches a
// member it was not asked to change.
TEST(ApplyRelationshipUpdate, MemberEffects) {
  // Takes any callable that alters a relationship and returns the altered copy. The parameter is
  // generic because each lambda has its own type.
  const auto with = [](auto change) {
    SyncRelationship r = stored_relationship();
    change(r);
    return r;
  };
  const struct {
    std::string_view what;
    UpdateSyncRelationshipRequest request;
    SyncRelationship expected;
  } cases[] = {
      {"empty request changes only updated_at", {}, stored_relationship()},
      {"remote_path normalised", {.remote_path = "x"}, with([](auto& r) {
         // Only the remote path gets the wrapper; the local_path case next to it expects "rel/"
         // unchanged, trailing slash included.
         r.remote_path = "path(x)";
       })},
      {"local_path as given", {.local_path = "rel/"}, with([](auto& r) { r.local_path = "rel/"; })},
      {"direction", {.direction = SyncDirection::kPushOnly}, with([](auto& r) {
         r.direction = SyncDirection::kPushOnly;
       })},
      {"empty filter removes it", {.filter = ""}, with([](auto& r) { r.filter.reset(); })},
      {"filter replaced", {.filter = "*.md"}, with([](auto& r) { r.filter = "*.md"; })},
      {"delete_propagation both together",
       {.delete_propagation = DeletePropagation{false, true}},
       with([](auto& r) {
         // The stored flags are {true, false}, so both must flip; an update that merged only the
         // true flags would give {true, true} and fail.
         r.delete_propagation = {false, true};
       })},
      {"disable", {.enabled = false}, with([](auto& r) { r.enabled = false; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncRelationship relationship = stored_relationship();
    // `relationship` is changed in place, so the comparison below looks at the same object that
    // was passed in.
    apply_relationship_update(relationship, c.request, kNow, tag_path);
    SyncRelationship expected = c.expected;
    expected.updated_at = kNow;
    EXPECT_EQ(relationship, expected);
  }
}

// The values sit on both sides of each bound: 9 and 10, 3600 and 3601. Zero and the largest 64-bit
// value cover the extremes, and an absent interval must pass because there is nothing to check.
TEST(SettingsUpdate, IntervalRangeIsCheckedBeforeAnything) {
  const struct {
    std::optional<std::uint64_t> interval;
    bool accepted;
  } cases[] = {{9, false}, {10, true},          {3600, true},        {3601, false},
               {0, false}, {UINT64_MAX, false}, {std::nullopt, true}};
  for (const auto& c : cases) {
    // The other members stay absent, so the result depends on the interval alone.
    const auto refusal = check_settings_update({.sync_interval_seconds = c.interval});
    EXPECT_EQ(refusal.has_value(), !c.accepted);
    // The text is compared only when there is one; the assertion above already fails if a refusal
    // is missing or unexpected.
    if (refusal) {
      EXPECT_EQ(*refusal, "sync_interval_seconds must be between 10 and 3600");
    }
  }
}

// The three updates run on the same settings object, so each one also shows that values from the
// earlier ones are kept.
TEST(SettingsUpdate, MemberEffects) {
  ClientSettings settings{.client_name = "laptop"};
  apply_settings_update(settings, {.sync_interval_seconds = 120, .auto_start_system = true});
  // auto_start_sync was not in the request, so the true expected for it is the default of
  // ClientSettings. The name is untouched as well.
  EXPECT_EQ(settings, (ClientSettings{120, true, true, "laptop"}));
  apply_settings_update(settings, {.auto_start_sync = false, .client_name = ""});
  // False is a given value, not an absent one, so it is applied. The interval of 120 remains from
  // the first update, and the empty name leaves none.
  EXPECT_EQ(settings, (ClientSettings{120, false, true, std::nullopt}));
  apply_settings_update(settings, {.client_name = "desk"});
  // A name can be set again after it was removed.
  EXPECT_EQ(settings.client_name, "desk");
}

// Optional members appear filled, empty and absent across these records, because empty text and
// none must stay distinct through writing and reading.
TEST(RequestBodies, EveryRecordRoundTrips) {
  using testing::expect_json_round_trip;
  expect_json_round_trip(CreateConnectionRequest{"n", "u", AuthType::kNone, "k", ""});
  expect_json_round_trip(UpdateConnectionRequest{"n", "u", AuthType::kApiKey, "", "s"});
  // All five members are none, the case where nothing but absence has to be carried.
  expect_json_round_trip(UpdateConnectionRequest{});
  expect_json_round_trip(CreateSyncRelationshipRequest{
      "n", "c", "/r", "/l", SyncDirection::kPushOnly, "*.md", DeletePropagation{true, false}});
  expect_json_round_trip(UpdateSyncRelationshipRequest{"n", "/r", "/l", SyncDirection::kPullOnly,
                                                       "", DeletePropagation{false, true}, false});
  // The largest 64-bit value would lose digits if it passed through a double, so it shows that
  // integers are written and read exactly.
  expect_json_round_trip(UpdateSettingsRequest{UINT64_MAX, false, true, "c"});
  // The quotes and the newline have to be escaped in JSON text and restored on reading.
  expect_json_round_trip(DismissRequest{"/a \"b\"\n"});
  expect_json_round_trip(ResolveRequest{"/a", "loser"});
  expect_json_round_trip(OpenFolderRequest{"/home/u"});
  expect_json_round_trip(OpenLocallyRequest{"x/y"});
  expect_json_round_trip(RestoreRequest{"/r"});
  expect_json_round_trip(RestoreFromSnapshotRequest{"/s"});
  // The escaped bytes form one UTF-8 character outside ASCII, which must come back byte for byte.
  expect_json_round_trip(CreateSnapshotRequest{"before \xE2\x9C\x93"});
  expect_json_round_trip(SymlinkRequest{"/l", "../t"});
  // on_conflict is left out and must read back as none. The reader does not fill in "refuse" for
  // it.
  expect_json_round_trip(RenameRequest{"/a", "/b"});
  expect_json_round_trip(CopyRequest{{"/a", "/b"}, "/d"});
  // An empty list and an empty destination are valid values for the reader, since required members
  // only have to be present.
  expect_json_round_trip(CopyRequest{{}, ""});
}

}  // namespace
}  // namespace zelkon::model
