// End-to-end tests of the route that creates an empty folder on a relationship's remote server.
#include <string>
#include <vector>

#include "files_routes_fixture.h"

namespace zelkon::e2e {
namespace {

TEST_F(FilesRoutesFixture, NewFolderIsMadeUnderTheRelationshipRootAndListed) {
  start_client();
  const std::string rel(kRelationshipId);
  const std::string route = "/api/v1/files/" + rel + "/mkdir";

  // Neither "reports" nor "2026" exists yet, so this one call has to make the parent as well.
  Answer made = call("POST", route, R"({"path":"/reports/2026"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json().value("path", std::string()), "/reports/2026");
  EXPECT_TRUE(fs::is_directory(remote_root_ / "docs" / "reports" / "2026"));
  // The path counts from the relationship's remote root, /docs/; a folder here would mean that
  // prefix was dropped.
  EXPECT_FALSE(fs::exists(remote_root_ / "reports"));

  Answer listed = get("/api/v1/browse/" + rel + "/%2Freports%2F");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // A copy, because json() parses the body anew and returns a temporary.
  const auto entries = listed.json()["entries"];
  ASSERT_EQ(entries.size(), 1u) << listed.body;
  EXPECT_EQ(entries[0].value("name", std::string()), "2026");
  // The default 0 makes an entry without a type fail too.
  EXPECT_EQ(entries[0].value("entry_type", 0), 3);
}

TEST_F(FilesRoutesFixture, NewFolderRefusalsNameTheirCause) {
  start_client();
  // Made straight on the server's disk, so that creating "/taken" meets an existing name.
  fs::create_directories(remote_root_ / "docs" / "taken");
  const std::string rel(kRelationshipId);
  struct Case {
    std::string relationship;
    std::string body;
    int status;
    std::string error_part;  // a piece of the answer's body
  };
  // In "/a/../../escape" the first ".." only cancels "a"; the second climbs out of the root. The
  // remote's 409 reaches the caller as a 500.
  const std::vector<Case> cases = {
      {rel, R"({"path":"/../escape"})", 403, "path traversal denied"},
      {rel, R"({"path":"/a/../../escape"})", 403, "path traversal denied"},
      {rel, R"({"path":"/taken"})", 500, "remote returned HTTP 409"},
      {"no-such-relationship", R"({"path":"/x"})", 404, "relationship not found"},
      {rel, R"({"name":"/x"})", 422, "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relationship + " " + c.body);
    Answer answer = call("POST", "/api/v1/files/" + c.relationship + "/mkdir", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.error_part), std::string::npos) << answer.body;
  }
  // A 403 alone would not prove that nothing was made: "/docs/" plus "/../escape" would land here,
  // and one level higher below.
  EXPECT_FALSE(fs::exists(remote_root_ / "escape"));
  EXPECT_FALSE(fs::exists(sandbox_.root() / "escape"));
}

}  // namespace
}  // namespace zelkon::e2e
