// Route matching: precedence of fixed segments over captures, 404 / 405 / HEAD, captures.
#include "api/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkon::api {
namespace {

// A handler that answers with its own name and the captures it was given.
Handler named(std::string name) {
  return [name](const Request& request) {
    std::string text = name;
    // Captures are appended in the pattern's order, so "/browse/r1/a/b.txt" gives "browse_files
    // relationship_id=r1 path=a/b.txt". A route without captures answers with its bare name.
    for (const auto& [key, value] : request.params) text += " " + key + "=" + value;
    return Response::text(200, text);
  };
}

// A slice of the local API's table with every kind of overlap it has.
Router api_slice() {
  Router inner;
  inner.add("GET", "/status", named("get_status"));
  inner.add("GET", "/sync", named("list_sync"));
  inner.add("POST", "/sync", named("create_sync"));
  inner.add("GET", "/sync/{id}", named("get_sync"));
  inner.add("PATCH", "/sync/{id}", named("update_sync"));
  inner.add("DELETE", "/sync/{id}", named("delete_sync"));
  inner.add("POST", "/sync/{id}/trigger", named("trigger_sync"));
  inner.add("GET", "/sync/runner/status", named("runner_status"));
  // Only POST exists on this fixed path, while "/sync/{id}" beside it has GET, PATCH and DELETE. A
  // GET of "/sync/pause-all" must therefore end as 405 and not reach get_sync with id=pause-all.
  inner.add("POST", "/sync/pause-all", named("pause_all"));
  inner.add("GET", "/browse/{relationship_id}", named("browse_files"));
  inner.add("GET", "/browse/{relationship_id}/{*path}", named("browse_files"));
  // Added after the "{*path}" pattern it overlaps, so the expected win of "deleted" cannot come
  // from registration order. The fixed segment wins only when the whole pattern matches:
  // "deleted/x" goes back to "{*path}".
  inner.add("GET", "/browse/{relationship_id}/deleted", named("list_deleted_files"));
  inner.add("GET", "/files/{relationship_id}/{*path}", named("get_file"));
  inner.add("PUT", "/files/{relationship_id}/{*path}", named("put_file"));
  inner.add("DELETE", "/files/{relationship_id}/{*path}", named("delete_file"));
  // This path shares its first two segments with the GET, PUT and DELETE rest patterns above but
  // has POST alone, which gives the 405 cases for "open" and "rename".
  inner.add("POST", "/files/{relationship_id}/open", named("open_file_locally"));
  inner.add("POST", "/files/{relationship_id}/rename", named("rename_file"));
  inner.add("DELETE", "/shares/{relationship_id}/links/{key_id}", named("revoke_share_link"));
  inner.add("GET", "/events", named("events_stream"));
  Router outer;
  // The inner table is complete before it is nested, and its patterns are reachable only under the
  // prefix afterwards: "/api/v1/status" answers, "/status" is a 404.
  outer.nest("/api/v1", inner);
  outer.add("GET", "/", named("index"));
  outer.add("GET", "/static/{*path}", named("static"));
  return outer;
}

// One request and everything the router must answer to it. Fields that do not apply to the status
// are empty strings, and they are compared as well.
struct Case {
  std::string method;
  // Written as sent, still percent-encoded; the test derives the decoded path from it.
  std::string target;
  int status;
  std::string body;   // the answer's body (handler name and captures)
  // Methods are listed in alphabetical order, joined by commas without spaces, and HEAD appears
  // wherever GET does.
  std::string allow;  // the Allow header of a 405
};

// One table rather than a parameterised suite: the cases' names would carry raw bytes.
const std::vector<Case> kRouterCases = {
    Case{"GET", "/api/v1/status", 200, "get_status", ""}, Case{"GET", "/status", 404, "", ""},
    Case{"GET", "/api/v1", 404, "", ""}, Case{"GET", "/api/v1/", 404, "", ""},
    Case{"GET", "/api/v1/status/", 404, "", ""}, Case{"GET", "/api/v1/nothing", 404, "", ""},
    Case{"GET", "/api/v1/sync/abc", 200, "get_sync id=abc", ""},
    Case{"PATCH", "/api/v1/sync/abc", 200, "update_sync id=abc", ""},
    // A fixed segment wins over a capture, and the method is judged on that path only.
    Case{"GET", "/api/v1/sync/pause-all", 405, "", "POST"},
    Case{"GET", "/api/v1/sync/runner/status", 200, "runner_status", ""},
    Case{"POST", "/api/v1/sync/abc/trigger", 200, "trigger_sync id=abc", ""},
    Case{"GET", "/api/v1/sync/abc/trigger", 405, "", "POST"},
    Case{"PUT", "/api/v1/sync", 405, "", "GET,HEAD,POST"},
    Case{"OPTIONS", "/api/v1/status", 405, "", "GET,HEAD"},
    Case{"GET", "/api/v1/browse/r1", 200, "browse_files relationship_id=r1", ""},
    Case{"GET", "/api/v1/browse/r1/a/b.txt", 200, "browse_files relationship_id=r1 path=a/b.txt",
         ""},
    Case{"GET", "/api/v1/browse/r1/deleted", 200, "list_deleted_files relationship_id=r1", ""},
    Case{"GET", "/api/v1/browse/r1/deleted/x", 200,
         "browse_files relationship_id=r1 path=deleted/x", ""},
    Case{"GET", "/api/v1/files/r1/open", 405, "", "POST"},
    Case{"PUT", "/api/v1/files/r1/rename", 405, "", "POST"},
    Case{"GET", "/api/v1/files/r1/open/inner.txt", 200,
         "get_file relationship_id=r1 path=open/inner.txt", ""},
    Case{"DELETE", "/api/v1/files/r1/dir/", 200, "delete_file relationship_id=r1 path=dir/", ""},
    // The rest capture must not be empty, a one-segment capture must not be empty.
    Case{"GET", "/api/v1/files/r1/", 404, "", ""},
    Case{"GET", "/api/v1/sync//trigger", 404, "", ""},
    Case{"DELETE", "/api/v1/shares/r1/links/k9", 200,
         "revoke_share_link relationship_id=r1 key_id=k9", ""},
    // Captures are percent-decoded; a decoded slash stays inside its capture.
    Case{"GET", "/api/v1/sync/a%20b", 200, "get_sync id=a b", ""},
    Case{"GET", "/api/v1/sync/a%2Fb", 200, "get_sync id=a/b", ""},
    Case{"GET", "/api/v1/browse/r1/caf%C3%A9/x%25y", 200,
         "browse_files relationship_id=r1 path=café/x%y", ""},
    Case{"GET", "/api/v1/sync/%FF", 400, "Invalid URL: Invalid UTF-8 in `id`", ""},
    Case{"GET", "/api/v1/browse/r1/%C3", 400, "Invalid URL: Invalid UTF-8 in `path`", ""},
    // Matching is done on the path as sent: an encoded fixed segment is not that segment.
    Case{"GET", "/api/v1/st%61tus", 404, "", ""}, Case{"GET", "/", 200, "index", ""},
    Case{"GET", "/static/js/app.js", 200, "static path=js/app.js", ""},
    Case{"POST", "/", 405, "", "GET,HEAD"},
    // HEAD is answered by the GET handler (the server drops the body).
    Case{"HEAD", "/api/v1/status", 200, "get_status", ""},
    Case{"HEAD", "/api/v1/sync/pause-all", 405, "", "POST"},
    // Methods are case-sensitive.
    Case{"get", "/api/v1/status", 405, "", "GET,HEAD"}};

TEST(RouterCases, AnswersAsTheTableSays) {
  Router router = api_slice();
  for (const Case& c : kRouterCases) {
    // A new request for each case, since route() writes the captures into it and those of an
    // earlier case must not carry over.
    Request request;
    request.method = c.method;
    // Both forms are filled in because they can disagree: for "/api/v1/st%61tus" the decoded path
    // names an existing route, yet the expected 404 follows from the raw one.
    request.raw_path = c.target;
    request.path = percent_decode_path(c.target);
    Response response = router.route(request);
    // These checks do not stop the loop, so one run reports every failing case; the method and
    // target in the message tell which one it was.
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
    // A missing header counts as "", so this also fails when an answer other than a 405 carries a
    // non-empty Allow.
    EXPECT_EQ(response.header("Allow").value_or(""), c.allow) << c.method << " " << c.target;
  }
}

TEST(Router, NestKeepsEveryMethodEntry) {
  Router router = api_slice();
  // 19 entries from the nested router plus the 2 added to the outer one. Several methods on one
  // pattern count separately, and the HEAD answers that GET routes give add nothing. Adding a
  // route to api_slice() changes this number.
  EXPECT_EQ(router.size(), 21u);
}

TEST(Router, InvalidCaptureDoesNotRunTheHandler) {
  Router router;
  bool ran = false;
  // The handler refers to the local flag, which works because the router is only used inside this
  // test.
  router.add("GET", "/x/{id}", [&](const Request&) {
    ran = true;
    return Response::text(200, "ran");
  });
  // The byte 0xFF occurs in no valid UTF-8 text, so the capture `id` cannot be accepted. The path
  // itself matches "/x/{id}", which makes the answer a 400 and not a 404.
  Request request{.method = "GET", .path = "/x/\xff", .raw_path = "/x/%ff"};
  EXPECT_EQ(router.route(request).status, 400);
  EXPECT_FALSE(ran);
}

TEST(Router, ResponseHelpersSetTheirContentTypes) {
  EXPECT_EQ(Response::json(201, "{}").header("content-type").value_or(""), "application/json");
  EXPECT_EQ(Response::text(400, "x").header("Content-Type").value_or(""),
            "text/plain; charset=utf-8");
  Response error = Response::from_error(ApiError::not_found("relationship x"));
  EXPECT_EQ(error.status, 404);
  // Compared as exact text, so a change in key order, spacing or the "not found: " prefix fails
  // here.
  EXPECT_EQ(error.body, R"({"category":"not_found","error":"not found: relationship x"})");
  EXPECT_EQ(error.header("Content-Type").value_or(""), "application/json");
}

TEST(Router, JsonBodyRefusalsAreThePlainTextAnswers) {
  struct BodyCase {
    // Nothing here means the header is not sent at all; json_body then passes an empty content
    // type on to the reader.
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text;
  };
  // The first two bodies are valid JSON, so their 415 can only come from the content type. The
  // last has the right type and gets as far as the parser, which refuses the empty text with 400.
  const std::vector<BodyCase> cases = {
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Request request{.method = "POST", .path = "/"};
    if (c.content_type) request.headers.emplace_back("Content-Type", *c.content_type);
    request.body = c.body;
    auto result = json_body<model::JsonValue>(request);
    // Stops the test at once, because calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().body, c.text);
    EXPECT_EQ(result.error().header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  Request ok{.method = "POST", .path = "/"};
  // Accepted despite the lower-case header name, the mixed-case value, the "+JSON" suffix and the
  // charset parameter.
  ok.headers.emplace_back("content-type", "Application/Merge-Patch+JSON; charset=utf-8");
  ok.body = R"({"a":[1,2]})";
  EXPECT_TRUE(json_body<model::JsonValue>(ok).has_value());
}

// "/a/{x}" and "/a/{y}" count as the same pattern: the names of captures do not tell routes apart.
// Each EXPECT_DEATH runs its statement in a child process, so the router here still holds only the
// first route when the second check starts.
TEST(RouterDeathTest, DuplicateMethodAndPatternIsAProgrammingError) {
  Router router;
  router.add("GET", "/a/{x}", named("first"));
  EXPECT_DEATH(router.add("GET", "/a/{y}", named("second")), "registered twice");
  EXPECT_DEATH(router.add("GET", "/a/{*rest}/b", named("bad")), "must come last");
}

// PUT and GET share one pattern but differ in streaming, so the mark has to belong to the method's
// entry and not to the pattern. Copying routes through nest() and then merge() must keep it.
TEST(Router, AStreamedBodyIsKnownPerMethodThroughNestAndMerge) {
  Router inner;
  inner.add_streamed("PUT", "/files/{relationship_id}/{*path}", named("put_file"));
  inner.add("GET", "/files/{relationship_id}/{*path}", named("get_file"));
  inner.add("POST", "/files/{relationship_id}/rename", named("rename_file"));
  Router nested;
  nested.nest("/api/v1", inner);
  Router merged;
  merged.merge(nested);
  for (const Router* router : {&nested, &merged}) {
    EXPECT_TRUE(router->streams_body("PUT", "/api/v1/files/r/a/b.bin"));
    EXPECT_FALSE(router->streams_body("GET", "/api/v1/files/r/a/b.bin"));
    // A fixed route beside the streamed pattern reads its body whole.
    EXPECT_FALSE(router->streams_body("POST", "/api/v1/files/r/rename"));
    // A path without any route gives false, the same as a route that reads its body whole.
    EXPECT_FALSE(router->streams_body("PUT", "/api/v1/elsewhere"));
  }
}

TEST(Request, HeaderLookupIgnoresCase) {
  Request request;
  // The name occurs twice in different case; the lookup gives the first in received order, "a",
  // and does not join the values.
  request.headers = {{"Content-Type", "a"}, {"X-Thing", "b"}, {"content-type", "c"}};
  EXPECT_EQ(request.header("CONTENT-TYPE").value_or(""), "a");
  EXPECT_EQ(request.header("x-thing").value_or(""), "b");
  EXPECT_FALSE(request.header("missing").has_value());
}

}  // namespace
}  // namespace zelkon::api
