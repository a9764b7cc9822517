// The form-urlencoded query reader and the browse routes' path-capture reader.
#include "model/queries.h"

#include <fmt/core.h>

namespace zelkon::model {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `i`, or the length of its maximal ill-formed
// subpart as a negative number (at least 1 byte), following the Unicode recommendation that
// one U+FFFD replaces each maximal subpart.
int utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const unsigned char b = byte(i + k);
    if (b < lo || b > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_sequence(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(pair), std::string{});
    } else {
      pairs.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
  }
  return pairs;
}

std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" is refused like any other non-digit.
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  // Left to right, so that whichever fault comes first is the one reported.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

namespace detail {
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}
}  // namespace detail

std::expected<BrowseParams, PathRejection> read_path_params(
    std::span<const std::pair<std::string, std::string>> captures) {
  for (const auto& [name, value] : captures) {
    if (!is_valid_utf8(value)) {
      return std::unexpected(
          PathRejection{fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)});
    }
  }
  BrowseParams params;
  bool have_id = false;
  for (const auto& [name, value] : captures) {
    if (name == "relationship_id") {
      if (have_id) return std::unexpected(PathRejection{detail::duplicate_field(name)});
      have_id = true;
      params.relationship_id = value;
    } else if (name == "path") {
      if (params.path) return std::unexpected(PathRejection{detail::duplicate_field(name)});
      params.path = value;
    }
  }
  if (!have_id) return std::unexpected(PathRejection{"missing field `relationship_id`"});
  return params;
}

}  // namespace zelkon::model
