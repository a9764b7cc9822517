// Gzip (RFC 1952) compression of an answer's body, for clients whose Accept-Encoding allows it.
#pragma once

#include <string>
#include <string_view>

namespace zelkon::api {

// Levels of the compressor (libdeflate's 1 to 12). An answer compressed once and sent many
// times takes the level that gives the smaller body at about the same speed; one compressed
// for a single request takes the fastest.
inline constexpr int kKeptGzipLevel = 6;
inline constexpr int kPerRequestGzipLevel = 1;

// `text` as one gzip member.
std::string gzip_text(std::string_view text, int level);

}  // namespace zelkon::api
