// Reading YAML documents into records: accepted forms, scalar rules and exact failure texts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/record.h"
#include "model/yaml.h"

namespace zelkon::model {
namespace {

// Runs from_yaml over small texts and checks either the record that results or the exact failure
// message. Doc, with its nested Conn, Rel and Settings, serves the tests on document structure,
// missing and repeated members, paths and positions, while Values serves those on single scalars
// and containers. Failure tables go through failure_of, which reduces a reading to one string, so
// path, wording and position are compared together. Each test builds its own text and shares no
// state with the others, so their order does not matter.
enum class Mode : std::uint8_t { kBidirectional, kPullOnly, kPushOnly };
enum class Auth : std::uint8_t { kApiKey, kNone };

}  // namespace

// Specializations must stand in a namespace enclosing the primary template, hence the break in the
// unnamed namespace. They also have to come before the records below that use the enums are read.
template <>
struct EnumSpellings<Mode> {
  // Same order as the enumerators. Three names also give the "expected one of ..." wording that
  // the failure tables look for.
  static constexpr std::array<std::string_view, 3> names{"bidirectional", "pull_only", "push_only"};
};
template <>
struct EnumSpellings<Auth> {
  // With two names the message reads "expected `api_key` or `none`" instead of "one of", so adding
  // a name here changes an expected text below.
  static constexpr std::array<std::string_view, 2> names{"api_key", "none"};
};

namespace {

struct Flags {
  bool local_to_remote = false;
  bool remote_to_local = false;
  static constexpr std::string_view kRecordName = "Flags";
  static constexpr auto members() {
    // Both are required, so the false initial values do not stand in for a missing key:
    // `{local_to_remote: true}` fails on remote_to_local.
    return std::tuple{required("local_to_remote", &Flags::local_to_remote),
                      required("remote_to_local", &Flags::remote_to_local)};
  }
};

struct Conn {
  std::string id;
  std::string name;
  Auth auth_type = Auth::kApiKey;
  std::optional<std::string> api_key;
  DateTime created_at;
  static constexpr std::string_view kRecordName = "Conn";
  static constexpr auto members() {
    // The order matters to the tests, because the first required member not seen is the one
    // reported: an empty item fails on id, and `id: a` alone fails on name.
    return std::tuple{required("id", &Conn::id), required("name", &Conn::name),
                      required("auth_type", &Conn::auth_type), optional("api_key", &Conn::api_key),
                      required("created_at", &Conn::created_at)};
  }
};

struct Rel {
  std::string id;
  Mode direction = Mode::kBidirectional;
  std::optional<std::string> filter;
  Flags flags;
  bool enabled = true;
  static constexpr std::string_view kRecordName = "Rel";
  static constexpr auto members() {
    // enabled comes last, so a test can have it reported missing once the other required members
    // are there. Its initial value of true does not help, as read_record fails on a required
    // member that was not seen.
    return std::tuple{required("id", &Rel::id), required("direction", &Rel::direction),
                      optional("filter", &Rel::filter), required("flags", &Rel::flags),
                      required("enabled", &Rel::enabled)};
  }
};

struct Settings {
  // Stays 60 when the key is absent, because read_record leaves a defaulted member as it was. A
  // key with an empty value is different: `interval:` is a null offered to an integer and fails.
  std::uint64_t interval = 60;
  bool auto_start = true;
  std::optional<std::string> client_name;
  static constexpr std::string_view kRecordName = "Settings";
  static constexpr auto members() {
    return std::tuple{defaulted("interval", &Settings::interval),
                      defaulted("auto_start", &Settings::auto_start),
                      optional("client_name", &Settings::client_name)};
  }
};

struct Doc {
  std::vector<Conn> connections;
  std::vector<Rel> relationships;
  Settings settings;
  static constexpr std::string_view kRecordName = "Doc";
  static constexpr auto members() {
    // With no required member, an empty document reads. The members are not optional either, so
    // `settings:` gives a default Settings but `settings: null` is refused.
    return std::tuple{defaulted("connections", &Doc::connections),
                      defaulted("relationships", &Doc::relationships),
                      defaulted("settings", &Doc::settings)};
  }
};

// One member of every scalar and container type, all optional, for the scalar tables.
struct Values {
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  std::optional<std::uint8_t> u8;
  std::optional<std::int8_t> i8;
  std::optional<bool> flag;
  std::optional<std::string> text;
  std::optional<double> ratio;
  std::optional<Mode> mode;
  // Being optional, this is checked for null before read_list sees the node, so an empty value
  // gives no list at all, where a bare vector member such as Doc::connections gives an empty one.
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, std::int64_t>> map;
  // A null directly under the key empties the optional; a null deeper inside the value is kept as
  // a JSON null.
  std::optional<JsonValue> any;
  std::string id;  // the one required text: null spellings and the empty value are its text
  static constexpr std::string_view kRecordName = "Values";
  static constexpr auto members() {
    using R = Values;
    // No member is required, so a document with a single key reads. Only id lacks the optional
    // wrapper, which is why a null spelling gets through to it as text.
    return std::tuple{
        optional("i64", &R::i64),     optional("u64", &R::u64),   optional("u8", &R::u8),
        optional("i8", &R::i8),       optional("flag", &R::flag), optional("text", &R::text),
        optional("ratio", &R::ratio), optional("mode", &R::mode), optional("list", &R::list),
        optional("map", &R::map),     optional("any", &R::any),   defaulted("id", &R::id)};
  }
};

template <class T>
std::string failure_of(std::string_view text) {
  // A reading that succeeds gives "<read>", which matches no expected message, so a row that
  // wrongly reads shows up as a plain mismatch and error() is not called on a value.
  auto result = from_yaml<T>(text);
  if (result) return "<read>";
  return result.error().message;
}

struct FailureCase {
  const char* yaml;
  const char* message;
};

TEST(YamlReaderTest, DocumentLevelFailuresHaveNoPosition) {
  // Comments alone start no document, so they fail like empty text. A lone `---` does start one,
  // with an empty value, and is accepted in EmptyValuesStandForEmptyRecordsAndLists; a second
  // `---` makes two documents.
  const FailureCase cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n\n# and another\n", "EOF while parsing a value"},
      {"settings: {}\n---\nsettings: {}\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"---\n---\n", "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<Doc>(c.yaml), c.message) << c.yaml;
}

TEST(YamlReaderTest, NestingDeeperThan128LevelsIsRefused) {
  // The document's mapping is the first level; the unknown member's value adds the rest.
  auto nested = [](int levels) {
    // Opens and closes the given number of flow sequences under a key that Doc does not know, so
    // only the depth limit can make the text fail.
    return "extra: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
  };
  // 1 mapping + 127 sequences = 128 levels, exactly kMaxDepth; the next line's 128 sequences make
  // 129.
  EXPECT_TRUE(from_yaml<Doc>(nested(127)).has_value());
  EXPECT_EQ(failure_of<Doc>(nested(128)), "recursion limit exceeded");
  std::string block;
  // Each dash is indented one space further than the one before and so opens a sequence inside it,
  // 200 levels in block style.
  for (int i = 0; i < 200; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
  EXPECT_EQ(failure_of<Doc>("extra:\n" + block), "recursion limit exceeded");
  // The brackets are not closed, yet the depth message is expected and not a syntax error: the
  // limit has to stop the parse on the way down, before the end of the text is reached.
  EXPECT_EQ(failure_of<Doc>(std::string(100000, '[')), "recursion limit exceeded");
}

TEST(YamlReaderTest, AnchorsAndAliasesAreRefused) {
  // The anchor alone is enough, as the row without any alias shows. The position is that of the
  // anchor: `settings: ` takes 10 columns, so `&s` is at 11. Refusal does not depend on the key
  // being known, since extra is not a member of Doc.
  const FailureCase cases[] = {
      {"settings: &s {interval: 5}\n", "anchors and aliases are not supported at line 1 column 11"},
      {"extra: &x [1]\nmore: *x\n", "anchors and aliases are not supported at line 1 column 8"},
      {"extra: &x 1\n", "anchors and aliases are not supported at line 1 column 8"},
      // The classic expansion bomb stops at its first anchor.
      {"a: &a [x, x]\nb: &b [*a, *a]\nc: &c [*b, *b]\n",
       "anchors and aliases are not supported at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<Doc>(c.yaml), c.message) << c.yaml;
}

// Paths grow from the inside out as the calls return. For relationships[0].flags.remote_to_local,
// read_record adds the innermost key, then flags, read_list adds [0], and the outer read_record
// adds relationships.
TEST(YamlReaderTest, RecordFailuresCarryPathAndPosition) {
  // The mark depends on the failure: a wrong value is reported at the value, a duplicate at its
  // second key, and a missing member at the start of the record that lacks it. For the last two
  // the path ends at the record, because the member is named in the message. At the root, `~` is
  // refused although an empty document is accepted, since is_empty_plain wants empty text.
  const FailureCase cases[] = {
      {"~\n", "invalid type: unit value, expected struct Doc at line 1 column 1"},
      {"NULL\n", "invalid type: unit value, expected struct Doc at line 1 column 1"},
      {"- a\n", "invalid type: sequence, expected struct Doc at line 1 column 1"},
      {"just text\n", "invalid type: string \"just text\", expected struct Doc at line 1 column 1"},
      {"settings: null\n",
       "settings: invalid type: unit value, expected struct Settings at line 1 column 11"},
      {"settings: 5\n",
       "settings: invalid type: integer `5`, expected struct Settings at line 1 "
       "column 11"},
      {"settings:\n  interval:\n",
       "settings.interval: invalid type: unit value, expected u64 at line 2 column 12"},
      {"settings:\n  interval: 5\n  interval: 6\n",
       "settings: duplicate field `interval` at line 3 column 3"},
      {"settings: {}\nsettings: {}\n", "duplicate field `settings` at line 2 column 1"},
      {"connections:\n  - id: a\n", "connections[0]: missing field `name` at line 2 column 5"},
      {"connections:\n  -\n", "connections[0]: missing field `id` at line 2 column 4"},
      {"connections:\n  - [a]\n",
       "connections[0]: invalid type: sequence, expected struct Conn at line 2 column 5"},
      {"connections: x\n",
       "connections: invalid type: string \"x\", expected a sequence at line 1 column 14"},
      {"connections: ~\n",
       "connections: invalid type: unit value, expected a sequence at line 1 column 14"},
      {"connections: {id: a}\n",
       "connections: invalid type: map, expected a sequence at line 1 column 14"},
      {"connections:\n- id: a\n  name: b\n  auth_type: API_KEY\n",
       "connections[0].auth_type: unknown variant `API_KEY`, expected `api_key` or `none` at "
       "line 4 column 14"},
      {"connections:\n- id: a\n  name: b\n  name: c\n",
       "connections[0]: duplicate field `name` at line 4 column 3"},
      {"relationships:\n- id: r\n  direction: pull-only\n",
       "relationships[0].direction: unknown variant `pull-only`, expected one of "
       "`bidirectional`, `pull_only`, `push_only` at line 3 column 14"},
      {"relationships:\n- id: r\n  direction: [pull_only]\n",
       "relationships[0].direction: invalid type: sequence, expected one of `bidirectional`, "
       "`pull_only`, `push_only` at line 3 column 14"},
      {"relationships:\n- id: r\n  direction: push_only\n  flags:\n    local_to_remote: true\n",
       "relationships[0].flags: missing field `remote_to_local` at line 5 column 5"},
      {"relationships:\n- id: r\n  direction: push_only\n  flags: {local_to_remote: true, "
       "remote_to_local: yes}\n",
       "relationships[0].flags.remote_to_local: invalid type: string \"yes\", expected a boolean "
       "at line 4 column 51"},
      {"relationships:\n- id: r\n  direction: push_only\n  flags: {local_to_remote: true, "
       "remote_to_local: false}\n",
       "relationships[0]: missing field `enabled` at line 2 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<Doc>(c.yaml), c.message) << c.yaml;
}

TEST(YamlReaderTest, SyntaxAndEncodingFailuresAreReportedWithPosition) {
  // Syntax failures carry a line and column and, where there is one, the construct being parsed.
  // The encoding failure gives a zero-based byte offset: `settings:` with its newline is 10 bytes
  // and `  client_name: ` is 15, so the bad byte is at 25.
  const FailureCase cases[] = {
      {"settings: [1, 2\n",
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at "
       "line 1 column 11"},
      {"a: b: c\n", "mapping values are not allowed in this context at line 1 column 5"},
      {"settings:\n  client_name: \"open\n",
       "found unexpected end of stream at line 3 column 1, while scanning a quoted scalar at "
       "line 2 column 16"},
      {"settings:\n  client_name: \xff\n", "invalid leading UTF-8 octet at byte 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<Doc>(c.yaml), c.message) << c.yaml;
}

TEST(YamlReaderTest, EmptyValuesStandForEmptyRecordsAndLists) {
  // These reach the same result by different ways: `---` gives an empty plain root and `{}` a
  // mapping without children, the bare keys give an empty value to each list and record, and `~`
  // empties an optional.
  for (const char* text : {"---\n", "{}\n", "connections:\nrelationships:\nsettings:\n",
                           "settings: {client_name: ~}\n"}) {
    auto doc = from_yaml<Doc>(text);
    // ASSERT, not EXPECT, because the lines below dereference doc. The streamed error() is
    // evaluated only when the check fails.
    ASSERT_TRUE(doc.has_value()) << text << doc.error().message;
    EXPECT_TRUE(doc->connections.empty());
    EXPECT_TRUE(doc->relationships.empty());
    EXPECT_EQ(doc->settings.interval, 60u);
    EXPECT_TRUE(doc->settings.auto_start);
    EXPECT_FALSE(doc->settings.client_name.has_value());
  }
}

TEST(YamlReaderTest, ReadsNestedRecordsAndSkipsUnknownKeys) {
  // Unknown keys come in several shapes. `1` is a scalar whose text matches no member, while the
  // sequence and mapping keys are passed over for not being scalars; in each case the value is
  // skipped with its key.
  const char* text =
      "# written by a newer version\n"
      "future: {deep: [1, {a: [b, c]}], other: &ignored_not}\n"
      "1: non-string key\n"
      "[a, b]: sequence key\n"
      "? {c: d}\n"
      ": mapping key\n"
      "connections:\n"
      "  - id: c1\n"
      "    name: 42\n"
      "    auth_type: none\n"
      "    api_key: 'null'\n"
      "    created_at: 2024-05-01T12:00:00+02:00\n"
      "    unknown: [x]\n"
      "relationships:\n"
      "- id: r1\n"
      "  direction: \"pull_only\"\n"
      "  flags: {local_to_remote: True, remote_to_local: FALSE}\n"
      "  enabled: false\n"
      "settings:\n"
      "  interval: 5\n"
      "  client_name:\n";
  // The anchor inside the skipped member is refused too: anchors are refused anywhere.
  EXPECT_EQ(failure_of<Doc>(text), "anchors and aliases are not supported at line 2 column 41");
  std::string clean = text;
  // 12 is the length of `&ignored_not`; swapping in a plain x leaves the rest of the document as
  // it was.
  clean.replace(clean.find("&ignored_not"), 12, "x");
  auto doc = from_yaml<Doc>(clean);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_EQ(doc->connections.size(), 1u);
  const Conn& conn = doc->connections[0];
  EXPECT_EQ(conn.id, "c1");
  // Written without quotes, but the member is a text, so the scalar's own characters are taken and
  // not a number.
  EXPECT_EQ(conn.name, "42");
  EXPECT_EQ(conn.auth_type, Auth::kNone);
  // The quotes make this the text "null"; without them the optional would be empty.
  EXPECT_EQ(conn.api_key, std::optional<std::string>("null"));
  // 12:00 at +02:00 is 10:00 UTC: 1714521600 for the start of that day plus 36000 seconds.
  EXPECT_EQ(conn.created_at, (DateTime{1714557600, 0}));
  ASSERT_EQ(doc->relationships.size(), 1u);
  // Enums are matched on the scalar's text, whatever its style, so the quoted spelling works too.
  EXPECT_EQ(doc->relationships[0].direction, Mode::kPullOnly);
  EXPECT_FALSE(doc->relationships[0].filter.has_value());
  EXPECT_TRUE(doc->relationships[0].flags.local_to_remote);
  EXPECT_FALSE(doc->relationships[0].flags.remote_to_local);
  EXPECT_FALSE(doc->relationships[0].enabled);
  EXPECT_EQ(doc->settings.interval, 5u);
  EXPECT_TRUE(doc->settings.auto_start);
  EXPECT_FALSE(doc->settings.client_name.has_value());
}

TEST(YamlReaderTest, DateTimeFailureUsesTheDateTimeReadersMessage) {
  const std::string text =
      "connections:\n- id: a\n  name: b\n  auth_type: none\n  created_at: yesterday\n";
  const std::string message = failure_of<Doc>(text);
  // Only the path, the position and the absence of "invalid type" are checked, which leaves the
  // wording in between to the date-time reader.
  EXPECT_TRUE(message.starts_with("connections[0].created_at: ")) << message;
  EXPECT_TRUE(message.ends_with(" at line 5 column 15")) << message;
  EXPECT_EQ(message.find("invalid type"), std::string::npos) << message;
}

// "key: value" read into Values; `expected` is the failure or "" when it reads.
struct ScalarCase {
  const char* yaml;
  const char* failure;
};

// A plain scalar is classed by its own spelling first, and the member's type then accepts or
// refuses that class. So `100.0` is refused for an integer although it is whole, and `'100'`
// because quoting makes it text.
TEST(YamlReaderTest, ScalarTypeRulesAndMessages) {
  // Numbers that are too large fail in different ways. 9223372036854775808 still fits 64 unsigned
  // bits, so it stays an integer and is an "invalid value" for i64. -9223372036854775809 and
  // 18446744073709551616 fit no 64-bit integer and become floats, hence "invalid type".
  // 0x10000000000000000 has no float form and ends up as text. Spellings such as `0100`, `1_000`
  // and `0X40` are not integers at all and are text from the start.
  const ScalarCase cases[] = {
      {"i64: 0x", "i64: invalid type: string \"0x\", expected i64 at line 1 column 6"},
      {"i64: 0100", "i64: invalid type: string \"0100\", expected i64 at line 1 column 6"},
      {"i64: -0100", "i64: invalid type: string \"-0100\", expected i64 at line 1 column 6"},
      {"i64: '100'", "i64: invalid type: string \"100\", expected i64 at line 1 column 6"},
      {"i64: \"0x40\"", "i64: invalid type: string \"0x40\", expected i64 at line 1 column 6"},
      {"i64: 1_000", "i64: invalid type: string \"1_000\", expected i64 at line 1 column 6"},
      {"i64: 0X40", "i64: invalid type: string \"0X40\", expected i64 at line 1 column 6"},
      {"i64: 1.5", "i64: invalid type: floating point `1.5`, expected i64 at line 1 column 6"},
      {"i64: 100.0", "i64: invalid type: floating point `100.0`, expected i64 at line 1 column 6"},
      {"i64: 1e3", "i64: invalid type: floating point `1000.0`, expected i64 at line 1 column 6"},
      {"i64: .inf", "i64: invalid type: floating point `inf`, expected i64 at line 1 column 6"},
      {"i64: true", "i64: invalid type: boolean `true`, expected i64 at line 1 column 6"},
      {"i64: [1]", "i64: invalid type: sequence, expected i64 at line 1 column 6"},
      {"i64: {a: 1}", "i64: invalid type: map, expected i64 at line 1 column 6"},
      {"i64: 9223372036854775808",
       "i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 6"},
      {"i64: -9223372036854775809",
       "i64: invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 "
       "column 6"},
      {"u64: -1", "u64: invalid value: integer `-1`, expected u64 at line 1 column 6"},
      {"u64: 18446744073709551616",
       "u64: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 "
       "column 6"},
      {"u64: 0x10000000000000000",
       "u64: invalid type: string \"0x10000000000000000\", expected u64 at line 1 column 6"},
      {"u8: 256", "u8: invalid value: integer `256`, expected u8 at line 1 column 5"},
      {"i8: -129", "i8: invalid value: integer `-129`, expected i8 at line 1 column 5"},
      {"flag: yes", "flag: invalid type: string \"yes\", expected a boolean at line 1 column 7"},
      {"flag: 'true'",
       "flag: invalid type: string \"true\", expected a boolean at line 1 column 7"},
      {"flag: 1", "flag: invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {"flag: tRUE", "flag: invalid type: string \"tRUE\", expected a boolean at line 1 column 7"},
      {"text: [a]", "text: invalid type: sequence, expected a string at line 1 column 7"},
      {"text: {a: b}", "text: invalid type: map, expected a string at line 1 column 7"},
      {"ratio: abc", "ratio: invalid type: string \"abc\", expected f64 at line 1 column 8"},
      {"mode: Pull_Only",
       "mode: unknown variant `Pull_Only`, expected one of `bidirectional`, `pull_only`, "
       "`push_only` at line 1 column 7"},
      {"list: text", "list: invalid type: string \"text\", expected a sequence at line 1 column 7"},
      {"list: [a, [b]]", "list[1]: invalid type: sequence, expected a string at line 1 column 11"},
      {"map: [a]", "map: invalid type: sequence, expected a map at line 1 column 6"},
      {"map: {a: x}", "map.a: invalid type: string \"x\", expected i64 at line 1 column 10"},
      {"map: {[k]: 1}", "map: invalid type: sequence, expected a string at line 1 column 7"},
      {"any: {[k]: 1}", "any: invalid type: sequence, expected a string at line 1 column 7"},
      {"id: [x]", "id: invalid type: sequence, expected a string at line 1 column 5"},
      {"text: \"say \\\"hi\\\"\\t\\\\\"\ni64: x\"\\y",
       "i64: invalid type: string \"x\\\"\\\\y\", expected i64 at line 2 column 6"},
  };
  // Columns point at the offending value: `i64: ` is 5 characters, so its value is at 6, and in
  // `map: {a: x}` the x is at 10.
  for (const auto& c : cases) EXPECT_EQ(failure_of<Values>(c.yaml), c.failure) << c.yaml;
}

TEST(YamlReaderTest, IntegersWithinRange) {
  struct Case {
    const char* yaml;
    std::int64_t value;
  };
  // `0o17` is 8 + 7 = 15 and `0b101` is 4 + 1 = 5. The last two rows are the same magnitude, 2^63,
  // in decimal and hex, which is allowed only with a minus sign.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-5", -5},
      {"0x40", 64},
      {"0xfF", 255},
      {"-0x10", -16},
      {"0o17", 15},
      {"+0o17", 15},
      {"0b101", 5},
      {"-0b1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto values = from_yaml<Values>(std::string("i64: ") + c.yaml);
    ASSERT_TRUE(values.has_value()) << c.yaml << ": " << values.error().message;
    // Comparing the optional with a plain value also fails when the optional is empty, so presence
    // needs no check of its own.
    EXPECT_EQ(values->i64, c.value) << c.yaml;
  }
  // The outer limits of the other widths: 2^64 - 1 for u64, 255 for u8, and -128 for i8, whose
  // negative magnitude may be one more than its maximum of 127.
  auto big = from_yaml<Values>("u64: 18446744073709551615\nu8: 0xff\ni8: -128\n");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(big->u64, UINT64_MAX);
  EXPECT_EQ(big->u8, 255);
  EXPECT_EQ(big->i8, -128);
}

TEST(YamlReaderTest, NullSpellingsEmptyValuesAndQuotedTexts) {
  for (const char* spelling : {"~", "null", "Null", "NULL", ""}) {
    // One spelling is given to members of several types, because null is tested on the optional
    // before the inner type is looked at. Otherwise `mode: ~` would be an unknown variant and
    // `text: ~` the text "~".
    const std::string text = std::string("i64: ") + spelling + "\nflag: " + spelling +
                             "\ntext: " + spelling + "\nlist: " + spelling + "\nid: " + spelling +
                             "\nmode: " + spelling + "\nany: " + spelling + "\n";
    auto values = from_yaml<Values>(text);
    ASSERT_TRUE(values.has_value()) << text << values.error().message;
    EXPECT_FALSE(values->i64.has_value());
    EXPECT_FALSE(values->flag.has_value());
    EXPECT_FALSE(values->text.has_value());
    EXPECT_FALSE(values->list.has_value());
    EXPECT_FALSE(values->mode.has_value());
    EXPECT_FALSE(values->any.has_value());
    EXPECT_EQ(values->id, spelling);  // a required text takes the spelling as its text
  }
  auto quoted = from_yaml<Values>("text: ''\nid: \"~\"\nlist: ['null', \"\", ~]\n");
  ASSERT_TRUE(quoted.has_value()) << quoted.error().message;
  // Present but empty: a quoted empty scalar is text, not null.
  EXPECT_EQ(quoted->text, std::optional<std::string>(""));
  EXPECT_EQ(quoted->id, "~");
  // The unquoted ~ stays as text because the list's elements are plain strings, not optionals.
  EXPECT_EQ(quoted->list, (std::vector<std::string>{"null", "", "~"}));
  // A string tag makes a plain scalar text, as quoting does.
  EXPECT_EQ(failure_of<Values>("i64: !!str 5"),
            "i64: invalid type: string \"5\", expected i64 at line 1 column 6");
}

TEST(YamlReaderTest, TextsTakeAnyScalarAndBlockStyles) {
  // The last item, `plain text: no`, is a mapping with one key, not a text, so the reading stops
  // at element 6. The version below quotes it.
  auto values = from_yaml<Values>(
      "text: |\n  line one\n    indented\n\n  last\nlist:\n- 42\n- true\n- 1.5\n- 0x10\n"
      "- >-\n  folded\n  text\n- |2-\n   leading\n- plain text: no\n");
  EXPECT_EQ(values.has_value() ? "" : values.error().message,
            "list[6]: invalid type: map, expected a string at line 16 column 3");
  values = from_yaml<Values>(
      "text: |\n  line one\n    indented\n\n  last\nlist:\n- 42\n- true\n- 1.5\n- 0x10\n"
      "- >-\n  folded\n  text\n- |2-\n   leading\n- 'quoted: yes'\n");
  ASSERT_TRUE(values.has_value()) << values.error().message;
  // A literal block loses the indentation of its first line, two spaces, and keeps what goes
  // beyond it, along with the blank line and one final newline.
  EXPECT_EQ(values->text, std::optional<std::string>("line one\n  indented\n\nlast\n"));
  // Scalars keep their source spelling, so 0x10 does not become 16. `>-` joins its lines with a
  // space and drops the final newline; `|2-` fixes the indentation at two, so the third space
  // belongs to the text.
  EXPECT_EQ(values->list, (std::vector<std::string>{"42", "true", "1.5", "0x10", "folded text",
                                                    " leading", "quoted: yes"}));
}

TEST(YamlReaderTest, FloatsEnumsMapsAndJsonValues) {
  auto values = from_yaml<Values>(
      "ratio: -.inf\nmode: push_only\nmap: {b: 2, a: 0x1, b: 3}\n"
      "any: {z: [1, -2, 1.5, true, ~, 'x', 0x10, 18446744073709551615], a: {}, m: []}\n");
  ASSERT_TRUE(values.has_value()) << values.error().message;
  // HUGE_VAL is positive infinity for IEEE doubles, so this is what `-.inf` has to give.
  EXPECT_EQ(values->ratio, -HUGE_VAL);
  EXPECT_EQ(values->mode, Mode::kPushOnly);
  // b occurs twice and the later 3 wins; a text map allows this, while a record refuses a repeated
  // member.
  EXPECT_EQ(values->map, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 3}}));
  const JsonValue expected =
      JsonValue::parse(R"({"a":{},"m":[],"z":[1,-2,1.5,true,null,"x",16,18446744073709551615]})");
  EXPECT_EQ(values->any, expected);
  // 2^64 - 1 is above INT64_MAX, so it has to be held as unsigned to keep its value.
  EXPECT_TRUE(values->any->at("z").at(7).is_number_unsigned());
  EXPECT_TRUE(values->any->at("z").at(1).is_number_integer());
  // An integer spelling such as 7 is good enough for a float member, and a point may lack digits
  // on one side.
  for (const char* number : {"7", "1.", ".5", "+1.5e3", "1E-2", ".NaN"}) {
    auto ratio = from_yaml<Values>(std::string("ratio: ") + number);
    ASSERT_TRUE(ratio.has_value()) << number << ": " << ratio.error().message;
    // Only presence is checked, since NaN does not equal itself.
    EXPECT_TRUE(ratio->ratio.has_value()) << number;
  }
}

}  // namespace
}  // namespace zelkon::model
