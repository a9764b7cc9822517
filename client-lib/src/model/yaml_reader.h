// Reads one YAML document into a record by way of a small node tree built from libyaml events.
//
// The tree keeps marks (line/column) and scalar styles (plain, quoted, block); each member
// type is then read from its node by the record rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/date_time.h"
#include "model/record.h"

namespace zelkon::model::yaml_detail {

// 1-based; columns count characters, as libyaml does.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

enum class NodeKind : std::uint8_t { kScalar, kSequence, kMapping };

// Only a plain scalar is resolved to null, bool or number; a quoted or block scalar (or a
// plain one tagged as a string) is always text.
enum class ScalarStyle : std::uint8_t { kPlain, kQuoted, kBlock };

struct Node {
  NodeKind kind = NodeKind::kScalar;
  ScalarStyle style = ScalarStyle::kPlain;
  std::string text;            // scalars only
  std::vector<Node> children;  // sequence items; mapping keys and values alternating
  Mark mark;                   // where the node starts

  bool is_empty_plain() const {
    return kind == NodeKind::kScalar && style == ScalarStyle::kPlain && text.empty();
  }
};

// Mappings and sequences may nest this deep; one more level fails the document.
inline constexpr std::size_t kMaxDepth = 128;

// Parses text that must hold exactly one document. The error is the whole message.
std::expected<Node, std::string> parse_document(std::string_view text);

// A failure while reading a typed value: the base message, the member path below the
// top-level record ("connections[0].name") and the position when known.
struct Failure {
  std::string message;
  std::string path;
  std::optional<Mark> mark;

  std::string full_message() const;
};

using Result = std::expected<void, Failure>;

// Adds the segment of the member or element that holds the failing value in front of the
// path collected so far.
void prepend_key(Failure& failure, std::string_view key);
void prepend_index(Failure& failure, std::size_t index);

// What a plain scalar reads as by the reader's rules: null spellings and the empty value,
// the six bool spellings, integers (sign, decimal or 0x/0o/0b digits, no leading zero),
// floats (a fraction or exponent, or .inf/.nan), anything else text.
enum class PlainKind : std::uint8_t { kNull, kBool, kInteger, kFloat, kText };

struct Resolved {
  PlainKind kind = PlainKind::kText;
  bool boolean = false;
  bool negative = false;        // kInteger
  std::uint64_t magnitude = 0;  // kInteger: absolute value (up to 2^63 when negative)
  double number = 0;            // kFloat
};

Resolved resolve(const Node& node);

// "unit value", "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map": the value found, for "invalid type" messages.
std::string describe(const Node& node);

Failure invalid_type(const Node& node, std::string_view expected);

// Leaf types. Integers are checked against the member's range by the template below.
Result read_leaf(const Node& node, std::string& out);
Result read_leaf(const Node& node, bool& out);
Result read_leaf(const Node& node, double& out);
Result read_leaf(const Node& node, DateTime& out);
Result read_leaf(const Node& node, JsonValue& out);

struct IntegerRange {
  std::uint64_t max_positive;
  std::uint64_t max_negative_magnitude;  // 0 for unsigned types
};

// The integer of a plain scalar within the range, or "invalid type" / "invalid value".
std::expected<Resolved, Failure> read_integer(const Node& node, IntegerRange range,
                                              std::string_view expected);

template <class T>
Result read_value(const Node& node, T& out);

template <Integer T>
Result read_integer_value(const Node& node, T& out) {
  constexpr IntegerRange range{
      static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
      std::is_signed_v<T> ? static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1 : 0};
  auto found = read_integer(node, range, expecting<T>());
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->negative) {
    // Two's complement: the magnitude 2^63 of the minimum wraps to the right value.
    out = static_cast<T>(static_cast<std::int64_t>(0 - found->magnitude));
  } else {
    out = static_cast<T>(found->magnitude);
  }
  return {};
}

template <SpelledEnum E>
Result read_enum(const Node& node, E& out) {
  if (node.kind != NodeKind::kScalar) return std::unexpected(invalid_type(node, variant_list<E>()));
  if (auto value = from_spelling<E>(node.text)) {
    out = *value;
    return {};
  }
  return std::unexpected(
      Failure{"unknown variant `" + node.text + "`, expected " + variant_list<E>(), {}, node.mark});
}

template <Record R>
Result read_record(const Node& node, R& out) {
  // An empty plain value stands for a mapping without members, so defaults apply and the
  // first required member is reported missing.
  if (!node.is_empty_plain() && node.kind != NodeKind::kMapping) {
    return std::unexpected(invalid_type(node, expecting<R>()));
  }
  constexpr std::size_t count = member_count<R>();
  std::array<bool, count> seen{};
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const Node& key = node.children[i];
    const Node& value = node.children[i + 1];
    if (key.kind != NodeKind::kScalar) continue;  // never a member name
    Result result;
    for_each_member<R>([&](const auto& member, std::size_t index) {
      if (member.key != key.text) return true;
      if (seen[index]) {
        result = std::unexpected(Failure{"duplicate field `" + key.text + "`", {}, key.mark});
        return false;
      }
      seen[index] = true;
      result = read_value(value, out.*(member.field));
      if (!result) prepend_key(result.error(), member.key);
      return false;
    });
    if (!result) return result;
  }
  Result result;
  for_each_member<R>([&](const auto& member, std::size_t index) {
    if (seen[index]) return true;
    if (member.presence == Presence::kRequired) {
      result = std::unexpected(
          Failure{"missing field `" + std::string(member.key) + "`", {}, node.mark});
      return false;
    }
    if constexpr (IsOptional<typename std::decay_t<decltype(member)>::ValueType>::value) {
      if (member.presence == Presence::kOptional) (out.*(member.field)).reset();
    }
    return true;
  });
  return result;
}

template <class T>
Result read_list(const Node& node, std::vector<T>& out) {
  out.clear();
  if (node.is_empty_plain()) return {};
  if (node.kind != NodeKind::kSequence) return std::unexpected(invalid_type(node, "a sequence"));
  out.reserve(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    T element{};
    if (Result result = read_value(node.children[i], element); !result) {
      prepend_index(result.error(), i);
      return result;
    }
    out.push_back(std::move(element));
  }
  return {};
}

template <class T>
Result read_text_map(const Node& node, std::map<std::string, T>& out) {
  out.clear();
  if (node.is_empty_plain()) return {};
  if (node.kind != NodeKind::kMapping) return std::unexpected(invalid_type(node, "a map"));
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const Node& key = node.children[i];
    if (key.kind != NodeKind::kScalar) return std::unexpected(invalid_type(key, "a string"));
    T element{};
    if (Result result = read_value(node.children[i + 1], element); !result) {
      prepend_key(result.error(), key.text);
      return result;
    }
    out.insert_or_assign(key.text, std::move(element));  // a later key replaces an earlier one
  }
  return {};
}

inline bool is_null_plain(const Node& node) {
  return node.kind == NodeKind::kScalar && resolve(node).kind == PlainKind::kNull;
}

template <class T>
Result read_value(const Node& node, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (is_null_plain(node)) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    Result result = read_value(node, inner);
    if (result) out = std::move(inner);
    return result;
  } else if constexpr (Record<T>) {
    return read_record(node, out);
  } else if constexpr (IsVector<T>::value) {
    return read_list(node, out);
  } else if constexpr (IsTextMap<T>::value) {
    return read_text_map(node, out);
  } else if constexpr (SpelledEnum<T>) {
    return read_enum(node, out);
  } else if constexpr (Integer<T>) {
    return read_integer_value(node, out);
  } else {
    return read_leaf(node, out);
  }
}

}  // namespace zelkon::model::yaml_detail
