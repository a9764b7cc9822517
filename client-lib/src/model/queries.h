// Local API inputs taken from the request target: the query records, read from a
// form-urlencoded query string, and the browse routes' path captures.
//
// A query or capture that fails is answered by the HTTP layer with 400 and a plain-text
// body before the route runs; it is never an ApiError.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/record.h"

namespace zelkon::model {

// GET /browse/{relationship_id}[/{*path}]: passed on to the remote listing as
// "?limit={}&offset={}", each only when present.
struct PageQuery {
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> offset{};

  static constexpr std::string_view kRecordName = "PageQuery";
  static constexpr auto members() {
    return std::tuple{optional("limit", &PageQuery::limit), optional("offset", &PageQuery::offset)};
  }
  bool operator==(const PageQuery&) const = default;
};

// A remote path relative to the route's base; `path=` is the empty path, not an absent one.
struct PathQuery {
  std::optional<std::string> path{};

  static constexpr std::string_view kRecordName = "PathQuery";
  static constexpr auto members() { return std::tuple{optional("path", &PathQuery::path)}; }
  bool operator==(const PathQuery&) const = default;
};

// GET /files/{relationship_id}/{*path}: "local", "remote", or anything else (local copy when
// it exists, else remote). Compared exactly.
struct SourceQuery {
  std::optional<std::string> source{};

  static constexpr std::string_view kRecordName = "SourceQuery";
  static constexpr auto members() { return std::tuple{optional("source", &SourceQuery::source)}; }
  bool operator==(const SourceQuery&) const = default;
};

// The captures of GET /browse/{relationship_id} and /browse/{relationship_id}/{*path}.
struct BrowseParams {
  std::string relationship_id{};
  std::optional<std::string> path{};  // absent on the first route: the relationship's root

  static constexpr std::string_view kRecordName = "BrowseParams";
  static constexpr auto members() {
    return std::tuple{required("relationship_id", &BrowseParams::relationship_id),
                      optional("path", &BrowseParams::path)};
  }
  bool operator==(const BrowseParams&) const = default;
};

// A query string that does not read as its record.
struct QueryRejection {
  std::string message{};  // "limit: invalid digit found in string", "duplicate field `limit`"

  int status() const { return 400; }
  std::string body_text() const { return "Failed to deserialize query string: " + message; }
};

// A path capture that does not read as its record.
struct PathRejection {
  std::string message{};  // the whole body text, e.g. "Invalid URL: Invalid UTF-8 in `path`"

  int status() const { return 400; }
  std::string body_text() const { return message; }
};

// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal ill-formed subpart).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The query string (the part after "?") as decoded key/value pairs in order: split at "&"
// (empty pairs skipped), then at the first "=" (none: empty value); "+" is a space, "%XY" a
// byte ("%" without two hex digits stays as it is); the bytes are then read as lossy UTF-8.
std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query);

// One or more decimal digits after an optional single "+", fitting in 64 bits; the error is
// the text the query rejection shows after the member name.
std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text);

namespace detail {
std::string duplicate_field(std::string_view key);
}  // namespace detail

// Reads a query record (every member an optional text or an optional u64). A key that names
// no member is skipped; keys are compared exactly, case-sensitively, after decoding.
template <Record Q>
std::expected<Q, QueryRejection> read_query(std::string_view query) {
  Q record{};
  std::array<bool, member_count<Q>()> seen{};
  for (const auto& [key, value] : decode_query_pairs(query)) {
    std::optional<QueryRejection> failure{};
    for_each_member<Q>([&](const auto& member, std::size_t index) {
      if (member.key != key) return true;
      if (seen[index]) {
        failure = QueryRejection{detail::duplicate_field(key)};
        return false;
      }
      seen[index] = true;
      using T = typename std::decay_t<decltype(member)>::ValueType;
      if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        record.*member.field = value;
      } else {
        static_assert(std::is_same_v<T, std::optional<std::uint64_t>>,
                      "query members are optional texts or optional u64");
        auto number = parse_query_u64(value);
        if (!number) {
          failure = QueryRejection{std::string(member.key) + ": " + number.error()};
          return false;
        }
        record.*member.field = *number;
      }
      return false;
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  return record;
}

// Reads BrowseParams from the route's named captures, already percent-decoded: a capture
// that is not UTF-8 is refused first; captures other than the two members are ignored.
std::expected<BrowseParams, PathRejection> read_path_params(
    std::span<const std::pair<std::string, std::string>> captures);

}  // namespace zelkon::model
