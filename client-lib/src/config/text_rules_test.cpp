// Tests of base URLs, remote directory paths and Unicode trimming.
#include "config/text_rules.h"

#include <gtest/gtest.h>

namespace zelkon::config {
namespace {

TEST(NormalizeBaseUrl, CleansBlanksSlashesAndMissingScheme) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"http://host:8080", "http://host:8080"},
      {"  http://host:8080/  ", "http://host:8080"},
      {"http://host///", "http://host"},
      {"host:9000", "http://host:9000"},
      {"\t host:9000/ \n", "http://host:9000"},
      {"\u00a0\u3000host\u2009", "http://host"},
      {"", ""},
      {" /// \t", ""},
      {"/ /", "http:/// "},  // inner blanks stay: only the ends are trimmed
      {"///", ""},
      {"ftp://files.example/", "ftp://files.example"},
      {"HTTPS://Host/Path/", "HTTPS://Host/Path"},
      {"host/path?next=http://other", "host/path?next=http://other"},
      {"host/a b/", "http://host/a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_base_url(c.in), c.out);
  }
}

TEST(NormalizeBaseUrl, ConnectionBaseUrlUsesTheRule) {
  model::RemoteConnection connection;
  connection.url = " localhost:7000/ ";
  EXPECT_EQ(base_url(connection), "http://localhost:7000");
}

TEST(NormalizeRemotePath, AddsLeadingAndTrailingSlashOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "//"},
      {"docs", "/docs/"},
      {"/docs", "/docs/"},
      {"docs/", "/docs/"},
      {"/docs/", "/docs/"},
      {" docs ", "/ docs /"},
      {"a/../b", "/a/../b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_remote_path(c.in), c.out);
  }
}

// A remote root loses every trailing "/" (the bare root holds every path); a local folder keeps
// "/" itself, which names the file system's root.
TEST(TrailingSlashes, RemoteRootsLoseThemAllAndLocalFoldersKeepTheRoot) {
  struct Case {
    std::string_view in, trimmed, local;
  } cases[] = {
      {"", "", ""},
      {"/", "", "/"},
      {"///", "", "/"},
      {"/docs", "/docs", "/docs"},
      {"/docs//", "/docs", "/docs"},
      {"docs/", "docs", "docs"},
      {"/a/b/", "/a/b", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_trailing_slashes(c.in), c.trimmed);
    EXPECT_EQ(local_folder_path(c.in), c.local);
  }
}

TEST(TrimUnicodeSpace, TrimsWhiteSpaceCharactersButNotOtherBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {" \t\r\n\v\fa b\f", "a b"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\xc0\xa0x", "\xc0\xa0x"},          // an overlong space stays as bytes
      {"\xff x \xfe", "\xff x \xfe"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace zelkon::config
