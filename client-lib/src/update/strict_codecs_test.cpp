// Tests of the strict Base64 and hexadecimal decoders.
#include "update/strict_codecs.h"

#include <gtest/gtest.h>

namespace zelkon::update {
namespace {

// Checks the codecs against fixed texts and by round trip. The Base64 table goes through this
// helper, which folds both outcomes into one string: the decoded bytes, or "error: " and the
// message. That lets accepted and refused inputs share one table and pins the exact error texts,
// so rewording a message in the codecs breaks these tests.
std::string decoded(std::string_view text) {
  auto bytes = decode_base64_strict(text);
  if (!bytes) return "error: " + bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

TEST(StrictBase64, Rfc4648VectorsAndRefusals) {
  const struct {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      // The URL-safe alphabet, missing or extra padding, and other spellings of the same bytes.
      {"-_-_", "error: invalid base64 character \"-\" at offset 0"},
      {"Zg", "error: invalid base64 length 2 (not a multiple of 4)"},
      {"Zm8", "error: invalid base64 length 3 (not a multiple of 4)"},
      {"Zg===", "error: invalid base64 length 5 (not a multiple of 4)"},
      {"Z===", "error: invalid base64 character \"=\" at offset 1"},
      {"Zh==", "error: invalid base64: non-zero trailing bits"},
      {"Zm9=", "error: invalid base64: non-zero trailing bits"},
      {"Zg==Zg==", "error: invalid base64 character \"=\" at offset 2"},
      {"Zm 9v", "error: invalid base64 length 5 (not a multiple of 4)"},
      {"Zm\n9", "error: invalid base64 character \"\\n\" at offset 2"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure report, since all rows share one EXPECT.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decoded(c.text), c.result);
  }
}

TEST(StrictBase64, EncodeRoundTrips) {
  // Lengths 0 to 69 cover each remainder modulo 3, and so endings with no, one and two '='.
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 37 + n));
    // An error from the decoder compares unequal to the bytes, so it fails here as well.
    EXPECT_EQ(decode_base64_strict(encode_base64(bytes)), bytes) << n;
  }
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(decode_hex("00fFaB"), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_EQ(decode_hex(""), Bytes{});
  // The odd count is refused before any digit is looked at.
  EXPECT_EQ(decode_hex("abc").error(), "odd number of hex digits (3)");
  EXPECT_EQ(decode_hex("0g").error(), "invalid hex digit \"g\" at offset 1");
  const Bytes bytes{0x01, 0xab, 0xff};
  // The input has letters in two of its bytes, which shows that the output is lower-case.
  EXPECT_EQ(encode_hex(bytes.data(), bytes.size()), "01abff");
}

}  // namespace
}  // namespace zelkon::update
