// Tests of version parsing and comparison.
#include "update/version_compare.h"

#include <gtest/gtest.h>

namespace zelkon::update {
namespace {

// The refused texts show where the reading stops. "1.2.3-rc1" fails because its third piece is
// "3-rc1", which is not all digits, while "1.2.3.x-anything" passes because a dot ends the piece
// first. Leading zeros are plain decimal digits, so "08" is 8, and 4294967295 is the largest piece
// that fits.
TEST(ParseSemverTriple, Table) {
  using Triple = std::array<std::uint32_t, 3>;
  const struct {
    std::string_view text;
    std::optional<Triple> triple;
  } cases[] = {
      {"1.2.3", Triple{1, 2, 3}},
      {"+1.2.3", Triple{1, 2, 3}},
      {"1.+2.+3", Triple{1, 2, 3}},
      {"0.1.0.5", Triple{0, 1, 0}},
      {"1.2.3.x-anything", Triple{1, 2, 3}},
      {"4294967295.0.0", Triple{4294967295u, 0, 0}},
      {"007.08.9", Triple{7, 8, 9}},
      {"1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"+.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {" 1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver_triple(c.text), c.triple);
  }
}

// A single text that is no triple sends the pair to the byte comparison. So "0.1.0-rc1" counts as
// newer than "0.1.0", and an empty text is newer than nothing.
TEST(IsNewerVersion, Table) {
  const struct {
    std::string_view latest, current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.0", true},                                  // numbers, not text
      {"1.9.0", "1.10.0", false},   {"0.1.0.5", "0.1.0", false},  // both read as 0.1.0
      {"0.1.0-rc1", "0.1.0", true},  // text: the longer text with the same start is greater
      {"v0.2.0", "0.1.0", true},     // text: "v" sorts after "0"
      {"0.1.0", "0.1.0", false},    {"0.2.0", "0.1.0", true},    {"1.0.0", "0.99.99", true},
      {"0.1.1", "0.1.0", true},     {"0.0.9", "0.1.0", false},   {"", "0.1.0", false},
      {"\xC3\xA9", "0.1.0", true},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    // Both texts are named in the trace, since either may decide which comparison is used.
    SCOPED_TRACE(std::string(c.latest) + " over " + std::string(c.current));
    EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer);
  }
}

}  // namespace
}  // namespace zelkon::update
