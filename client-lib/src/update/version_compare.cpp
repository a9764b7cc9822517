// Version triples and their comparison.
#include "update/version_compare.h"

namespace zelkon::update {
namespace {

// Only one leading plus is dropped, so "++1" fails at the second.
std::optional<std::uint32_t> parse_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot overflow, however long the piece.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::array<std::uint32_t, 3>> parse_semver_triple(std::string_view text) {
  std::array<std::uint32_t, 3> triple{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    auto piece = parse_piece(text.substr(0, dot));
    if (!piece) return std::nullopt;
    triple[i] = *piece;
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return triple;
}

bool is_newer_version(std::string_view latest, std::string_view current) {
  const auto a = parse_semver_triple(latest);
  const auto b = parse_semver_triple(current);
  // Arrays compare from the first element on, so major decides before minor and patch.
  if (a && b) return *a > *b;
  return latest > current;  // std::string_view compares as unsigned bytes
}

}  // namespace zelkon::update
