// Tests of the configuration records: config.yaml read and written, and the JSON answers of
// connections and relationships.
#include "model/config.h"

#include <gtest/gtest.h>

#include "model/record_testing.h"

namespace zelkon::model {
namespace {

using testing::yaml_failure;

// One connection and one relationship with every member given; `extra` lands in the
// relationship's mapping.
std::string config_yaml(std::string_view connection_extra, std::string_view relationship_extra) {
  // The fixed relationship part leaves out `delete_propagation` and `enabled`, which are required,
  // so the text reads only when `relationship_extra` brings both. Each extra must be indented by
  // four spaces and end in a newline to stay in its mapping. The relationship's extra comes last,
  // so a caller can also append top-level keys after the result.
  return std::string(
             "connections:\n"
             "  - id: c1\n"
             "    name: Server\n"
             "    url: http://s\n"
             "    auth_type: api_key\n"
             "    created_at: 2024-05-01T10:00:00Z\n"
             "    updated_at: 2024-05-01T10:00:00Z\n") +
         std::string(connection_extra) +
         "relationships:\n"
         "  - id: r1\n"
         "    name: Docs\n"
         "    remote_connection_id: c1\n"
         "    remote_path: /docs/\n"
         "    local_path: /home/u/docs\n"
         "    direction: bidirectional\n"
         "    created_at: 2024-05-01T10:00:00Z\n"
         "    updated_at: 2024-05-01T10:00:00Z\n" +
         std::string(relationship_extra);
}

// The two flags differ, so a reader that swapped them would not pass the comparison with `{true,
// false}` further down.
constexpr std::string_view kPropagation =
    "    delete_propagation:\n      local_to_remote: true\n      remote_to_local: false\n";
constexpr std::string_view kEnabled = "    enabled: true\n";

// The expected texts are compared whole. A failure inside a record is prefixed with its path:
// members joined by dots, list positions counted from 0. A missing or duplicate member is reported
// on the record that should hold it, as in `relationships[0]: missing field`, while a bad value
// carries the member's own name. A bad value is reported even when required members are absent
// too: the `API_KEY` connection also lacks `created_at`.
TEST(ConfigYaml, ReadingFailuresNameTheMember) {
  // A complete relationship leaves the repeated `name` as the only fault in the duplicate-field
  // case.
  const std::string valid_relationship = std::string(kPropagation) + std::string(kEnabled);
  // A spelled-out null (`null` or `~`) is refused for `settings`, whereas a bare `settings:` takes
  // the defaults, as AbsentMembersTakeTheirDefaults shows. A bare list item counts as a record
  // without members, so its first required one, `id`, is reported.
  const struct {
    std::string text;
    std::string_view failure;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"- a\n", "invalid type: sequence, expected struct ClientConfig"},
      {"settings: null\n", "settings: invalid type: unit value, expected struct ClientSettings"},
      {"settings: ~\n", "settings: invalid type: unit value, expected struct ClientSettings"},
      {"connections:\n  - - a\n",
       "connections[0]: invalid type: sequence, expected struct RemoteConnection"},
      {"connections:\n  -\n", "connections[0]: missing field `id`"},
      {config_yaml("    name: Again\n", valid_relationship),
       "connections[0]: duplicate field `name`"},
      {config_yaml("", std::string(kPropagation)), "relationships[0]: missing field `enabled`"},
      {config_yaml(
           "", "    delete_propagation:\n      local_to_remote: true\n" + std::string(kEnabled)),
       "relationships[0].delete_propagation: missing field `remote_to_local`"},
      {config_yaml("", std::string(kEnabled)),
       "relationships[0]: missing field `delete_propagation`"},
      {"connections:\n  - id: c\n    name: n\n    url: u\n    auth_type: API_KEY\n",
       "connections[0].auth_type: unknown variant `API_KEY`, expected `api_key` or `none`"},
      {"relationships:\n  - id: r\n    direction: pull-only\n",
       "relationships[0].direction: unknown variant `pull-only`, expected one of "
       "`bidirectional`, `pull_only`, `push_only`"},
      {"settings:\n  sync_interval_seconds: -1\n",
       "settings.sync_interval_seconds: invalid value: integer `-1`, expected u64"},
      {"settings:\n  auto_start_sync: 'true'\n",
       "settings.auto_start_sync: invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An EXPECT, so one wrong message does not keep the remaining cases from running.
    EXPECT_EQ(yaml_failure<ClientConfig>(c.text), c.failure);
  }
}

// A tag read silently would change a value behind the user's back: `filter: !*.tmp` is an
// empty value tagged "!*.tmp", so the filter would vanish and be saved back as null.
TEST(ConfigYaml, TagsOtherThanTheStringTagAreRefusedWithTheirPosition) {
  const struct {
    std::string text;
    std::string_view failure;
  } cases[] = {
      {"settings:\n  client_name: !work laptop\n",
       "unsupported YAML tag \"!work\" at line 2 column 16"},
      {config_yaml("", std::string(kPropagation) + std::string(kEnabled) + "    filter: !*.tmp\n"),
       "unsupported YAML tag \"!*.tmp\" at line 21 column 13"},
      {"settings:\n  sync_interval_seconds: !!int 60\n",
       "unsupported YAML tag \"tag:yaml.org,2002:int\" at line 2 column 26"},
      {"settings: !!map {}\n",
       "unsupported YAML tag \"tag:yaml.org,2002:map\" at line 1 column 11"},
      {"connections: !list []\n", "unsupported YAML tag \"!list\" at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = from_yaml<ClientConfig>(c.text);
    // Must stop the test here: `error()` may only be called when the read has failed.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.failure);
  }
  // The string tag only says what quoting says.
  const auto read = from_yaml<ClientConfig>("settings:\n  client_name: !!str 42\n");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->settings.client_name, "42");
}

TEST(ConfigYaml, BadDateNamesTheMember) {
  std::string text = config_yaml("", std::string(kPropagation) + std::string(kEnabled));
  const std::string_view time = "2024-05-01T10:00:00Z";
  // `find` returns the first match, which is the connection's `created_at`; the other three times
  // stay valid, so the path in the message can only be that member's.
  text.replace(text.find(time), time.size(), "soon");
  const auto read = from_yaml<ClientConfig>(text);
  ASSERT_FALSE(read.has_value());
  // Only the path is pinned, which leaves the wording of the date failure free to change.
  EXPECT_TRUE(read.error().message.starts_with("connections[0].created_at: "))
      << read.error().message;
}

TEST(ConfigYaml, AbsentMembersTakeTheirDefaults) {
  // An empty `{}` in the second column stands for the member defaults: 60, true, false and no
  // name. The interval of 5 is below kMinSyncIntervalSeconds (10) and is still kept, because
  // reading does not check the range.
  const struct {
    std::string_view text;
    ClientSettings settings;
  } cases[] = {
      {"{}\n", {}},
      {"settings:\n", {}},
      {"settings: {}\n", {}},
      {"settings:\n  client_name: box\n", {60, true, false, "box"}},
      {"settings:\n  sync_interval_seconds: 5\n", {5, true, false, std::nullopt}},
      {"settings:\n  client_name: null\n  auto_start_system: true\n",
       {60, true, true, std::nullopt}},
      {"connections:\nrelationships:\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = from_yaml<ClientConfig>(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(read->connections.empty());
    EXPECT_TRUE(read->relationships.empty());
    EXPECT_EQ(read->settings, c.settings);
  }
}

TEST(ConfigYaml, DefaultConfigIsWrittenWhole) {
  EXPECT_EQ(default_config(), ClientConfig{});
  const std::string text = to_yaml(default_config());
  // Each searched piece ends in a newline, so `sync_interval_seconds: 60` cannot match a longer
  // number such as 600. Order and indentation are left open.
  for (const std::string_view line :
       {"connections: []\n", "relationships: []\n", "sync_interval_seconds: 60\n",
        "auto_start_sync: true\n", "auto_start_system: false\n", "client_name: null\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // Comparing the `expected` with a plain value is true only if the read succeeded and the values
  // are equal, so a failed read fails here too.
  EXPECT_EQ(from_yaml<ClientConfig>(text), default_config());
}

TEST(ConfigYaml, OptionalMembersAndUnknownKeys) {
  // An unknown key is placed at each level: top, connection, relationship and settings. They all
  // start with `future`, so a single search of the written text can show that none survived.
  const std::string text =
      "future_top: [1, {a: b}]\n" +
      config_yaml("    future_in_connection: x\n",
                  std::string(kPropagation) + std::string(kEnabled) + "    future: {deep: [1]}\n") +
      "settings:\n  future_setting: 3\n";
  const auto read = from_yaml<ClientConfig>(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Guards the indexing below, which would be undefined on an empty list.
  ASSERT_EQ(read->relationships.size(), 1u);
  EXPECT_EQ(read->relationships[0].filter, std::nullopt);
  EXPECT_EQ(read->relationships[0].delete_propagation, (DeletePropagation{true, false}));
  EXPECT_EQ(read->connections[0].api_key, std::nullopt);

  // Unknown keys are dropped on writing, while absent optional members come out as explicit nulls
  // and read back as absent.
  const std::string written = to_yaml(*read);
  EXPECT_EQ(written.find("future"), std::string::npos) << written;
  EXPECT_NE(written.find("filter: null\n"), std::string::npos) << written;
  EXPECT_NE(written.find("api_key: null\n"), std::string::npos) << written;
  EXPECT_EQ(from_yaml<ClientConfig>(written), *read);
}

TEST(ConfigYaml, TimesAreReadInAnyOffsetAndWrittenInUtc) {
  // The offset is subtracted to reach UTC: 12:00 at +02:00 becomes 10:00, and 10:00 at -01:30
  // becomes 11:30. The fraction is written with the fewest of 3, 6 or 9 digits that lose nothing,
  // so `.120` keeps its trailing zero and 7 ns needs all nine digits.
  const struct {
    std::string_view given;
    std::string_view written;
  } cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.120Z", "2024-05-01T10:00:00.120Z"},
      {"2024-05-01T10:00:00.000123Z", "2024-05-01T10:00:00.000123Z"},
      {"2024-05-01T10:00:00.000000007Z", "2024-05-01T10:00:00.000000007Z"},
      {"2024-05-01T10:00:00.500-01:30", "2024-05-01T11:30:00.500Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::string text = config_yaml("", std::string(kPropagation) + std::string(kEnabled));
    // The key is part of the search text so that it can be put back in front of the new time.
    const std::string_view old_time = "created_at: 2024-05-01T10:00:00Z";
    text.replace(text.find(old_time), old_time.size(), "created_at: " + std::string(c.given));
    const auto read = from_yaml<ClientConfig>(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(format_rfc3339(read->connections[0].created_at), c.written);
    EXPECT_NE(to_yaml(*read).find(c.written), std::string::npos);
  }
}

// Shared by the YAML and JSON round trips. Most names would change meaning or lose characters as
// unquoted YAML: null, a number, a boolean, a mapping, a list item, a comment, or text with outer
// spaces or line breaks.
ClientConfig tricky_config() {
  ClientConfig config;
  // All nine fraction digits are in use, so a loss of precision anywhere on the way shows up.
  const DateTime t{.seconds = 1'714'557'600, .nanoseconds = 123'456'789};
  for (const std::string name : {"null", "123", "true", "a: b", "- x", "multi\nline\n", "", " lead",
                                 "#x", "caf\xC3\xA9", "0x1F", "~", "'quoted'", "trailing "}) {
    // The optional `api_key` must tell text from absence: the names "null", "~" and "" have to
    // come back as strings, not as none. `updated_at` has no fraction, which covers the short form
    // of a time beside the long one.
    config.connections.push_back({.id = "c-" + name,
                                  .name = name,
                                  .url = "http://s/" + name,
                                  .auth_type = AuthType::kNone,
                                  .api_key = name,  // kept although "none" sends no credentials
                                  .share_base_url = std::nullopt,
                                  .created_at = t,
                                  .updated_at = DateTime{.seconds = t.seconds}});
    // Direction, both-way deletion flags and `enabled` all differ from a default-built
    // relationship, so a member that is lost and refilled with its default breaks the equality.
    config.relationships.push_back({.id = "r-" + name,
                                    .name = name,
                                    .remote_connection_id = "c-" + name,
                                    .remote_path = "/" + name + "/",
                                    .local_path = "/home/" + name,
                                    .direction = SyncDirection::kPushOnly,
                                    .filter = name,
                                    .delete_propagation = {false, true},
                                    .enabled = false,
                                    .created_at = t,
                                    .updated_at = t});
  }
  // None of the four values is the default. UINT64_MAX does not fit a signed 64-bit integer, so
  // the interval must be handled as unsigned throughout; "yes" is a boolean in YAML 1.1 and must
  // stay text.
  config.settings = {.sync_interval_seconds = UINT64_MAX,
                     .auto_start_sync = false,
                     .auto_start_system = true,
                     .client_name = "yes"};
  return config;
}

TEST(ConfigYaml, EveryRecordRoundTrips) {
  const ClientConfig config = tricky_config();
  const auto read = from_yaml<ClientConfig>(to_yaml(config));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, config);
}

TEST(ConfigJson, ConnectionAnswers) {
  RemoteConnection connection{
      .id = "c1",
      .name = "Server",
      .url = "http://s",
      .auth_type = AuthType::kApiKey,
      .created_at = DateTime{.seconds = 1'714'557'600},
      .updated_at = DateTime{.seconds = 1'714'557'600, .nanoseconds = 123'000'000}};
  // The whole string is compared, which fixes the order of the keys to that of `members()`. The
  // two optional members not set above appear as null instead of being left out, and 123,000,000
  // ns is written as `.123`.
  EXPECT_EQ(to_json_compact(connection),
            R"({"id":"c1","name":"Server","url":"http://s","auth_type":"api_key","api_key":null,)"
            R"("share_base_url":null,"created_at":"2024-05-01T10:00:00Z",)"
            R"("updated_at":"2024-05-01T10:00:00.123Z"})");
  // With `none` the stored key is still part of the answer, and an empty `share_base_url` stays ""
  // and is not turned into null.
  connection.auth_type = AuthType::kNone;
  connection.api_key = "secret";
  connection.share_base_url = "";
  const std::string written = to_json_compact(connection);
  EXPECT_NE(written.find(R"("auth_type":"none","api_key":"secret","share_base_url":"")"),
            std::string::npos)
      << written;
  EXPECT_EQ(to_json_compact(std::vector<RemoteConnection>{}), "[]");
  EXPECT_EQ(to_json_compact(std::vector<RemoteConnection>{connection, connection}),
            "[" + written + "," + written + "]");
}

TEST(ConfigJson, RelationshipAnswers) {
  // `filter` is left unset to show its null. Second 0 is the start of 1970, and 1000 ns is one
  // microsecond, so the fraction takes six digits: `.000001`.
  const SyncRelationship relationship{.id = "r1",
                                      .name = "Docs",
                                      .remote_connection_id = "c1",
                                      .remote_path = "/docs/",
                                      .local_path = "/home/u/docs",
                                      .direction = SyncDirection::kPullOnly,
                                      .delete_propagation = {true, false},
                                      .enabled = true,
                                      .created_at = DateTime{.seconds = 0},
                                      .updated_at = DateTime{.seconds = 0, .nanoseconds = 1000}};
  EXPECT_EQ(to_json_compact(relationship),
            R"({"id":"r1","name":"Docs","remote_connection_id":"c1","remote_path":"/docs/",)"
            R"("local_path":"/home/u/docs","direction":"pull_only","filter":null,)"
            R"("delete_propagation":{"local_to_remote":true,"remote_to_local":false},)"
            R"("enabled":true,"created_at":"1970-01-01T00:00:00Z",)"
            R"("updated_at":"1970-01-01T00:00:00.000001Z"})");
}

TEST(ConfigJson, EveryRecordRoundTrips) { testing::expect_json_round_trip(tricky_config()); }

// `debug_name` indexes its table by the enumerator's value, so reordering SyncDirection without
// its tables would print wrong names. These names are separate from the file spellings such as
// `pull_only`.
TEST(SyncDirection, DebugNames) {
  EXPECT_EQ(debug_name(SyncDirection::kBidirectional), "Bidirectional");
  EXPECT_EQ(debug_name(SyncDirection::kPullOnly), "PullOnly");
  EXPECT_EQ(debug_name(SyncDirection::kPushOnly), "PushOnly");
}

}  // namespace
}  // namespace zelkon::model
