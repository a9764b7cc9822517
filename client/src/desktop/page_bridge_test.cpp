// The bridge's origin rule and its one command, without a window.
#include "desktop/page_bridge.h"

#include <gtest/gtest.h>

#include "desktop/testing/fake_desktop_shell.h"

namespace zelkon::desktop {
namespace {

TEST(PageBridge, OriginOfTakesSchemeHostAndPortWithoutTheSchemesDefault) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9400/", "http://127.0.0.1:9400"},
      {"http://127.0.0.1:9400/static/a.js?x#y", "http://127.0.0.1:9400"},
      {"http://127.0.0.1:9400", "http://127.0.0.1:9400"},
      {"http://[::1]:9400/x", "http://[::1]:9400"},
      {"https://example.com/a", "https://example.com"},
      // A browser writes an origin without its scheme's default port.
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1"},
      {"http://[::1]:80/", "http://[::1]"},
      {"https://example.com:443/", "https://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"https://example.com:80/", "https://example.com:80"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:9400@evil.example/", ""},
      {"file:///etc/passwd", ""},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(origin_of(uri), origin) << uri;
}

// Started with --port 80, the window's address keeps ":80" while the page WebKit shows has none.
TEST(PageBridge, AnswersItsPageOnTheDefaultPort) {
  testing::FakeDesktopShell shell;
  const std::string call = R"({"command":"open_external_url","args":{"url":"https://a.example/"}})";
  const std::string ui = origin_of("http://127.0.0.1:80");
  for (const std::string page : {"http://127.0.0.1/", "http://127.0.0.1:80/#/settings"}) {
    auto answer = handle_bridge_message(shell, ui, page, call);
    EXPECT_TRUE(answer) << page << ": " << answer.error();
  }
  EXPECT_FALSE(handle_bridge_message(shell, ui, "http://127.0.0.1:8080/", call));
}

TEST(PageBridge, AnswersOnlyTheUiOriginAndOnlyItsOneCommand) {
  const std::string ui = "http://127.0.0.1:9400";
  struct Case {
    std::string page;
    std::string message;
    std::string error;  // empty: xdg-open starts
  };
  const std::string call = R"({"command":"open_external_url","args":{"url":"https://a.example/"}})";
  const Case cases[] = {
      {ui + "/", call, ""},
      {ui + "/#/settings", call, ""},
      {"http://localhost:9400/", call, "commands are served to http://127.0.0.1:9400 only"},
      {"http://127.0.0.1:9401/", call, "commands are served to http://127.0.0.1:9400 only"},
      {"file:///home/u/synced.html", call, "commands are served to http://127.0.0.1:9400 only"},
      {ui + "/", R"({"command":"plugin:shell|open","args":{"url":"https://a.example/"}})",
       "command plugin:shell|open not found"},
      {ui + "/", R"({"command":"open_external_url","args":{}})",
       "command open_external_url missing required key url"},
      {ui + "/", R"({"command":"open_external_url","args":{"url":5}})",
       "invalid args `url` for command `open_external_url`: expected a string"},
      {ui + "/", R"({"command":"open_external_url","args":{"url":"ftp://a.example/"}})",
       "only http(s) and mailto: URLs are allowed; got: ftp://a.example/"},
      {ui + "/", "not json", "invalid command call"},
  };
  for (const auto& c : cases) {
    testing::FakeDesktopShell shell;
    auto result = handle_bridge_message(shell, ui, c.page, c.message);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.page << " " << c.message;
      EXPECT_EQ(shell.spawned(),
                (std::vector<std::vector<std::string>>{{"xdg-open", "https://a.example/"}}));
    } else {
      ASSERT_FALSE(result) << c.page << " " << c.message;
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(shell.spawned().empty());
    }
  }
}

TEST(PageBridge, ScriptsCarryTheUiOriginAsAQuotedText) {
  const std::string ui = "http://127.0.0.1:9400";
  for (const std::string& script : {page_world_script(ui), bridge_world_script(ui)}) {
    EXPECT_NE(script.find("location.origin !== \"http://127.0.0.1:9400\""), std::string::npos);
    EXPECT_NE(script.find("window.top !== window"), std::string::npos);
  }
  EXPECT_NE(bridge_world_script(ui).find("window.webkit.messageHandlers.zelkonBridge"),
            std::string::npos);
}

}  // namespace
}  // namespace zelkon::desktop
