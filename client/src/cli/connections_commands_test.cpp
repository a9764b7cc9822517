// Tests of the connections commands against a stand-in of the local API: the requests they
// send and the table, creation and test lines they print.
#include "cli/connections_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/local_api_stand_in_test_util.h"
#include "model/json.h"

namespace zelkon::cli {
namespace {

using testing_util::LocalApiStandIn;
using testing_util::run;

// Wraps an action in the two records the parser would produce, so the tests run it through the
// same dispatch as a real command line.
Commands as_connections(ConnectionsCommand command) { return Connections{std::move(command)}; }

TEST(ConnectionsCommand, TablePadsColumnsWithoutCutting) {
  LocalApiStandIn api;
  // The three rows cover a complete connection, one without name and auth_type, and one whose
  // 25-character name exceeds the 20-character column.
  api.answer(
      "GET /api/v1/connections",
      {200, R"([{"id":"c1","name":"Home","url":"https://h.example","auth_type":"api_key",)"
            R"("api_key":null},)"
            R"({"id":"c2","url":"http://x"},)"
            R"({"id":"c3","name":"a name of 25 characters..","url":"u","auth_type":"none"}])"});
  auto result = run(api.host(), false, as_connections({ConnectionsCommand::List{}}));
  ASSERT_EQ(result.status, kExitSuccess) << result.err;
  // Each heading is padded to its column width, for example "ID" plus 36 spaces for 38 and "URL"
  // plus 37 for 40.
  const std::string header = std::string("ID") + std::string(36, ' ') + " NAME" +
                             std::string(16, ' ') + " URL" + std::string(37, ' ') + " AUTH";
  EXPECT_EQ(header.size(), 105u);
  // The missing name becomes 20 spaces and the missing auth_type "none". The long name is printed
  // whole and pushes the rest of its row five characters to the right.
  EXPECT_EQ(result.out, header + "\n" + std::string(105, '-') + "\n" + "c1" + std::string(36, ' ') +
                            " Home" + std::string(16, ' ') + " https://h.example" +
                            std::string(23, ' ') + " api_key\n" + "c2" + std::string(36, ' ') +
                            " " + std::string(20, ' ') + " http://x" + std::string(32, ' ') +
                            " none\n" + "c3" + std::string(36, ' ') +
                            " a name of 25 characters.. u" + std::string(39, ' ') + " none\n");
}

TEST(ConnectionsCommand, EmptyOrOddListsSayNoneConfigured) {
  LocalApiStandIn api;
  // All four bodies are valid JSON, but only the first is an array. The others must neither fail
  // nor print a table header.
  for (const std::string body : {"[]", "{}", "null", "\"x\""}) {
    SCOPED_TRACE(body);
    api.answer("GET /api/v1/connections", {200, body});
    auto result = run(api.host(), false, as_connections({ConnectionsCommand::List{}}));
    EXPECT_EQ(result.status, kExitSuccess);
    EXPECT_EQ(result.out, "No connections configured.\n");
  }
}

TEST(ConnectionsCommand, JsonListPrintsEveryMemberSorted) {
  LocalApiStandIn api;
  api.answer("GET /api/v1/connections",
             {200, R"([{"url":"u","id":"c1","api_key":null,"extra":1}])"});
  auto result = run(api.host(), true, as_connections({ConnectionsCommand::List{}}));
  // The answer lists url before id, yet the output is sorted by member name. The null and the
  // unknown member "extra" are kept, so scripts see all that the instance sent.
  EXPECT_EQ(result.out,
            "[\n  {\n    \"api_key\": null,\n    \"extra\": 1,\n    \"id\": \"c1\",\n"
            "    \"url\": \"u\"\n  }\n]\n");
}

TEST(ConnectionsCommand, AddSendsAuthTypeByWhetherAKeyWasGiven) {
  struct Case {
    ConnectionsCommand::Add add;
    std::string body;  // compact, members sorted
  };
  // The middle case separates an empty key from no key: "" is sent as it is with auth_type
  // "api_key", while an absent one is sent as null with "none".
  const std::vector<Case> cases = {
      {{"n", "https://u/", std::nullopt},
       R"({"api_key":null,"auth_type":"none","name":"n","url":"https://u/"})"},
      {{"n", "u", ""}, R"({"api_key":"","auth_type":"api_key","name":"n","url":"u"})"},
      {{"n", "u", "k-1"}, R"({"api_key":"k-1","auth_type":"api_key","name":"n","url":"u"})"},
  };
  LocalApiStandIn api;
  // The stored URL differs from those sent, which proves that the printed lines come from the
  // answer.
  api.answer("POST /api/v1/connections",
             {201, R"({"id":"c9","name":"n","url":"https://stored","api_key":null})"});
  for (const auto& c : cases) {
    auto result = run(api.host(), false, as_connections({c.add}));
    ASSERT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(result.out, "Created connection:\n  ID:   c9\n  Name: n\n  URL:  https://stored\n");
    const auto sent = model::json_value_from_bytes(api.seen().back().body);
    ASSERT_TRUE(sent.has_value());
    // The sent body is parsed and written again in compact form, so the comparison does not depend
    // on its spacing or member order.
    EXPECT_EQ(model::to_json_compact(*sent), c.body);
    EXPECT_EQ(api.seen().back().content_type, "application/json");
  }
}

TEST(ConnectionsCommand, RemovePrintsItsLineAlsoUnderJson) {
  LocalApiStandIn api;
  // The route is written with a plain slash, although the client sends the id as "c%2F1".
  api.answer("DELETE /api/v1/connections/c/1", {204, ""});
  // The 204 answer has no body to print as JSON, so both modes give the same line.
  for (const bool json : {false, true}) {
    auto result = run(api.host(), json, as_connections({ConnectionsCommand::Remove{"c/1"}}));
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(result.out, "Connection c/1 deleted.\n");
  }
  api.answer("DELETE /api/v1/connections/zz", {404, R"({"error":"connection not found: zz"})"});
  auto missing = run(api.host(), false, as_connections({ConnectionsCommand::Remove{"zz"}}));
  EXPECT_EQ(missing.status, kExitFailure);
  EXPECT_EQ(missing.out, "");
  // The message joins the HTTP status with the "error" member of the body. It goes to standard
  // error, and standard output stays empty.
  EXPECT_EQ(missing.err, "Error: HTTP 404 Not Found \u2014 connection not found: zz\n");
}

TEST(ConnectionsCommand, TestPrintsOkOrFailedWithExitZero) {
  struct Case {
    std::string answer;
    std::string line;
  };
  // The latency appears only as a non-negative integer, a missing message reads "unknown", and the
  // text "yes" does not count as a true success.
  const std::vector<Case> cases = {
      {R"({"success":true,"message":"reachable","latency_ms":12})", "OK \u2014 reachable (12ms)\n"},
      {R"({"success":true,"message":"reachable","latency_ms":null})", "OK \u2014 reachable\n"},
      {R"({"success":true,"message":"r","latency_ms":-3})", "OK \u2014 r\n"},
      {R"({"success":true})", "OK \u2014 unknown\n"},
      {R"({"success":false,"message":"connection refused","latency_ms":5})",
       "FAILED \u2014 connection refused\n"},
      {R"({"success":"yes","message":"m"})", "FAILED \u2014 m\n"},
      {R"({})", "FAILED \u2014 unknown\n"},
  };
  LocalApiStandIn api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    api.answer("POST /api/v1/connections/c1/test", {200, c.answer});
    auto result = run(api.host(), false, as_connections({ConnectionsCommand::Test{"c1"}}));
    // The exit status tells whether the test could be run, not whether the connection works, so
    // the FAILED cases expect success too.
    EXPECT_EQ(result.status, kExitSuccess);
    EXPECT_EQ(result.out, c.line);
    // The test request carries an empty JSON object rather than an empty body.
    EXPECT_EQ(api.seen().back().body, "{}");
  }
}

}  // namespace
}  // namespace zelkon::cli
