// Decoders for the texts of a signed update answer: standard Base64 held to its one canonical
// form, and hexadecimal.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelkon::update {

using Bytes = std::vector<std::uint8_t>;

// RFC 4648 Base64 with "+" and "/": the length a multiple of 4, "=" padding only at the end
// and only as much as needed, and the unused bits of the last character zero. Every other
// spelling of the same bytes is refused, so a signature has exactly one text.
std::expected<Bytes, std::string> decode_base64_strict(std::string_view text);

// Standard Base64 with padding.
std::string encode_base64(const Bytes& bytes);

// Two digits a byte, either letter case; an odd count or any other character is refused.
std::expected<Bytes, std::string> decode_hex(std::string_view text);

// Lower-case digits, two a byte.
std::string encode_hex(const std::uint8_t* data, std::size_t size);

}  // namespace zelkon::update
