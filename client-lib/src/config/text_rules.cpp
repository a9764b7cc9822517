// Server base URLs, remote directory paths and Unicode white-space trimming.
#include "config/text_rules.h"

#include <cstdint>
#include <optional>

namespace zelkon::config {
namespace {

// Takes a decoded code point, not a byte: 0x85 and 0xA0 count here as characters, while the same
// values as lone bytes never get past decode.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of a well-formed sequence of exactly `length` bytes, else none.
std::optional<char32_t> decode(std::string_view s) {
  // `s` must not be empty; both callers pass at least one byte.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return b0 < 0x80 ? std::optional<char32_t>(b0) : std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  char32_t c = 0;
  if (s.size() == 2 && (b0 & 0xE0) == 0xC0)
    c = b0 & 0x1F;
  else if (s.size() == 3 && (b0 & 0xF0) == 0xE0)
    c = b0 & 0x0F;
  else if (s.size() == 4 && (b0 & 0xF8) == 0xF0)
    c = b0 & 0x07;
  else
    return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  // Overlong forms and surrogates are not characters; they stay as bytes.
  constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by byte count, here 2 to 4. The bytes C0 A0 give 0x20, below the two-byte
  // minimum 0x80, so they are not taken for a space.
  if (c < kMinimum[s.size()] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

// Length of the white-space character that starts `s`, or 0.
std::size_t leading_space(std::string_view s) {
  // The lead byte fixes the length, so at most one prefix decodes. For U+3000 (E3 80 80) lengths 1
  // and 2 fail and 3 succeeds.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    if (auto c = decode(s.substr(0, len))) return is_unicode_space(*c) ? len : 0;
  }
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  // A suffix that starts on a continuation byte never decodes, so the loop grows back to the lead
  // byte: for "x" plus C2 A0, length 1 fails and length 2 gives U+00A0.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    if (auto c = decode(s.substr(s.size() - len))) return is_unicode_space(*c) ? len : 0;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text, which must outlive it.
std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string normalize_base_url(std::string_view url) {
  // Blanks go before slashes and are not trimmed again, so "host /" keeps its inner blank.
  std::string_view rest = trim_unicode_space(url);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return {};
  if (rest.find("://") != std::string_view::npos) return std::string(rest);
  return "http://" + std::string(rest);
}

std::string base_url(const model::RemoteConnection& connection) {
  return normalize_base_url(connection.url);
}

std::string normalize_remote_path(std::string_view path) {
  std::string result;
  // For an empty path this one "/" also satisfies the ending check below, so the result is "/" and
  // not "//".
  if (!path.starts_with('/')) result = "/";
  result += path;
  if (!result.ends_with('/')) result += '/';
  return result;
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string local_folder_path(std::string_view path) {
  const std::string_view trimmed = trim_trailing_slashes(path);
  // Only slashes were given, as in "///": that is the root, whereas an empty path stays empty.
  if (trimmed.empty() && !path.empty()) return "/";
  return std::string(trimmed);
}

}  // namespace zelkon::config
