// Tests of path normalisation, system paths and key derivation.
#include "engine/path_utils.h"

#include <gtest/gtest.h>

#include "engine/digest.h"

namespace zelkon::engine {
namespace {

TEST(NormalizePath, TableOfCases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"/", "/"},
      {"///", "/"},
      {"/a/..", "/"},
      {"a/b", "/a/b"},
      {" /a//b/./c/../d/ ", "/a/b/d"},
      {"/a/../../b", "/b"},
      {std::string("/a\0b", 4), "/ab"},
      {"/A/B", "/A/B"},
      {"/a\\b", "/a\\b"},
      {"/a /b", "/a /b"},
      {"\xE3\x80\x80/x\xC2\xA0", "/x"},  // U+3000 and U+00A0 are White_Space
      {"/x\xC2", "/x\xC2"},              // a broken sequence at the end is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << "input: " << c.in;
}

// normalize_path() returns a path that is already normal as it is, without taking it apart:
// over every short text of the bytes that matter (slash, dot, NUL, white space, the two bytes
// of U+00A0 alone and together) it agrees with the long way, as do the functions built on it.
TEST(NormalizePath, SameAsComponentByComponentOverEveryShortText) {
  const std::string alphabet("/.a \0\t\xC2\xA0", 8);
  std::vector<std::string> texts{""};
  std::size_t checked = 0;
  for (std::size_t length = 0; length <= 6; ++length) {
    std::vector<std::string> longer;
    for (const auto& text : texts) {
      const std::string slow = detail::normalize_path_by_parts(text);
      ASSERT_EQ(normalize_path(text), slow) << "input: " << ::testing::PrintToString(text);
      const std::string_view parent_slow =
          slow == "/" ? std::string_view()
                      : std::string_view(slow).substr(0, std::max<std::size_t>(1, slow.rfind('/')));
      ASSERT_EQ(parent_path(text).value_or(""), parent_slow) << ::testing::PrintToString(text);
      ++checked;
      if (length < 6)
        for (char c : alphabet) longer.push_back(text + c);
    }
    if (length < 6) texts = std::move(longer);
  }
  EXPECT_EQ(checked, 299593u);  // 8^0 + 8^1 + ... + 8^6
  // The forms a store is given most often, and ones a single byte away from normal.
  for (const char* text : {"/sync/files/r/0a.json", "/a/b", "/a/.b", "/a/b..", "/.a", "/a./b"})
    EXPECT_EQ(normalize_path(text), text);
  for (const char* text : {"/a/b/", "/a//b", "/a/./b", "/a/../b", "/a/b\t", "/a/.", "/a/..", "a/b"})
    EXPECT_NE(normalize_path(text), text) << text;
}

TEST(ParentAndName, TableOfCases) {
  EXPECT_EQ(parent_path("/"), std::nullopt);
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("/a/b/"), "/a");
  EXPECT_EQ(split_parent_name("/a/b"), "b");
  EXPECT_EQ(split_parent_name("/a/b//"), "b");
  EXPECT_EQ(split_parent_name("abc"), "abc");
  EXPECT_EQ(split_parent_name("/"), std::nullopt);
  EXPECT_EQ(split_parent_name(""), std::nullopt);
}

TEST(IsSystemPath, TableOfCases) {
  for (const char* p : {"/.zelkon-system", "/.zelkon-config/x", "//.zelkon-system/"}) {
    EXPECT_TRUE(is_system_path(p)) << p;
  }
  for (const char* p : {"/.zelkon-systemx", "/x/.zelkon-system", "/.zelkon-conflicts", "/"}) {
    EXPECT_FALSE(is_system_path(p)) << p;
  }
}

Bytes digest_of(std::string_view text) {
  Digest d = blake3(text);
  return Bytes(d.begin(), d.end());
}

TEST(Keys, HashTheirPrefixedTexts) {
  EXPECT_EQ(*file_key(1, "/a"), digest_of("file:/a"));
  EXPECT_NE(*file_key(1, "/a"), *file_key(1, "/a/"));
  EXPECT_EQ(*dir_key(1, "/a"), digest_of("dir:/a"));
  EXPECT_EQ(*deletion_key(1, "/a", 1700), digest_of("del:/a:1700"));
  EXPECT_EQ(*deletion_key(1, "/a", -5), digest_of("del:/a:-5"));
  const Bytes chunk = {'x', 'y'};
  EXPECT_EQ(*chunk_hash(1, chunk), digest_of("chunk:xy"));
  EXPECT_EQ(*file_content_hash(1, chunk), digest_of("filec:xy"));
  EXPECT_EQ(*dir_content_hash(1, {}), digest_of("dirc:"));
  const std::vector<Bytes> hashes = {Bytes{'h'}, Bytes{'i'}};
  EXPECT_EQ(*file_identity_hash(1, "/p", std::string("t/x"), hashes),
            digest_of(std::string("fileid:/p\0t/x\0hi", 16)));
  EXPECT_EQ(*file_identity_hash(1, "/p", std::nullopt, {}),
            digest_of(std::string("fileid:/p\0\0", 11)));
}

TEST(Keys, RefuseOtherHashAlgorithms) {
  auto r = file_key(2, "/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidHashAlgorithm);
  EXPECT_EQ(r.error().number(), 2u);
  EXPECT_FALSE(chunk_hash(3, {}));
  EXPECT_FALSE(file_identity_hash(4, "/a", std::nullopt, {}));
}

}  // namespace
}  // namespace zelkon::engine
