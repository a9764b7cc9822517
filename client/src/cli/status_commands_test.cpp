// Tests of the status and stop commands and of the request layer beneath them, against a
// small stand-in of the local API built on httplib.
#include "cli/status_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/api_requests.h"
#include "cli/command_line.h"
#include "cli/local_api_stand_in_test_util.h"
#include "remote/loopback_server_test_util.h"

namespace zelkon::cli {
namespace {

using testing_util::LocalApiStandIn;
using testing_util::run;
using testing_util::unreachable_host;

// Runs the commands against a scripted local server and compares exit status, standard output and
// error text. A test first sets an answer under its method and path, then runs a command, and may
// read back the requests the server saw. Later tests call the request functions directly, check
// how errors are reported, and measure the deadline against a listener that never answers. The
// deadline is read from an environment variable, which is state of the whole process, so those
// tests set it through scoped objects.
TEST(StatusCommand, PrintsTheFiveLabelledLines) {
  LocalApiStandIn api;
  api.answer("GET /api/v1/status",
             {200, R"({"status":"running","version":"0.1.0","uptime":42,"client_id":"c-1",)"
                   R"("client_name":"desk","config_dir":"/c","data_dir":"/d"})"});
  auto result = run(api.host(), false, Status{});
  EXPECT_EQ(result.status, kExitSuccess);
  EXPECT_EQ(result.out,
            "Status:      running\n"
            "Version:     0.1.0\n"
            "Uptime:      42s\n"
            "Client ID:   c-1\n"
            "Client Name: desk\n");
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(api.seen().size(), 1u);
  EXPECT_EQ(api.seen()[0].method, "GET");
  EXPECT_EQ(api.seen()[0].path, "/api/v1/status");
}

TEST(StatusCommand, ShowsDefaultsForMissingOrMistypedMembers) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Expected wherever no member is usable: the four texts fall back to "unknown" and the uptime to
  // 0.
  const std::string all_defaults =
      "Status:      unknown\nVersion:     unknown\nUptime:      0s\n"
      "Client ID:   unknown\nClient Name: unknown\n";
  // A top-level array has no named members, so it prints the same as an empty object. The last
  // case shows that members fall back one by one: "running" is kept while the uptime of -5 becomes
  // 0.
  const std::vector<Case> cases = {
      {"{}", all_defaults},
      {R"(["running","0.1.0",42])", all_defaults},
      {R"({"status":null,"version":1,"uptime":null,"client_id":false,"client_name":[]})",
       all_defaults},
      {R"({"status":"running","uptime":-5})",
       "Status:      running\nVersion:     unknown\nUptime:      0s\n"
       "Client ID:   unknown\nClient Name: unknown\n"},
  };
  LocalApiStandIn api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Setting the same route again replaces its answer, so one server can serve all the cases in
    // turn.
    api.answer("GET /api/v1/status", {200, c.body});
    auto result = run(api.host(), false, Status{});
    EXPECT_EQ(result.status, kExitSuccess);
    EXPECT_EQ(result.out, c.expected);
  }
}

TEST(StatusCommand, UptimeCountsOnlyNonNegativeIntegers) {
  // The largest unsigned 64-bit value, 18446744073709551615, is shown in full; one more does not
  // fit and shows as 0 instead of wrapping. The notation counts too: 42.0 and 1e2 are whole in
  // value, but they are not written as integers and also show as 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"42", "42s"},
      {"0", "0s"},
      {"-5", "0s"},
      {"4.5", "0s"},
      {"42.0", "0s"},
      {"1e2", "0s"},
      {"\"42\"", "0s"},
      {"true", "0s"},
      {"18446744073709551615", "18446744073709551615s"},
      {"18446744073709551616", "0s"},
  };
  LocalApiStandIn api;
  for (const auto& [uptime, shown] : cases) {
    SCOPED_TRACE(uptime);
    // The value is pasted in as raw JSON, so the quoted case sends a string and "true" sends a
    // boolean.
    api.answer("GET /api/v1/status", {200, R"({"uptime":)" + uptime + "}"});
    auto result = run(api.host(), false, Status{});
    EXPECT_EQ(result.status, kExitSuccess);
    // The search covers the label, the padding and the newline, so "0s" cannot match the end of a
    // longer number such as "10s".
    EXPECT_NE(result.out.find("Uptime:      " + shown + "\n"), std::string::npos) << result.out;
  }
}

TEST(StatusCommand, JsonPrintsTheWholeAnswerSortedAndIndented) {
  LocalApiStandIn api;
  // The members arrive out of order, with a null, nested values and names the text form does not
  // know. The output must keep them all and sort the names at each level, so "a" comes before "z"
  // inside "extra", while the array keeps its own order.
  api.answer("GET /api/v1/status",
             {200, R"({"version":"0.1.0","status":"running","uptime":7,"client_id":null,)"
                   R"("extra":{"z":[],"a":{}},"list":[1,2.5]})"});
  auto result = run(api.host(), true, Status{});
  EXPECT_EQ(result.status, kExitSuccess);
  EXPECT_EQ(result.out,
            "{\n"
            "  \"client_id\": null,\n"
            "  \"extra\": {\n"
            "    \"a\": {},\n"
            "    \"z\": []\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.5\n"
            "  ],\n"
            "  \"status\": \"running\",\n"
            "  \"uptime\": 7,\n"
            "  \"version\": \"0.1.0\"\n"
            "}\n");
  EXPECT_EQ(result.out.find("Status:"), std::string::npos);
}

TEST(StatusCommand, ErrorAnswersBecomeHttpStatusAndText) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string message;
  };
  // An error text from a JSON body follows the status after a dash; a plain-text body follows
  // after a colon and loses its trailing newline. An empty body, a missing "error" member, a null
  // and the number 17 give no usable text, so "unknown error" stands in. Status 599 has no reason
  // phrase, yet the server's own text is still shown.
  const std::vector<Case> cases = {
      {404, R"({"error":"route not found","category":"not_found"})", "application/json",
       "Error: HTTP 404 Not Found \u2014 route not found\n"},
      {500, R"({"error":"store failed"})", "application/json",
       "Error: HTTP 500 Internal Server Error \u2014 store failed\n"},
      {403, "Forbidden: the caller is another user\n", "text/plain; charset=utf-8",
       "Error: HTTP 403 Forbidden: Forbidden: the caller is another user\n"},
      {400, "", "text/plain", "Error: HTTP 400 Bad Request \u2014 unknown error\n"},
      {400, R"({"category":"bad_request"})", "application/json",
       "Error: HTTP 400 Bad Request \u2014 unknown error\n"},
      {400, R"({"error":null})", "application/json",
       "Error: HTTP 400 Bad Request \u2014 unknown error\n"},
      {409, R"({"error":17})", "application/json",
       "Error: HTTP 409 Conflict \u2014 unknown error\n"},
      {503, "", "application/json", "Error: HTTP 503 Service Unavailable \u2014 unknown error\n"},
      {599, R"({"error":"odd"})", "application/json",
       "Error: HTTP 599 <unknown status code> \u2014 odd\n"},
  };
  LocalApiStandIn api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api.answer("GET /api/v1/status", {c.status, c.body, c.content_type});
    auto result = run(api.host(), false, Status{});
    EXPECT_EQ(result.status, kExitFailure);
    // Standard output stays empty on failure, so whoever reads it never takes an error for a
    // report.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message);
  }
}

TEST(StatusCommand, SuccessWithoutJsonBodyFailsWithTheDecodingError) {
  LocalApiStandIn api;
  // An empty body, a bare word and a cut-off object all arrive with status 200, so the failure can
  // only come from decoding the body.
  for (const std::string body : {"", "running", "{\"status\":"}) {
    SCOPED_TRACE(body);
    api.answer("GET /api/v1/status", {200, body, "text/plain"});
    auto result = run(api.host(), false, Status{});
    EXPECT_EQ(result.status, kExitFailure);
    EXPECT_EQ(result.out, "");
    // Only the start is compared, which leaves the wording of the cause open. A single cause is
    // indented and carries no number.
    EXPECT_TRUE(result.err.starts_with("Error: the answer to GET " + api.host() +
                                       "/api/v1/status is not JSON\n\nCaused by:\n    "))
        << result.err;
  }
}

TEST(StatusCommand, NoInstanceReportsTheConnectionErrorWithItsCause) {
  const std::string host = unreachable_host();
  auto result = run(host, false, Status{});
  EXPECT_EQ(result.status, kExitFailure);
  EXPECT_EQ(result.out, "");
  const std::string head = "Error: cannot send GET " + host +
                           "/api/v1/status: no connection to the instance\n"
                           "\nCaused by:\n    ";
  EXPECT_TRUE(result.err.starts_with(head)) << result.err;
  // The added 1 is for the closing newline, so a report whose cause is empty would not pass.
  EXPECT_GT(result.err.size(), head.size() + 1);  // the HTTP client's own text follows
}

TEST(StatusCommand, HostIsJoinedWithThePathAsTyped) {
  LocalApiStandIn api;
  api.answer("GET //api/v1/status", {200, R"({"status":"running"})"});
  // The slash at the end of the host is not trimmed. Host and path are simply joined, so the
  // request goes to "//api/v1/status", and the answer above has to be set under that same doubled
  // slash.
  auto result = run(api.host() + "/", false, Status{});
  EXPECT_EQ(result.status, kExitSuccess) << result.err;
  ASSERT_EQ(api.seen().size(), 1u);
  EXPECT_EQ(api.seen()[0].path, "//api/v1/status");
}

TEST(StopCommand, PostsAnEmptyObjectAndConfirms) {
  LocalApiStandIn api;
  api.answer("POST /api/v1/shutdown", {200, R"({"message":"shutting down"})"});
  // The JSON switch does not change this command: both runs must print the same plain
  // confirmation.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    auto result = run(api.host(), json, Stop{});
    EXPECT_EQ(result.status, kExitSuccess);
    EXPECT_EQ(result.out, "Shutdown initiated.\n");
    EXPECT_EQ(result.err, "");
  }
  const auto seen = api.seen();
  // One request for each of the two runs. The assertion also keeps the loop below from passing on
  // an empty list.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/shutdown");
    // The body is an empty JSON object rather than no body at all, which fits the content type
    // sent with it.
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.content_type, "application/json");
  }
}

TEST(StopCommand, FailuresPrintOneLineWithoutCauses) {
  struct Case {
    std::string name;
    std::optional<LocalApiStandIn::Answer> answer;  // none: nothing listening
    std::string expected_start;
  };
  // Two cases give only the start of the message, because the host that follows differs from run
  // to run. The HTTP error has no such part and is given up to its newline.
  const std::vector<Case> cases = {
      {"refused", std::nullopt, "Failed to stop instance: cannot send POST "},
      {"error status", LocalApiStandIn::Answer{500, R"({"error":"boom"})"},
       "Failed to stop instance: HTTP 500 Internal Server Error \u2014 boom\n"},
      {"not json", LocalApiStandIn::Answer{200, "bye", "text/plain"},
       "Failed to stop instance: the answer to POST "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server exists only in cases that have an answer. It is declared outside the inner block
    // so that it is still listening when the command runs further down.
    std::optional<LocalApiStandIn> api;
    std::string host = unreachable_host();
    if (c.answer) {
      api.emplace();
      api->answer("POST /api/v1/shutdown", *c.answer);
      host = api->host();
    }
    auto result = run(host, false, Stop{});
    EXPECT_EQ(result.status, kExitFailure);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.expected_start)) << result.err;
    // Connection and decoding errors carry causes, which would add lines of their own if they were
    // printed; exactly one newline shows that they were left out.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.find("Error: "), std::string::npos);
    EXPECT_EQ(result.err.find("Caused by"), std::string::npos);
  }
}

TEST(ApiRequests, DeleteNeedsNoBodyButGetAndPostDo) {
  LocalApiStandIn api;
  // The two kinds of request treat an empty success differently: a delete accepts 204 with no
  // body, while a post that gets an empty 200 fails because there is no JSON to decode.
  api.answer("DELETE /api/v1/sync/r1", {204, ""});
  api.answer("DELETE /api/v1/sync/r2", {404, R"({"error":"sync relationship not found: r2"})"});
  api.answer("POST /api/v1/sync/r1/enable", {200, ""});
  EXPECT_TRUE(api_delete(api.host(), "/api/v1/sync/r1").has_value());
  auto missing = api_delete(api.host(), "/api/v1/sync/r2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "HTTP 404 Not Found \u2014 sync relationship not found: r2");
  // An HTTP error status is complete in its message and has no causes, whereas the decoding
  // failure at the end of this test must have at least one.
  EXPECT_TRUE(missing.error().causes.empty());
  auto empty = api_post(api.host(), "/api/v1/sync/r1/enable", JsonValue::object());
  ASSERT_FALSE(empty.has_value());
  EXPECT_FALSE(empty.error().causes.empty());
}

TEST(ApiRequests, IdentifiersInPathsAreSentUnescaped) {
  LocalApiStandIn api;
  // The request functions send the path as they get it, so the id "a/b" spans two path segments
  // here. Encoding an id into one segment is the caller's work, done for the sync commands by
  // encode_path_segment.
  api.answer("GET /api/v1/sync/a/b", {200, R"({"id":"a/b"})"});
  api.answer("GET /api/v1/sync/x", {200, R"({"id":"x"})"});
  ASSERT_TRUE(api_get(api.host(), "/api/v1/sync/a/b").has_value());
  EXPECT_EQ(api.seen().back().path, "/api/v1/sync/a/b");
  // "?" starts the query: the instance sees the path before it.
  ASSERT_TRUE(api_get(api.host(), "/api/v1/sync/x?y").has_value());
  EXPECT_EQ(api.seen().back().path, "/api/v1/sync/x");
}

TEST(ApiRequests, ErrorReportNumbersSeveralCauses) {
  struct Case {
    CommandError error;
    std::string expected;
  };
  // Without causes the report ends after its first line. One cause is printed bare, and several
  // are numbered from 0 in the order they are stored.
  const std::vector<Case> cases = {
      {{"plain", {}}, "Error: plain\n"},
      {{"top", {"inner"}}, "Error: top\n\nCaused by:\n    inner\n"},
      {{"top", {"one", "two", "three"}},
       "Error: top\n\nCaused by:\n    0: one\n    1: two\n    2: three\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    report_command_error(c.error, err);
    EXPECT_EQ(err.str(), c.expected);
  }
}

TEST(ApiRequests, ReasonPhrases) {
  // Codes without a phrase, here 299 and 0, give a visible placeholder instead of an empty text,
  // so a message built from it still reads whole.
  const std::vector<std::pair<std::uint16_t, std::string_view>> cases = {
      {200, "OK"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {299, "<unknown status code>"},
      {0, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

// An instance that accepts connections and never answers (stopped with SIGSTOP, hung): the
// kernel completes the connection from the listen queue, so only a deadline ends the wait.
class SilentInstance {
 public:
  // Listens on the loopback address but never calls accept, so a client can connect and send its
  // request without ever getting a reply.
  SilentInstance() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the structure leaves the port at 0, which asks the kernel for a free one. The port
    // is therefore known only after bind, when getsockname reads it back for host().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    // getsockname reads this as the size of the buffer and writes back the size used, so it must
    // be set before the call.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closing the listener also ends connections still waiting in its queue, so the object has to
  // outlive the commands run against it.
  ~SilentInstance() { ::close(fd_); }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using ScopedVariable = zelkon::testing::ScopedEnv;

TEST(RequestDeadline, IsThirtySecondsUnlessAPositiveNumberShortensIt) {
  struct Case {
    const char* value;  // null: unset
    std::chrono::milliseconds deadline;
  };
  // A value that is not wholly a positive number is ignored rather than read in part: "12ms" gives
  // thirty seconds, not 12 milliseconds. Zero, negative and empty values also leave the default in
  // place.
  const Case cases[] = {
      {nullptr, std::chrono::seconds(30)}, {"250", std::chrono::milliseconds(250)},
      {"0", std::chrono::seconds(30)},     {"-5", std::chrono::seconds(30)},
      {"12ms", std::chrono::seconds(30)},  {"", std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The variable holds for one pass of the loop. In the unset case it is removed, so a value
    // from the surrounding environment cannot change the result.
    ScopedVariable variable("ZELKON_CLI_DEADLINE_MS",
                            c.value ? std::optional<std::string>(c.value) : std::nullopt);
    // The deadline must be worked out anew at each call; a value kept from the first case would
    // fail the second.
    EXPECT_EQ(request_deadline(), c.deadline);
  }
}

// Every command's request ends at the deadline with a message that says what happened; none
// waits for ever on an instance that does not answer.
TEST(RequestDeadline, ACommandAgainstASilentInstanceEndsWithAClearMessage) {
  SilentInstance silent;
  // Three commands run into the deadline in this test, so at the default of thirty seconds it
  // would take a minute and a half.
  ScopedVariable variable("ZELKON_CLI_DEADLINE_MS", "200");
  struct Case {
    Commands command;
    std::string request;
  };
  // Listing the relationships can send two requests, but the first one fails here, so the second
  // is not sent and the message names the first.
  const Case cases[] = {
      {Status{}, "GET " + silent.host() + "/api/v1/status"},
      {Sync{SyncCommand{SyncCommand::List{}}}, "GET " + silent.host() + "/api/v1/sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto result = run(silent.host(), false, c.command);
    EXPECT_EQ(result.status, kExitFailure);
    // Only the first line is compared, because causes may follow it.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
              "Error: no answer to " + c.request +
                  " within 200 ms: the instance is not responding (it may be stopped, "
                  "suspended or overloaded)");
  }
  // The stop command is checked apart from the loop because it words its own failure and does not
  // begin with "Error: ".
  auto stop = run(silent.host(), false, Stop{});
  EXPECT_EQ(stop.status, kExitFailure);
  EXPECT_NE(stop.err.find("Failed to stop instance: no answer to POST " + silent.host() +
                          "/api/v1/shutdown within 200 ms"),
            std::string::npos)
      << stop.err;
}

}  // namespace
}  // namespace zelkon::cli
