// Tests of the embedded web files: the lookup, the content types, the two routes and the table
// that the build makes from web/.
#include "web/static_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_util.h"

namespace zelkon::web {
namespace {
namespace fs = std::filesystem;

// Sorted by path in byte order, as the generated table is.
constexpr StaticAsset kTable[] = {
    {"components/zelk-app.js", "export class ZelkApp {}"},
    {"favicon.svg", "<svg/>"},
    {"index.html", "<!DOCTYPE html><title>t</title>"},
    {"shared/api.js", "export {}"},
    {"styles/main.css", "body{}"},
    {"zelk/fonts/Inter-Regular.woff2", std::string_view("wOF2\0\1", 6)},
};

// The binary search only finds a candidate; the equality test after it decides.
// "Components/zelk-app.js" sorts before every entry because 'C' is below 'c', so the search lands
// on the first entry, which differs and is refused. "components" lands there too, as a prefix
// sorts before the longer path.
TEST(StaticFilesTest, LookupIsExactExceptForBackslashes) {
  struct Case {
    std::string_view path;
    // nullopt means no such file, which stays distinct from a file whose content is empty.
    std::optional<std::string_view> content;
  };
  const Case cases[] = {
      {"index.html", "<!DOCTYPE html><title>t</title>"},
      {"components/zelk-app.js", "export class ZelkApp {}"},
      {"components\\zelk-app.js", "export class ZelkApp {}"},
      {"zelk/fonts/Inter-Regular.woff2", std::string_view("wOF2\0\1", 6)},
      {"Components/zelk-app.js", std::nullopt},
      {"components/ZELK-APP.JS", std::nullopt},
      {"components/../index.html", std::nullopt},
      {"/index.html", std::nullopt},
      {"./index.html", std::nullopt},
      {"components", std::nullopt},
      {"components/", std::nullopt},
      {"", std::nullopt},
      {"zz", std::nullopt},  // past the last entry
      {"a", std::nullopt},   // before the first entry
  };
  for (const auto& c : cases) {
    // The comparison covers length and bytes, so the font row would fail if the content were cut
    // at its NUL.
    EXPECT_EQ(find_asset(kTable, c.path), c.content) << c.path;
  }
}

// Only the ending is looked at, not the table, so these paths need not exist in kTable. Similar
// endings stay apart: "data.json" does not end in ".js", nor "old.woff" in ".woff2".
TEST(StaticFilesTest, ContentTypeByEndingAsRequested) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"styles/main.css", "text/css; charset=utf-8"},
      {"components/zelk-app.js", "application/javascript; charset=utf-8"},
      {"module.mjs", "application/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"favicon.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"fonts/Inter-Regular.woff2", "font/woff2"},
      {"fonts/old.woff", "font/woff"},
      {"page.htm", "application/octet-stream"},
      {"notes.txt", "application/octet-stream"},
      {"APP.JS", "application/octet-stream"},  // endings are case-sensitive
      {"LICENSE", "application/octet-stream"},
      {"components\\zelk-app.js", "application/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
  }
}

// The whole header list is compared, order included, so an added Cache-Control would fail the
// test. The three protective headers come first because they are set before the file is looked up.
TEST(StaticFilesTest, IndexAnswersThePageWithoutCacheControl) {
  auto answer = index_response(kTable, "127.0.0.1:9400");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers,
            (api::HeaderList{{"X-Frame-Options", "DENY"},
                             {"Content-Security-Policy",
                              "script-src http://127.0.0.1:9400/static/; object-src 'none'; "
                              "base-uri 'none'; frame-ancestors 'none'"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Content-Type", "text/html; charset=utf-8"}}));
  EXPECT_EQ(answer.body, "<!DOCTYPE html><title>t</title>");

  // A table without index.html takes the 404 path. The host is left out too, so the default
  // nullopt applies, and the refusal to be framed must still be there.
  const StaticAsset no_index[] = {{"favicon.svg", "<svg/>"}};
  auto missing = index_response(no_index);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(missing.body, "index.html not found");
}

// The page's scripts come from its own origin's /static/ only; a Host that could carry more
// than a host and port into the header allows no script rather than a forged one.
TEST(StaticFilesTest, PagePolicyNamesTheOwnStaticFolder) {
  struct Case {
    // nullopt stands for a request without a Host header and "" for an empty one; both must end in
    // 'none'.
    std::optional<std::string_view> host;
    std::string_view scripts;
  };
  const Case cases[] = {
      {"127.0.0.1:9400", "http://127.0.0.1:9400/static/"},
      {"localhost:41234", "http://localhost:41234/static/"},
      {"[::1]:9400", "http://[::1]:9400/static/"},
      {"192.0.2.7:9400", "http://192.0.2.7:9400/static/"},
      {std::nullopt, "'none'"},
      {"", "'none'"},
      {"evil; script-src *", "'none'"},
      {"a b", "'none'"},
      {"host/path", "'none'"},
      {"h\\x", "'none'"},
  };
  for (const auto& c : cases) {
    // Comparing the full policy shows that a refused host leaves no trace in it. In "evil;
    // script-src *" the ';' alone would start a new directive, and it is outside the accepted
    // characters, as are the blank, '/' and '\\' of the rows after it.
    EXPECT_EQ(page_security_policy(c.host),
              "script-src " + std::string(c.scripts) +
                  "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'")
        << c.host.value_or("(none)");
  }
}

// Unlike the page, a static file gets a policy with frame-ancestors only, and Cache-Control comes
// last, after the type.
TEST(StaticFilesTest, StaticAnswersTypeThenNoCache) {
  auto answer = static_response(kTable, "zelk/fonts/Inter-Regular.woff2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers, (api::HeaderList{{"X-Frame-Options", "DENY"},
                                             {"Content-Security-Policy", "frame-ancestors 'none'"},
                                             {"X-Content-Type-Options", "nosniff"},
                                             {"Content-Type", "font/woff2"},
                                             {"Cache-Control", "no-cache"}}));
  // The explicit length 6 keeps the NUL and the byte after it; built from the bare literal, the
  // string would end after "wOF2".
  EXPECT_EQ(answer.body, std::string("wOF2\0\1", 6)) << "binary content is served whole";

  auto missing = static_response(kTable, "shared/components/previews/zelk-preview-image-png.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(missing.body, "not found");
}

// The body tells who answered a 404: "not found" comes from static_response(), so the route
// matched and the lookup failed, while an empty body is the router's own answer for a path that
// has no route.
TEST(StaticFilesTest, RoutesThroughTheRouter) {
  auto router = web_router(kTable);
  struct Case {
    std::string method;
    // The capture may span several slashes and reaches the lookup unchanged, so
    // "components/../index.html" is searched for literally and not resolved to the index.
    std::string path;  // percent-decoded, as the server hands it over
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "<!DOCTYPE html><title>t</title>"},
      {"GET", "/static/index.html", 200, "<!DOCTYPE html><title>t</title>"},
      {"GET", "/static/components\\zelk-app.js", 200, "export class ZelkApp {}"},
      {"GET", "/static/shared/api.js", 200, "export {}"},
      {"GET", "/static/components/../index.html", 404, "not found"},
      {"GET", "/static/", 404, ""},  // the router's own answer: the capture is never empty
      {"GET", "/static", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/favicon.svg", 404, ""},
      {"POST", "/", 405, ""},
      {"PUT", "/static/favicon.svg", 405, ""},
  };
  for (const auto& c : cases) {
    api::Request request;
    request.method = c.method;
    request.path = c.path;
    // None of these paths holds a percent escape, so the raw and the decoded form are the same.
    request.raw_path = c.path;
    auto answer = router.route(request);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    // For a 405 only the status is checked; the router's body for it is left open.
    if (c.status != 405) {
      EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
    }
  }

  api::Request page;
  page.method = "GET";
  page.path = page.raw_path = "/";
  // The name is given in lower case while web_router() asks for "Host", so this also checks that
  // the header is found whatever its case. Were it missed, the policy would say 'none'.
  page.headers = {{"host", "localhost:9400"}};
  EXPECT_EQ(router.route(page).header("Content-Security-Policy"),
            page_security_policy("localhost:9400"));

  api::Request js;
  js.method = "GET";
  // The type is taken from the path as requested, backslash included, and not from the table entry
  // that was found.
  js.path = js.raw_path = "/static/components\\zelk-app.js";
  EXPECT_EQ(router.route(js).header("Content-Type"), "application/javascript; charset=utf-8");
}

// The table the build generated holds every file of web/, sorted, with identical bytes.
TEST(StaticFilesTest, EmbeddedTableMirrorsTheWebDirectory) {
  const fs::path web = test_support::source_dir() / "web";
  // An assertion rather than an expectation, because the directory iterator below throws when the
  // directory does not exist.
  ASSERT_TRUE(fs::is_directory(web)) << web << " (set ZELKON_SOURCE_DIR)";
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    // Directories are skipped, and paths are made relative to web/, the form the table uses: a
    // file web/a/b.js becomes "a/b.js".
    if (entry.is_regular_file()) on_disk.push_back(entry.path().lexically_relative(web).string());
  }
  // The iterator gives no fixed order. std::string sorts by unsigned bytes, the same order
  // find_asset() searches by, so the two lists can be compared element by element.
  std::sort(on_disk.begin(), on_disk.end());

  const auto table = embedded_files();
  std::vector<std::string> embedded;
  for (const auto& asset : table) embedded.emplace_back(asset.path);
  // Equality works both ways: a file the build left out fails, and so does an entry whose file is
  // gone from web/.
  EXPECT_EQ(embedded, on_disk);
  // find_asset() relies on this order; in an unsorted table its binary search could miss files
  // that are present.
  EXPECT_TRUE(std::is_sorted(embedded.begin(), embedded.end()));

  for (const auto& name : on_disk) {
    std::ifstream in(web / name, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The result is an optional, so a failed lookup differs from the bytes even when the file on
    // disk is empty.
    EXPECT_EQ(embedded_file_get(name), bytes) << name;
  }
  EXPECT_EQ(embedded_file_get("no/such/file"), std::nullopt);
}

}  // namespace
}  // namespace zelkon::web
