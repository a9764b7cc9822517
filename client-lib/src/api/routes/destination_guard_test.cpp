#include "api/routes/destination_guard.h"

#include <gtest/gtest.h>

namespace zelkon::api {
namespace {

TEST(DestinationGuard, NumberedNamesKeepTheExtensionAndADotFile) {
  struct Case {
    const char* name;
    int number;
    const char* expected;
  } cases[] = {
      {"photo.jpg", 2, "photo (2).jpg"}, {"notes", 2, "notes (2)"},
      {".env", 3, ".env (3)"},           {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"trailing.", 2, "trailing (2)."}, {"precious.txt", 10, "precious (10).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.number), c.expected) << c.name;
}

TEST(DestinationGuard, OnlyTheThreeChoicesAreTaken) {
  EXPECT_EQ(on_conflict_of(std::nullopt).value(), OnConflict::kRefuse);
  EXPECT_EQ(on_conflict_of("refuse").value(), OnConflict::kRefuse);
  EXPECT_EQ(on_conflict_of("replace").value(), OnConflict::kReplace);
  EXPECT_EQ(on_conflict_of("keep_both").value(), OnConflict::kKeepBoth);
  for (const char* text : {"", "Replace", "overwrite"}) {
    auto refused = on_conflict_of(std::string(text));
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().http_status(), 400);
  }
}

TEST(DestinationGuard, TheConflictAnswerNamesEveryTakenPath) {
  auto one = conflict_answer({"/a.txt"});
  EXPECT_EQ(one.status, 409);
  EXPECT_EQ(
      one.body,
      R"({"category":"conflict","conflicts":["/a.txt"],"error":"destination exists: /a.txt"})");
  auto many = conflict_answer({"/d/a", "/d/b", "/d/c"});
  EXPECT_NE(many.body.find(R"("error":"destination exists: /d/a and 2 more")"), std::string::npos)
      << many.body;
}

TEST(DestinationGuard, TheServersReasonIsItsErrorMemberOrItsText) {
  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {R"({"error":"no user bob"})", "no user bob"},
      {R"({"message":"disk full"})", "disk full"},
      {"quota exceeded\n", "quota exceeded"},
      {"", ""},
  };
  for (const auto& c : cases) {
    remote::HttpResponse answer;
    answer.status = 507;
    answer.body = c.body;
    EXPECT_EQ(remote_reason(answer), c.reason) << c.body;
  }
  remote::HttpResponse plain;
  plain.body = R"({"error":"no user bob"})";
  EXPECT_EQ(with_remote_reason("remote returned HTTP 404", plain),
            "remote returned HTTP 404: no user bob");
  EXPECT_EQ(with_remote_reason("remote returned HTTP 404", remote::HttpResponse{}),
            "remote returned HTTP 404");
}

}  // namespace
}  // namespace zelkon::api
