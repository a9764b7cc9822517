// Content types of uploads by file extension.
#include "sync/content_types.h"

#include <gtest/gtest.h>

namespace zelkon::sync {
namespace {

TEST(ContentTypeForPath, ChoosesByTheLastExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> type;
  } cases[] = {
      {"Makefile", std::nullopt},
      {".profile", std::nullopt},
      {"dir.d/Makefile", std::nullopt},  // a dot in a folder name is no extension
      {"REPORT.PDF", "application/pdf"},
      {"notes.", "application/octet-stream"},
      {"notes.MD", "text/markdown"},
      {"archive.tar.gz", "application/gzip"},
      {"/abs/path/photo.JPEG", "image/jpeg"},
      {"..hidden", "application/octet-stream"},  // a second leading dot starts an extension
      {"a.unknownext", "application/octet-stream"},
      {"a.\xff\xfe", std::nullopt},  // an extension that is not UTF-8
      {"a.mar\xE2\x84\xAA"
       "down",
       "text/markdown"},                             // the Kelvin sign lower-cases to "k"
      {"a.\xC3\x84md", "application/octet-stream"},  // non-ASCII that is no key
      {"x.md", "text/markdown"},
      {"x.markdown", "text/markdown"},
      {"x.txt", "text/plain"},
      {"x.htm", "text/html"},
      {"x.html", "text/html"},
      {"x.css", "text/css"},
      {"x.csv", "text/csv"},
      {"x.rs", "text/x-rust"},
      {"x.py", "text/x-python"},
      {"x.js", "application/javascript"},
      {"x.mjs", "application/javascript"},
      {"x.json", "application/json"},
      {"x.xml", "application/xml"},
      {"x.yml", "application/yaml"},
      {"x.yaml", "application/yaml"},
      {"x.toml", "application/toml"},
      {"x.pdf", "application/pdf"},
      {"x.zip", "application/zip"},
      {"x.gz", "application/gzip"},
      {"x.tar", "application/x-tar"},
      {"x.png", "image/png"},
      {"x.jpg", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"x.gif", "image/gif"},
      {"x.svg", "image/svg+xml"},
      {"x.webp", "image/webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for_path(c.path), c.type);
  }
}

}  // namespace
}  // namespace zelkon::sync
