// Writing records as YAML: layout, scalar forms, and reading back by our reader and PyYAML.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/config.h"
#include "model/preferences.h"
#include "model/record.h"
#include "model/yaml.h"

// Checks YAML output from three sides: exact expected text, a round trip through from_yaml, and
// what PyYAML loads in a python3 child process. Small local records stand in for real ones, and
// tricky_record() fills one of them with awkward texts, numbers and nestings. The round-trip test
// and the PyYAML test share that record, and as_json() turns it into the plain data that PyYAML's
// result is compared with. PythonYaml trades files with the child through a temporary directory,
// and environ hands the child this process's environment.
extern char** environ;

namespace zelkon::model {
namespace {

// The values count from 0 in declaration order, and the spellings in EnumSpellings<Kind> are
// listed in the same order, so reordering one means reordering the other.
enum class Kind : std::uint8_t { kApiKey, kNone };

}  // namespace

// A specialization has to stand in a namespace that encloses its template. That is why the unnamed
// namespace is closed before it and opened again after it.
template <>
struct EnumSpellings<Kind> {
  // "api_key" belongs to kApiKey (0) and "none" to kNone (1). The layout test pins this pairing
  // with its "kind: none" and "kind: api_key" lines.
  static constexpr std::array<std::string_view, 2> names{"api_key", "none"};
};

namespace {

using yaml_detail::choose_text_form;
using yaml_detail::TextForm;

struct Pair {
  bool left = false;
  bool right = false;
  static constexpr std::string_view kRecordName = "Pair";
  // The order of this tuple, not that of the fields, decides the order of the written lines. The
  // layout test expects left before right.
  static constexpr auto members() {
    return std::tuple{required("left", &Pair::left), required("right", &Pair::right)};
  }
  // Comparing member by member is what lets a round-trip test check a whole record with one
  // EXPECT_EQ.
  bool operator==(const Pair&) const = default;
};

// One entry sends write_value through its text, optional, enum, nested record and date branches.
// The layout test builds it with positional initializers, so moving a field here silently shifts
// or breaks those lists.
struct Entry {
  std::string id;
  std::optional<std::string> label;
  Kind kind = Kind::kApiKey;
  Pair pair;
  DateTime created_at;
  static constexpr std::string_view kRecordName = "Entry";
  static constexpr auto members() {
    return std::tuple{required("id", &Entry::id), optional("label", &Entry::label),
                      required("kind", &Entry::kind), required("pair", &Entry::pair),
                      required("created_at", &Entry::created_at)};
  }
  bool operator==(const Entry&) const = default;
};

// Mixes lists, an integer and an optional text. Since name comes last in members(), the literal
// block test can cut the output at "name:" and compare everything after it.
struct Sheet {
  std::vector<Entry> entries;
  std::vector<std::string> tags;
  // The default shows up in the expected text of an empty Sheet as "interval: 60", so changing it
  // changes that test too.
  std::uint64_t interval = 60;
  std::optional<std::string> name;
  static constexpr std::string_view kRecordName = "Sheet";
  static constexpr auto members() {
    return std::tuple{defaulted("entries", &Sheet::entries), defaulted("tags", &Sheet::tags),
                      defaulted("interval", &Sheet::interval), optional("name", &Sheet::name)};
  }
  bool operator==(const Sheet&) const = default;
};

// Pins the exact text, so a layout change that still reads back correctly fails here as well.
TEST(YamlWriterTest, WritesBlockLayoutInMemberOrder) {
  Sheet sheet;
  sheet.entries.push_back(
      Entry{"e1", std::nullopt, Kind::kNone, Pair{true, false}, DateTime{1714557600, 0}});
  // The second DateTime number is in nanoseconds: 5000000 is 0.005 s, written as ".005". The entry
  // above has 0 there and gets no fraction at all.
  sheet.entries.push_back(
      Entry{"e2", "Home: server", Kind::kApiKey, Pair{false, true}, DateTime{1714557600, 5000000}});
  sheet.tags = {"*.txt", "plain"};
  sheet.name = "two\nlines";
  // Columns grow by two per level. The root mapping stands at 0, the dashes under "entries:" at 2,
  // the entry's keys at 4 and the pair's keys at 6. "id" follows "- " on the same line because
  // open_collection reports the first entry as already indented. Dates are quoted because they
  // begin with a digit, which looks_numeric takes for a number.
  EXPECT_EQ(to_yaml(sheet),
            "entries:\n"
            "  - id: e1\n"
            "    label: null\n"
            "    kind: none\n"
            "    pair:\n"
            "      left: true\n"
            "      right: false\n"
            "    created_at: '2024-05-01T10:00:00Z'\n"
            "  - id: e2\n"
            "    label: 'Home: server'\n"
            "    kind: api_key\n"
            "    pair:\n"
            "      left: false\n"
            "      right: true\n"
            "    created_at: '2024-05-01T10:00:00.005Z'\n"
            "tags:\n"
            "  - '*.txt'\n"
            "  - plain\n"
            "interval: 60\n"
            "name: |-\n"
            "  two\n"
            "  lines\n");
  // Empty lists must be written as "[]" on the key's line, since a key with nothing after it would
  // read as null.
  EXPECT_EQ(to_yaml(Sheet{}), "entries: []\ntags: []\ninterval: 60\nname: null\n");
  auto back = from_yaml<Sheet>(to_yaml(sheet));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sheet);
}

// Calls choose_text_form directly, so a wrong choice shows up here even when the text would still
// read back correctly.
TEST(YamlWriterTest, ChoosesTheScalarForm) {
  struct Case {
    std::string text;
    TextForm form;
  };
  // Several cases come in pairs on either side of one rule: "a#b" stays plain but "a #b" starts a
  // comment, "a:b" stays plain but "a: b" is a mapping, ".hidden" stays plain but ".5" is a
  // number. "it's" stays plain because an apostrophe matters only as the first character. The lone
  // line feeds are double quoted because a block of empty lines would read back as an empty text.
  const Case cases[] = {
      {"plain", TextForm::kPlain},
      {"two words", TextForm::kPlain},
      {"a,b", TextForm::kPlain},
      {"a#b", TextForm::kPlain},
      {"a:b", TextForm::kPlain},
      {".hidden", TextForm::kPlain},
      {"/srv/data", TextForm::kPlain},
      {"none", TextForm::kPlain},
      {"ünïcödé ✓", TextForm::kPlain},
      {"", TextForm::kSingleQuoted},
      {"~", TextForm::kSingleQuoted},
      {"null", TextForm::kSingleQuoted},
      {"True", TextForm::kSingleQuoted},
      {"yes", TextForm::kSingleQuoted},
      {"Off", TextForm::kSingleQuoted},
      {"y", TextForm::kSingleQuoted},
      {"42", TextForm::kSingleQuoted},
      {"-42", TextForm::kSingleQuoted},
      {"0100", TextForm::kSingleQuoted},
      {"0x1F", TextForm::kSingleQuoted},
      {"1.5", TextForm::kSingleQuoted},
      {".5", TextForm::kSingleQuoted},
      {"+.inf", TextForm::kSingleQuoted},
      {".NaN", TextForm::kSingleQuoted},
      {"12:30", TextForm::kSingleQuoted},
      {"2024-05-01", TextForm::kSingleQuoted},
      {" lead", TextForm::kSingleQuoted},
      {"trail ", TextForm::kSingleQuoted},
      {"a: b", TextForm::kSingleQuoted},
      {"a #b", TextForm::kSingleQuoted},
      {"end:", TextForm::kSingleQuoted},
      {"tab\there", TextForm::kSingleQuoted},
      {"=", TextForm::kSingleQuoted},
      {"<<", TextForm::kSingleQuoted},
      {"...", TextForm::kSingleQuoted},
      {"it's", TextForm::kPlain},
      {"line\nfeed", TextForm::kLiteral},
      {"\n", TextForm::kDoubleQuoted},
      {"\n\n", TextForm::kDoubleQuoted},
      {"cr\r\nlf", TextForm::kDoubleQuoted},
      {std::string("nul\0", 4), TextForm::kDoubleQuoted},
      {"\x7f", TextForm::kDoubleQuoted},
      {"nel\u0085", TextForm::kDoubleQuoted},
      {"ls\u2028", TextForm::kDoubleQuoted},
      {"bom\ufeff", TextForm::kDoubleQuoted},
      {"bad\xff", TextForm::kDoubleQuoted},
  };
  // The casts make a failure print the forms as numbers: 0 plain, 1 single quoted, 2 double
  // quoted, 3 literal.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(choose_text_form(c.text)), static_cast<int>(c.form)) << c.text;
  }
  // The added "x" makes sure that the leading-indicator rule alone decides. A bare ":" would also
  // be caught by the rule for a final colon, and a bare "-" is not what a text such as "-x" looks
  // like.
  for (char indicator : std::string("-?:,[]{}#&*!|>'\"%@`")) {
    EXPECT_EQ(choose_text_form(std::string(1, indicator) + "x"), TextForm::kSingleQuoted)
        << indicator;
  }
}

TEST(YamlWriterTest, LiteralBlocksKeepLeadingSpacesAndTrailingLineFeeds) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The header depends on both ends of the text. No final line feed gives "-", exactly one gives
  // no sign, two or more give "+". A first character that is a space, tab or line feed adds the
  // indentation indicator 2. For "a\nb\n\n" two line feeds are counted as trailing, the body
  // "a\nb" ends its own last line, and one more empty line is added. In "a\n\n  \nb" the empty
  // line gets no indentation, while the line of two spaces is written with four.
  const Case cases[] = {
      {"a\nb", "name: |-\n  a\n  b\n"},
      {"a\nb\n", "name: |\n  a\n  b\n"},
      {"a\nb\n\n", "name: |+\n  a\n  b\n\n"},
      {"  indented\nnext", "name: |2-\n    indented\n  next\n"},
      {"\nafter empty", "name: |2-\n\n  after empty\n"},
      {"\tTab\nx", "name: |2-\n  \tTab\n  x\n"},
      {"a\n\n  \nb", "name: |-\n  a\n\n    \n  b\n"},
      {"\n", "name: \"\\n\"\n"},
  };
  for (const auto& c : cases) {
    Sheet sheet;
    sheet.name = c.text;
    const std::string written = to_yaml(sheet);
    // The members before name are empty lists and a number, so the first "name:" found is the key
    // itself and the rest of the text is its value.
    EXPECT_EQ(written.substr(written.find("name:")), c.written);
    auto back = from_yaml<Sheet>(written);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->name, c.text);
  }
}

TEST(YamlWriterTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // YAML streams are Unicode; a byte that is no character cannot be carried.
  Sheet sheet;
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one: "\xffb" would be a single escape too large for a char.
  sheet.name =
      "a\xff"
      "b";
  // 0xFF cannot begin a UTF-8 character, so decode_utf8 returns 0. The writer then emits the
  // escape, moves on by one byte and goes on with "b".
  EXPECT_EQ(to_yaml(sheet).substr(to_yaml(sheet).find("name:")), "name: \"a\\uFFFDb\"\n");
  auto back = from_yaml<Sheet>(to_yaml(sheet));
  ASSERT_TRUE(back.has_value());
  // EF BF BD is U+FFFD in UTF-8. This is the one loss the tests accept: the text that comes back
  // differs from the one written.
  EXPECT_EQ(back->name,
            "a\xEF\xBF\xBD"
            "b");
}

// Every shape the writer knows, to be filled with awkward values.
struct Tricky {
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> maybes;
  std::vector<Entry> entries;
  std::vector<std::vector<std::string>> nested;
  std::map<std::string, std::string> by_key;
  std::map<std::string, std::vector<Pair>> pairs_by_key;
  // write_value unwraps the optional and passes the value to write_json_value, which walks JSON on
  // its own instead of using the record templates. Both paths have to lay out collections alike.
  std::optional<JsonValue> any;
  std::vector<double> ratios;
  std::vector<std::int64_t> numbers;
  std::uint64_t big = 0;
  std::optional<Kind> kind;
  static constexpr std::string_view kRecordName = "Tricky";
  static constexpr auto members() {
    using R = Tricky;
    return std::tuple{required("texts", &R::texts),     required("maybes", &R::maybes),
                      required("entries", &R::entries), required("nested", &R::nested),
                      required("by_key", &R::by_key),   required("pairs_by_key", &R::pairs_by_key),
                      optional("any", &R::any),         required("ratios", &R::ratios),
                      required("numbers", &R::numbers), required("big", &R::big),
                      optional("kind", &R::kind)};
  }
  bool operator==(const Tricky&) const = default;
};

// The texts serve as list items, mapping keys and root scalars. Each must be valid UTF-8, because
// an invalid byte is replaced when written and the round-trip tests would fail. The text of 2000
// characters exceeds kMaxSimpleKeyBytes (1000), so as a key it takes the explicit "? key" form.
std::vector<std::string> tricky_texts() {
  std::vector<std::string> texts = {"",
                                    " ",
                                    "  lead",
                                    "trail ",
                                    "yes",
                                    "Yes",
                                    "YES",
                                    "no",
                                    "on",
                                    "On",
                                    "OFF",
                                    "y",
                                    "n",
                                    "Y",
                                    "true",
                                    "False",
                                    "null",
                                    "Null",
                                    "~",
                                    "NULL",
                                    "1",
                                    "-1",
                                    "+1",
                                    "0",
                                    "-0",
                                    "0100",
                                    "0x1F",
                                    "0o17",
                                    "0b11",
                                    "1.5",
                                    ".5",
                                    "1e3",
                                    "1.0e+3",
                                    ".inf",
                                    "-.inf",
                                    "+.INF",
                                    ".nan",
                                    "1_000",
                                    "12:30",
                                    "190:20:30",
                                    "2024-05-01",
                                    "2024-05-01T12:00:00Z",
                                    "2024-05-01 12:00:00",
                                    "a: b",
                                    "a:",
                                    "a #b",
                                    "a#b",
                                    "#comment",
                                    "- item",
                                    "-",
                                    "--",
                                    "---",
                                    "...",
                                    "..",
                                    "? q",
                                    "?",
                                    ":",
                                    "[x]",
                                    "{y}",
                                    "&a",
                                    "*a",
                                    "!tag",
                                    "|",
                                    ">",
                                    "'",
                                    "\"",
                                    "%x",
                                    "@x",
                                    "`x",
                                    "=",
                                    "<<",
                                    "it's",
                                    "tab\there",
                                    "\t",
                                    "back\\slash",
                                    "ünïcödé ✓",
                                    "emoji 😀",
                                    "\u00a0nbsp",
                                    "line1\nline2",
                                    "trailing\n",
                                    "two\n\n",
                                    "three\n\n\n",
                                    "\n",
                                    "\n\n",
                                    "\nlead",
                                    "  indented\nnext",
                                    "\tTab first\nx",
                                    "a\n  b\n",
                                    "a\n\n\nb",
                                    "spaces last\n   ",
                                    "cr\r\nlf",
                                    "cr only\r",
                                    "bell\a",
                                    "esc\x1b",
                                    "\x7f",
                                    "nel\u0085",
                                    "ls\u2028x",
                                    "ps\u2029",
                                    "bom\ufeff",
                                    "a,b",
                                    "a, b",
                                    "x]",
                                    "C:\\path",
                                    "http://example.com/a?b=c#f",
                                    "key: value\nnext: line",
                                    "# not a comment\n# either",
                                    "- not\n- a list",
                                    "a\n---\nb",
                                    "a\n...\nb",
                                    "--- a",
                                    "... a",
                                    "'quoted'",
                                    "\"double\"",
                                    "x\\n",
                                    "\\",
                                    "NaN",
                                    "inf",
                                    "0o",
                                    "0x",
                                    "+",
                                    "+-1",
                                    "1-2",
                                    "e3",
                                    "1e",
                                    "0.",
                                    "-.5",
                                    "1:2:3",
                                    "20240501",
                                    std::string(2000, 'x'),
                                    "ends with colon:",
                                    "a\t#b",
                                    " # c",
                                    "x: y: z",
                                    "! x",
                                    "%YAML",
                                    "<<: merge",
                                    "=x",
                                    "?x",
                                    ":x",
                                    "-x",
                                    "~x",
                                    "\\u0041",
                                    "'\n'",
                                    "\"\n\"",
                                    " \n ",
                                    "\n \n",
                                    "a\n\t\n",
                                    "\t\n",
                                    "#\n#",
                                    "x\n\n"};
  // The length 8 counts the zero byte: 3 + 1 + 4. Without it the string would end at the zero and
  // hold only "nul".
  texts.push_back(std::string("nul\0byte", 8));
  return texts;
}

Tricky tricky_record() {
  Tricky t;
  t.texts = tricky_texts();
  for (const std::string& text : t.texts) t.maybes.emplace_back(text);
  t.maybes.emplace_back(std::nullopt);
  // Takes every seventh text as an id and the text three places further as its label, wrapping
  // round at the end of the list. The first four steps (0, 7, 14, 21) give the pairs true/true,
  // false/false, true/false and false/true.
  for (std::size_t i = 0; i < t.texts.size(); i += 7) {
    t.entries.push_back(Entry{t.texts[i], t.texts[(i + 3) % t.texts.size()], Kind::kNone,
                              Pair{i % 2 == 0, i % 3 == 0},
                              DateTime{1714557600 + static_cast<std::int64_t>(i), 123456000}});
  }
  // Puts lists directly inside a list, where the inner dash follows the outer one on the same
  // line. Inner dashes stand at column 4 here, so the lines of the literal block go to column 6.
  t.nested = {{}, {"a", "b"}, {"line\nfeed", "  x"}, {}};
  // Using each text as its own key runs it through write_key too, which has no literal form and
  // double-quotes texts with line feeds instead.
  for (const std::string& text : t.texts) t.by_key[text] = text;
  t.pairs_by_key = {{"", {}}, {"one", {Pair{true, false}}}, {"two\nlines", {Pair{}, Pair{}}}};
  JsonValue any = JsonValue::object();
  for (const std::string& text : t.texts) any[text] = JsonValue::array({text, 1, -1.5, nullptr});
  // The large numbers are the ends of the 64-bit ranges: the greatest unsigned value and the least
  // signed one. They come out exact only if integers never pass through a double.
  any["nested"] = JsonValue::parse(R"({"a":[[],{},[1,[2,{"b":true}]],18446744073709551615],
                                       "c":{"d":-9223372036854775808,"e":1e300,"f":0.1}})");
  t.any = any;
  // 1e20 and 1e-7 are formatted without a decimal point, so double_token inserts ".0" before the
  // exponent, because YAML 1.1 readers would otherwise see a text. The values must stay finite:
  // NaN never equals itself, and Python's json.dump writes NaN and infinities in spellings that
  // are not JSON.
  t.ratios = {0.0, -0.0, 1.0, 0.1, 1e20, 1e-7, 1.5e300, -2.5, 5e-324, 123456789.125};
  t.numbers = {0, -1, INT64_MIN, INT64_MAX};
  t.big = UINT64_MAX;
  t.kind = Kind::kNone;
  return t;
}

TEST(YamlWriterTest, TrickyRecordReadsBackUnchanged) {
  const Tricky tricky = tricky_record();
  const std::string written = to_yaml(tricky);
  auto back = from_yaml<Tricky>(written);
  ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << written;
  // Comparing the members one at a time first makes a failure name the member. The comparison of
  // whole records below also covers big and kind.
  EXPECT_EQ(back->texts, tricky.texts);
  EXPECT_EQ(back->maybes, tricky.maybes);
  EXPECT_EQ(back->entries, tricky.entries);
  EXPECT_EQ(back->nested, tricky.nested);
  EXPECT_EQ(back->by_key, tricky.by_key);
  EXPECT_EQ(back->pairs_by_key, tricky.pairs_by_key);
  EXPECT_EQ(back->any, tricky.any);
  EXPECT_EQ(*back, tricky);
  // Writing the result again catches what == misses: 0.0 equals -0.0, yet the two are spelled
  // differently.
  EXPECT_EQ(to_yaml(*back), written);
}

TEST(YamlWriterTest, NonFiniteDoublesAndRootValuesReadBack) {
  const std::vector<double> ratios = {HUGE_VAL, -HUGE_VAL, std::nan("")};
  const std::string written = to_yaml(ratios);
  // A list at the root starts at column 0 with no line feed before it, unlike a list under a key.
  EXPECT_EQ(written, "- .inf\n- -.inf\n- .nan\n");
  auto back = from_yaml<std::vector<double>>(written);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ((*back)[0], HUGE_VAL);
  EXPECT_EQ((*back)[1], -HUGE_VAL);
  // NaN is unequal to itself, so it needs isnan, and the vectors cannot be compared as a whole.
  EXPECT_TRUE(std::isnan((*back)[2]));
  // At the root no key or dash comes before the text, so spellings such as "--- a" and "... a"
  // would be taken for document markers if they were left plain.
  for (const std::string& text : tricky_texts()) {
    auto root = from_yaml<std::string>(to_yaml(text));
    ASSERT_TRUE(root.has_value()) << text << ": " << root.error().message;
    EXPECT_EQ(*root, text);
  }
}

// PyYAML as an independent reader: it loads the file and dumps what it read as JSON.
class PythonYaml {
 public:
  // The process id keeps parallel test runs apart, and the counter does the same for several
  // objects within one process.
  PythonYaml() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("yaml_writer_test." + std::to_string(getpid()) + "." + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  ~PythonYaml() {
    // The overload with an error code reports a failed removal without throwing, which matters
    // because an exception leaving a destructor ends the program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // What yaml.safe_load reads from the text, or a failure text.
  std::expected<JsonValue, std::string> load(const std::string& yaml) {
    const std::string input = (dir_ / "in.yaml").string();
    const std::string output = (dir_ / "out.json").string();
    if (!write_file(input, yaml)) return std::unexpected("cannot write " + input);
    // With "-c", sys.argv[0] is "-c" itself, so the two paths are arguments 1 and 2. Writing the
    // output as ASCII works because json.dump escapes other characters by default.
    const char* script =
        "import json, sys, yaml\n"
        "with open(sys.argv[1], encoding='utf-8') as f:\n"
        "    data = yaml.safe_load(f)\n"
        "with open(sys.argv[2], 'w', encoding='ascii') as f:\n"
        "    json.dump(data, f)\n";
    // The null pointer ends the list for posix_spawnp. The path strings are owned by input and
    // output, which must outlive the call.
    const char* argv[] = {"python3", "-c", script, input.c_str(), output.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      return std::unexpected(std::string("cannot start python3"));
    }
    int status = 0;
    // A child killed by a signal has no exit status, so WIFEXITED is checked before WEXITSTATUS.
    // If the yaml module is missing or the YAML is refused, Python ends with a nonzero status and
    // lands here too.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::unexpected(std::string("python3 failed to read the YAML"));
    }
    std::string json;
    if (!read_file(output, json)) return std::unexpected("cannot read " + output);
    return JsonValue::parse(json);
  }

 private:
  static bool write_file(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    // write may take fewer bytes than it was given, so the loop carries on from done. Empty data
    // skips the loop and counts as written.
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == data.size();
  }
  static bool read_file(const std::string& path, std::string& data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      data.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // The loop ends with 0 at the end of the file and with -1 on an error, so this tells a
    // complete read from a broken one.
    return n == 0;
  }

  std::filesystem::path dir_;
};

// A braced list whose elements are all pairs starting with a string becomes a JSON object, not an
// array of arrays.
JsonValue pair_json(const Pair& p) { return {{"left", p.left}, {"right", p.right}}; }

// What the record is as plain data, the way a YAML reader that knows no records sees it.
JsonValue as_json(const Tricky& t) {
  JsonValue out = JsonValue::object();
  out["texts"] = t.texts;
  // Starting from an explicit array keeps an empty list as []. Without it the value would stay
  // null and not match.
  out["maybes"] = JsonValue::array();
  for (const auto& maybe : t.maybes) {
    out["maybes"].push_back(maybe ? JsonValue(*maybe) : JsonValue(nullptr));
  }
  out["entries"] = JsonValue::array();
  for (const Entry& e : t.entries) {
    // The date is expected as text: the writer quotes it, so PyYAML does not turn it into a
    // datetime, which json.dump could not write. The enum likewise appears as its spelling.
    out["entries"].push_back({{"id", e.id},
                              {"label", e.label ? JsonValue(*e.label) : JsonValue(nullptr)},
                              {"kind", std::string(spelling(e.kind))},
                              {"pair", pair_json(e.pair)},
                              {"created_at", format_rfc3339(e.created_at)}});
  }
  out["nested"] = t.nested;
  out["by_key"] = t.by_key;
  out["pairs_by_key"] = JsonValue::object();
  for (const auto& [key, pairs] : t.pairs_by_key) {
    // Needed for the key "", whose list is empty: the inner loop adds nothing there, and the entry
    // would otherwise be null.
    out["pairs_by_key"][key] = JsonValue::array();
    for (const Pair& p : pairs) out["pairs_by_key"][key].push_back(pair_json(p));
  }
  out["any"] = t.any ? *t.any : JsonValue(nullptr);
  out["ratios"] = t.ratios;
  out["numbers"] = t.numbers;
  out["big"] = t.big;
  out["kind"] = t.kind ? JsonValue(std::string(spelling(*t.kind))) : JsonValue(nullptr);
  return out;
}

TEST(YamlWriterTest, PyYamlReadsTheSameValues) {
  const Tricky tricky = tricky_record();
  PythonYaml python;
  auto loaded = python.load(to_yaml(tricky));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const JsonValue expected = as_json(tricky);
  ASSERT_TRUE(loaded->is_object());
  // Element by element, so that a failure names the one value that read differently.
  for (const auto& [key, value] : expected.items()) {
    const JsonValue& got = loaded->at(key);
    // Equal sizes keep the index in range. When the kinds or sizes differ, the last branch
    // compares the two values whole.
    if (value.is_array() && got.is_array() && value.size() == got.size()) {
      for (std::size_t i = 0; i < value.size(); ++i) EXPECT_EQ(got[i], value[i]) << key << i;
    } else if (value.is_object() && got.is_object() && value.size() == got.size()) {
      for (const auto& [member, element] : value.items()) {
        // A key that PyYAML read differently is absent under its expected name. The placeholder
        // turns that into an ordinary mismatch that names the key, where at() would throw and end
        // the test.
        EXPECT_EQ(got.value(member, JsonValue("<missing>")), element) << key << "." << member;
      }
    } else {
      EXPECT_EQ(got, value) << key;
    }
  }
  // The loop visits expected keys only, so an extra key in the loaded data would go unnoticed
  // without this.
  EXPECT_EQ(loaded->size(), expected.size());
  // Types matter, not only values: a text must not come back as a number or a bool.
  for (const JsonValue& text : loaded->at("texts")) EXPECT_TRUE(text.is_string()) << text;
  // JSON numbers compare by value across integer and float, so 0 would pass for 0.0 above. Index 2
  // is INT64_MIN and ratio 0 is 0.0, which must keep its decimal point to be read as a float.
  EXPECT_TRUE(loaded->at("numbers").at(2).is_number_integer());
  EXPECT_TRUE(loaded->at("ratios").at(0).is_number_float());
}

TEST(YamlWriterTest, ConfigAndPreferencesFilesReadTheSameInPyYaml) {
  ClientConfig config;
  // "yes" as a name and "0123" as a key are texts that YAML 1.1 would read as true and as the
  // octal number 83 if they were not quoted.
  config.connections.push_back(RemoteConnection{"c1", "yes", "https://h.example/", AuthType::kNone,
                                                "0123", std::nullopt, DateTime{1714557600, 0},
                                                DateTime{1714557600, 1000}});
  SyncRelationship relationship;
  relationship.id = "r1";
  relationship.name = "null";
  relationship.remote_path = "/";
  // Holds three reasons for quoting at once: a leading space, a trailing space and ": " in the
  // middle.
  relationship.local_path = " /home/u/My Files: 2024 ";
  relationship.direction = SyncDirection::kPullOnly;
  relationship.filter = "*.txt, *.md";
  config.relationships.push_back(relationship);
  config.settings.client_name = "on";
  UserPreferences preferences;
  // Members not named here keep their defaults, and the expected JSON below lists them as null. An
  // unquoted "~" would itself be read as null.
  preferences.file_browser.tabs.push_back(FileBrowserTab{.id = "~", .page_size = -5});
  preferences.file_browser.tab_counter = INT64_MIN;

  PythonYaml python;
  auto loaded_config = python.load(to_yaml(config));
  ASSERT_TRUE(loaded_config.has_value()) << loaded_config.error();
  // Spells out the defaults of the fields left unset above, such as the 1970 dates and the
  // interval of 60, so changing a default in those records means changing this text.
  const JsonValue expected_config = JsonValue::parse(R"({
    "connections": [{"id": "c1", "name": "yes", "url": "https://h.example/",
                     "auth_type": "none", "api_key": "0123", "share_base_url": null,
                     "created_at": "2024-05-01T10:00:00Z",
                     "updated_at": "2024-05-01T10:00:00.000001Z"}],
    "relationships": [{"id": "r1", "name": "null", "remote_connection_id": "",
                       "remote_path": "/", "local_path": " /home/u/My Files: 2024 ",
                       "direction": "pull_only", "filter": "*.txt, *.md",
                       "delete_propagation": {"local_to_remote": false, "remote_to_local": false},
                       "enabled": true, "created_at": "1970-01-01T00:00:00Z",
                       "updated_at": "1970-01-01T00:00:00Z"}],
    "settings": {"sync_interval_seconds": 60, "auto_start_sync": true,
                 "auto_start_system": false, "client_name": "on"}})");
  EXPECT_EQ(*loaded_config, expected_config);

  auto loaded_preferences = python.load(to_yaml(preferences));
  ASSERT_TRUE(loaded_preferences.has_value()) << loaded_preferences.error();
  const JsonValue expected_preferences = JsonValue::parse(R"({"file_browser": {
    "open_default": null, "show_hidden": false,
    "tabs": [{"id": "~", "name": null, "path": null, "view_mode": null, "page_size": -5,
              "preview_height": null, "relationship_id": null, "relationship_name": null}],
    "active_tab_id": null, "tab_counter": -9223372036854775808}})");
  EXPECT_EQ(*loaded_preferences, expected_preferences);
}

}  // namespace
}  // namespace zelkon::model
