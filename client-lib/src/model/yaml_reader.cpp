// The YAML reader: libyaml's event parser into a node tree, and the leaf-type rules.
#include "model/yaml_reader.h"

#include <yaml.h>

#include <locale.h>
#include <stdlib.h>

#include <cmath>

#include <fmt/format.h>

namespace zelkon::model::yaml_detail {
namespace {

// Turns YAML text into typed values in two stages. parse_document pulls libyaml events through
// EventSource, and build_tree assembles them into Node objects that keep the raw text, style and
// position but no type. The leaf readers then give a node its meaning, mostly through resolve,
// which decides whether a plain scalar is a null, boolean, number or text. A failure starts at the
// node that caused it, and each enclosing level puts its key or index in front of the path, so the
// finished path reads from the outside in.
constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

Mark mark_of(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

std::string position(const yaml_mark_t& mark) {
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string parser_problem(const yaml_parser_t& parser) {
  std::string problem = parser.problem != nullptr ? parser.problem : "unknown YAML failure";
  if (parser.error == YAML_READER_ERROR) {
    // Encoding failures have a byte offset, no line.
    return fmt::format("{} at byte {}", problem, parser.problem_offset);
  }
  std::string out = problem + position(parser.problem_mark);
  if (parser.context != nullptr)
    out += ", " + std::string(parser.context) + position(parser.context_mark);
  return out;
}

// Owns a parser and the event it last produced.
class EventSource {
 public:
  // The parser keeps a pointer into the text instead of copying it, so the text must outlive this
  // object.
  explicit EventSource(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~EventSource() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // A copy would share libyaml's buffers, and both destructors would free them.
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // The next event, or the parser's failure message.
  std::expected<const yaml_event_t*, std::string> next() {
    // Releases the previous event first, so the pointer handed out by the last call is good only
    // until this one. Callers copy what they need before asking for more.
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    // On failure has_event_ stays false, which keeps the destructor from deleting an event that
    // was never filled.
    if (yaml_parser_parse(&parser_, &event_) == 0) return std::unexpected(parser_problem(parser_));
    has_event_ = true;
    return &event_;
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

bool is_string_tag(const yaml_char_t* tag) {
  if (tag == nullptr) return false;
  std::string_view name(reinterpret_cast<const char*>(tag));
  return name == "tag:yaml.org,2002:str" || name == "!";
}

// A tag changes what a node means, and libyaml hands over the tag apart from the text: a
// plain `filter: !*.tmp` is an empty value tagged "!*.tmp". Read silently, the pattern would
// vanish and the next save would write it back as null, so every tag but the string one is
// refused where it stands.
std::expected<void, std::string> check_tag(const yaml_char_t* tag, bool scalar,
                                           const yaml_event_t& event) {
  // The string tag is accepted on scalars only. A harmless tag such as !!int on a 5 is refused as
  // well, and so is !!str on a sequence or mapping.
  if (tag == nullptr || (scalar && is_string_tag(tag))) return {};
  return std::unexpected(
      fmt::format("unsupported YAML tag \"{}\"", reinterpret_cast<const char*>(tag)) +
      position(event.start_mark));
}

// Builds the tree of one document's root node. The stack holds the open collections; its
// size is the nesting depth, so a deeply nested input stops at the limit before it grows.
std::expected<Node, std::string> build_tree(EventSource& events) {
  std::vector<Node> open;
  std::optional<Node> root;
  // Hands a finished node to the innermost open collection, or makes it the root if none is open.
  // A mapping receives its keys and values in turn, so its children alternate: key at an even
  // index, its value right after it.
  auto attach = [&](Node node) {
    if (open.empty()) {
      root = std::move(node);
    } else {
      open.back().children.push_back(std::move(node));
    }
  };
  // Aliases would let a few bytes expand into a huge tree; the files this reads never
  // need them, so anchors are refused where they are declared.
  auto refuse_anchor = [](const yaml_event_t& event) {
    return std::unexpected("anchors and aliases are not supported" + position(event.start_mark));
  };
  // Ends as soon as the root is complete: after one event for a lone scalar, otherwise at the end
  // event of the outermost collection. The document end event is left for parse_document.
  while (!root) {
    auto event = events.next();
    if (!event) return std::unexpected(std::move(event.error()));
    const yaml_event_t& e = **event;
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        if (e.data.scalar.anchor != nullptr) return refuse_anchor(e);
        if (auto tag = check_tag(e.data.scalar.tag, true, e); !tag)
          return std::unexpected(std::move(tag.error()));
        Node node;
        node.kind = NodeKind::kScalar;
        node.mark = mark_of(e.start_mark);
        // Copies by length, not up to a terminator, because a double-quoted scalar may contain a
        // NUL.
        node.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
          case YAML_PLAIN_SCALAR_STYLE:
            // A plain scalar tagged as a string is stored as quoted, so resolve leaves it alone:
            // !!str 5 is the text "5", not a number.
            node.style =
                is_string_tag(e.data.scalar.tag) ? ScalarStyle::kQuoted : ScalarStyle::kPlain;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
          case YAML_FOLDED_SCALAR_STYLE:
            node.style = ScalarStyle::kBlock;
            break;
          default:
            node.style = ScalarStyle::kQuoted;
        }
        attach(std::move(node));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const yaml_char_t* anchor = e.type == YAML_SEQUENCE_START_EVENT
                                        ? e.data.sequence_start.anchor
                                        : e.data.mapping_start.anchor;
        if (anchor != nullptr) return refuse_anchor(e);
        const yaml_char_t* tag = e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.tag
                                                                     : e.data.mapping_start.tag;
        if (auto checked = check_tag(tag, false, e); !checked)
          return std::unexpected(std::move(checked.error()));
        // Checked before the push, so at most kMaxDepth collections are open at once. This also
        // bounds the recursion of the functions that later walk the tree.
        if (open.size() >= kMaxDepth)
          return std::unexpected(std::string("recursion limit exceeded"));
        Node node;
        node.kind = e.type == YAML_SEQUENCE_START_EVENT ? NodeKind::kSequence : NodeKind::kMapping;
        node.mark = mark_of(e.start_mark);
        open.push_back(std::move(node));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The node must leave the stack before it is attached, since attach takes the top of the
        // stack as the parent. libyaml reports unbalanced input as a failure, so an end event has
        // an open collection to close.
        Node done = std::move(open.back());
        open.pop_back();
        attach(std::move(done));
        break;
      }
      case YAML_ALIAS_EVENT:
        return refuse_anchor(e);
      default:
        return std::unexpected(std::string("unexpected YAML event") + position(e.start_mark));
    }
  }
  return std::move(*root);
}

// Shortest text that reads back to the same double, with a decimal point for whole values.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  // A whole value such as 3 is formatted without a point and becomes "3.0", which keeps it apart
  // from an integer in messages. 1e+30 already has an exponent and stays as it is. Infinities and
  // NaN have returned before this, or they would gain the ".0" too.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The text between double quotes as messages show it: quote and backslash escaped, control
// characters written as escapes.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool is_digit_of(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return c >= '0' && c <= '9';
    default:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

// Expects a character that is_digit_of has already accepted; anything else gives a meaningless
// number.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Too large is kept apart from not an integer because resolve can still read an oversized decimal
// as floating point.
enum class IntegerShape { kNotInteger, kFits, kTooLarge };

// An optional sign, then decimal digits without a leading zero (unless the only digit), or
// 0x, 0o or 0b and at least one digit of that base.
IntegerShape parse_integer(std::string_view text, bool& negative, std::uint64_t& magnitude,
                           bool& decimal) {
  std::size_t i = 0;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  std::string_view rest = text.substr(i);
  // The size test demands a digit after the prefix. A bare 0x therefore falls to the leading-zero
  // rule below and is text.
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
    base = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
    rest.remove_prefix(2);
  } else if (rest.size() > 1 && rest[0] == '0') {
    return IntegerShape::kNotInteger;  // 0100 is text
  }
  decimal = base == 10;
  if (rest.empty()) return IntegerShape::kNotInteger;
  // All digits are checked before any is added up, so a long run of digits ending in a letter is
  // reported as no integer and not as too large.
  for (char c : rest) {
    if (!is_digit_of(c, base)) return IntegerShape::kNotInteger;
  }
  magnitude = 0;
  bool too_large = false;
  for (char c : rest) {
    if (too_large) continue;
    const auto digit = static_cast<std::uint64_t>(digit_value(c));
    // Tests for overflow before multiplying. In base 10 the maximum is 18446744073709551615: with
    // 1844674407370955161 gathered so far, a next digit of 5 gives a limit of exactly that number
    // and fits, while a 6 gives a limit one lower and is too large.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      too_large = true;
    } else {
      magnitude = magnitude * base + digit;
    }
  }
  // A negative number may reach 2^63, the magnitude of the lowest signed 64-bit value.
  // -9223372036854775808 fits and -9223372036854775809 does not.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (too_large || (negative && magnitude > kMinMagnitude)) return IntegerShape::kTooLarge;
  return IntegerShape::kFits;
}

// A sign, then digits with a fraction and/or an exponent, or .inf / .nan in their three
// spellings.
bool parse_float(std::string_view text, double& value) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    value = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Compares the whole text, sign included, so -.nan is not a number and ends up as text.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    value = std::nan("");
    return true;
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_digit_of(body[i], 10)) ++i, ++digits;
  bool fraction = false;
  if (i < body.size() && body[i] == '.') {
    fraction = true;
    ++i;
    while (i < body.size() && is_digit_of(body[i], 10)) ++i, ++digits;
  }
  // Digits on either side of the point count, so both .5 and 5. are numbers while a lone point is
  // text.
  if (digits == 0) return false;
  bool exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit_of(body[i], 10)) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Nothing may follow the number, and it needs a point or an exponent. Plain digits like 12 are
  // left to parse_integer.
  if (i != body.size() || (!fraction && !exponent)) return false;
  // strtod in the "C" locale whatever the process's locale (the desktop toolkit sets it
  // from the environment); it also gives infinity or zero for values out of range.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod needs a terminated string, which a view into the text does not guarantee.
  const std::string digits_text(body);
  char* end = nullptr;
  const double magnitude = strtod_l(digits_text.c_str(), &end, c_locale);
  if (end != digits_text.c_str() + digits_text.size()) return false;
  // The sign is applied last, so -0.0 keeps its negative zero.
  value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

// Expects the events in a fixed order: stream start, document start, the root's own events,
// document end, stream end. Each event is inspected before the next one is requested, because that
// request overwrites it.
std::expected<Node, std::string> parse_document(std::string_view text) {
  EventSource events(text);
  auto first = events.next();  // stream start
  if (!first) return std::unexpected(std::move(first.error()));
  auto start = events.next();
  if (!start) return std::unexpected(std::move(start.error()));
  // Empty text, or text with nothing but comments, holds no document, so the stream ends where a
  // document would start.
  if ((*start)->type == YAML_STREAM_END_EVENT) {
    return std::unexpected(std::string("EOF while parsing a value"));
  }
  auto root = build_tree(events);
  if (!root) return root;
  auto end = events.next();  // document end
  if (!end) return std::unexpected(std::move(end.error()));
  auto after = events.next();
  if (!after) return std::unexpected(std::move(after.error()));
  // A further document after a --- line shows up here as another document start.
  if ((*after)->type != YAML_STREAM_END_EVENT)
    return std::unexpected(std::string(kMoreThanOneDocument));
  return root;
}

std::string Failure::full_message() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (mark) out += fmt::format(" at line {} column {}", mark->line, mark->column);
  return out;
}

// Called while a failure travels outwards, innermost segment first. From "[2]", adding the key
// paths gives "paths[2]", and adding sync gives "sync.paths[2]": a dot goes before a key but not
// before an index.
void prepend_key(Failure& failure, std::string_view key) {
  if (failure.path.empty()) {
    failure.path = std::string(key);
  } else if (failure.path.front() == '[') {
    failure.path = std::string(key) + failure.path;
  } else {
    failure.path = std::string(key) + "." + failure.path;
  }
}

// An index joins directly to a following index, as in "[1][2]", but takes a dot before a key, as
// in "[1].name".
void prepend_index(Failure& failure, std::size_t index) {
  std::string segment = fmt::format("[{}]", index);
  if (failure.path.empty() || failure.path.front() == '[') {
    failure.path = segment + failure.path;
  } else {
    failure.path = segment + "." + failure.path;
  }
}

// Only plain scalars are interpreted. Quoted and block scalars, like collections, return with the
// starting kind, which is also kept by plain text that matches no rule below. Callers must
// therefore check the node's kind themselves.
Resolved resolve(const Node& node) {
  Resolved out;
  if (node.kind != NodeKind::kScalar || node.style != ScalarStyle::kPlain) return out;
  const std::string& text = node.text;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    out.kind = PlainKind::kNull;
  } else if (text == "true" || text == "True" || text == "TRUE") {
    out.kind = PlainKind::kBool;
    out.boolean = true;
  } else if (text == "false" || text == "False" || text == "FALSE") {
    out.kind = PlainKind::kBool;
  } else {
    bool decimal = false;
    switch (parse_integer(text, out.negative, out.magnitude, decimal)) {
      case IntegerShape::kFits:
        out.kind = PlainKind::kInteger;
        // Makes -0 an ordinary zero, so read_integer measures it against the positive limit and
        // messages show it without a sign.
        if (out.magnitude == 0) out.negative = false;
        break;
      case IntegerShape::kTooLarge: {
        // Decimal digits beyond 64 bits still read as a number, in floating point.
        if (decimal) {
          // parse_float refuses bare digits, so a fraction is added: 18446744073709551616 is read
          // as 18446744073709551616.0. Oversized hexadecimal, octal and binary numbers do not get
          // this treatment.
          std::string as_float = text + ".0";
          if (parse_float(as_float, out.number)) out.kind = PlainKind::kFloat;
        }
        break;
      }
      case IntegerShape::kNotInteger:
        if (parse_float(text, out.number)) out.kind = PlainKind::kFloat;
        break;
    }
  }
  return out;
}

// Names the value as resolve sees it, so the message tells an unquoted 5 (an integer) from a
// quoted one (a string).
std::string describe(const Node& node) {
  if (node.kind == NodeKind::kSequence) return "sequence";
  if (node.kind == NodeKind::kMapping) return "map";
  Resolved value = resolve(node);
  switch (value.kind) {
    case PlainKind::kNull:
      return "unit value";
    case PlainKind::kBool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case PlainKind::kInteger:
      return fmt::format("integer `{}{}`", value.negative ? "-" : "", value.magnitude);
    case PlainKind::kFloat:
      return "floating point `" + float_text(value.number) + "`";
    case PlainKind::kText:
      break;
  }
  return "string " + quoted_for_message(node.text);
}

// The path starts empty; the enclosing levels fill it in with prepend_key and prepend_index.
Failure invalid_type(const Node& node, std::string_view expected) {
  return Failure{
      "invalid type: " + describe(node) + ", expected " + std::string(expected), {}, node.mark};
}

Result read_leaf(const Node& node, std::string& out) {
  // Any scalar is text, the null spellings and the empty value included.
  if (node.kind != NodeKind::kScalar) return std::unexpected(invalid_type(node, "a string"));
  // The text is taken as written and never goes through a number, so 1.10 does not shrink to 1.1.
  out = node.text;
  return {};
}

Result read_leaf(const Node& node, bool& out) {
  Resolved value = resolve(node);
  // Only the spellings of true and false known to resolve pass. Words like yes and on are text and
  // are refused, as is a quoted "true".
  if (node.kind != NodeKind::kScalar || value.kind != PlainKind::kBool) {
    return std::unexpected(invalid_type(node, "a boolean"));
  }
  out = value.boolean;
  return {};
}

Result read_leaf(const Node& node, double& out) {
  Resolved value = resolve(node);
  if (node.kind == NodeKind::kScalar && value.kind == PlainKind::kFloat) {
    out = value.number;
  } else if (node.kind == NodeKind::kScalar && value.kind == PlainKind::kInteger) {
    // Integers are accepted for a floating-point member. Magnitudes above 2^53 may be rounded.
    out = static_cast<double>(value.magnitude);
    if (value.negative) out = -out;
  } else {
    return std::unexpected(invalid_type(node, "f64"));
  }
  return {};
}

Result read_leaf(const Node& node, DateTime& out) {
  if (node.kind != NodeKind::kScalar) {
    return std::unexpected(invalid_type(node, expecting<DateTime>()));
  }
  // The style does not matter here: a quoted and an unquoted date-time go through the same parser,
  // and its message is given the node's position.
  auto parsed = parse_rfc3339(node.text);
  if (!parsed) return std::unexpected(Failure{std::move(parsed.error()), {}, node.mark});
  out = *parsed;
  return {};
}

// Copies a whole subtree by calling itself for each child. On failure out may already hold the
// elements read before the bad one, so it is of use only after success.
Result read_leaf(const Node& node, JsonValue& out) {
  switch (node.kind) {
    case NodeKind::kSequence: {
      out = JsonValue::array();
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        JsonValue element;
        if (Result result = read_leaf(node.children[i], element); !result) {
          prepend_index(result.error(), i);
          return result;
        }
        out.push_back(std::move(element));
      }
      return {};
    }
    case NodeKind::kMapping: {
      out = JsonValue::object();
      // Steps over key and value pairs, the value sitting right after its key.
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const Node& key = node.children[i];
        if (key.kind != NodeKind::kScalar) return std::unexpected(invalid_type(key, "a string"));
        JsonValue element;
        if (Result result = read_leaf(node.children[i + 1], element); !result) {
          prepend_key(result.error(), key.text);
          return result;
        }
        // Keys are used by their raw text, so an unquoted 1 becomes the key "1". If a key occurs
        // twice, the later value replaces the earlier one.
        out[key.text] = std::move(element);
      }
      return {};
    }
    case NodeKind::kScalar:
      break;
  }
  Resolved value = resolve(node);
  switch (value.kind) {
    case PlainKind::kNull:
      out = nullptr;
      break;
    case PlainKind::kBool:
      out = value.boolean;
      break;
    case PlainKind::kInteger:
      if (value.negative) {
        // Negates while still unsigned, where wrapping is well defined, and converts afterwards. A
        // magnitude of 5 becomes 2^64 - 5 and then -5, and 2^63 becomes the lowest signed value,
        // which could not be negated as a signed number.
        out = static_cast<std::int64_t>(0 - value.magnitude);
      } else {
        out = value.magnitude;
      }
      break;
    case PlainKind::kFloat:
      out = value.number;
      break;
    case PlainKind::kText:
      out = node.text;
      break;
  }
  return {};
}

std::expected<Resolved, Failure> read_integer(const Node& node, IntegerRange range,
                                              std::string_view expected) {
  Resolved value = resolve(node);
  if (node.kind != NodeKind::kScalar || value.kind != PlainKind::kInteger) {
    return std::unexpected(invalid_type(node, expected));
  }
  // Each sign has its own limit, since signed types reach one further below zero: an 8-bit range
  // would be 127 and 128. A negative limit of 0 refuses every negative number. The result is still
  // sign and magnitude, which the caller has to combine.
  const std::uint64_t limit = value.negative ? range.max_negative_magnitude : range.max_positive;
  if (value.magnitude > limit) {
    return std::unexpected(Failure{
        "invalid value: " + describe(node) + ", expected " + std::string(expected), {}, node.mark});
  }
  return value;
}

}  // namespace zelkon::model::yaml_detail
