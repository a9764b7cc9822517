// Percent-encoding of remote paths and the mapping of remote failures to ApiError.
#include "remote/remote_errors.h"

#include <fmt/format.h>

namespace zelkon::remote {

// Encode a path only once: '%' is not among the kept bytes, so "%20" passed in comes out as
// "%2520".
std::string encode_remote_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The byte must be unsigned, or c >> 4 could be negative for 0xC3 and index outside kHex.
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Checks one sequence per turn and counts a replacement as a character like any other, so a limit
// of 1 keeps a whole four-byte sequence.
std::string first_chars(std::string_view text, std::size_t max_chars) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < text.size() && chars < max_chars) {
    const unsigned char b0 = byte(i);
    // Stays 0 for bytes that cannot begin a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b0 < 0x80) {
      length = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
      // code points above U+10FFFF (after F4).
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    std::size_t good = length == 0 ? 0 : 1;  // bytes of a valid sequence seen so far
    while (good > 0 && good < length && i + good < text.size()) {
      const unsigned char b = byte(i + good);
      const bool fits = good == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // An invalid or cut sequence: its longest valid beginning becomes one U+FFFD.
      out.append(kReplacement);
      // Moving on by at least one byte keeps the loop from standing still. A trailing E2 82 is
      // skipped as one piece, while ED A0 80 fails at its second byte and becomes three
      // replacements.
      i += good == 0 ? 1 : good;
    }
    ++chars;
  }
  return out;
}

ApiError upstream_status_error(std::uint16_t status, std::string_view body,
                               std::string_view label) {
  // Cut before formatting, so the label does not use up the 200 characters.
  std::string cut = first_chars(body, 200);
  if (status >= 400 && status <= 499)
    return ApiError::upstream_rejected(status, fmt::format("engine refused {}: {}", label, cut));
  return ApiError::upstream_server(status, fmt::format("engine failed for {}: {}", label, cut));
}

ApiError upstream_transport_error(const HttpError& error, std::string_view label) {
  // Tested before the kind, so whatever counts as a connection failure or time-out is reported as
  // unreachable.
  if (error.is_connect() || error.is_timeout())
    return ApiError::upstream_unreachable(
        fmt::format("couldn't reach engine for {}: {}", label, error.message));
  if (error.kind == HttpError::Kind::kRequest)
    return ApiError::upstream_protocol(
        fmt::format("malformed request to engine for {}: {}", label, error.message));
  return ApiError::upstream_unreachable(
      fmt::format("transport error talking to engine for {}: {}", label, error.message));
}

}  // namespace zelkon::remote
