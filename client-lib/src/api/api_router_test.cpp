// Tests of the local API's route table as this build has it: status, shutdown and their
// neighbours' 404 and 405 answers, through the router with a real shared state.
#include "api/api_router.h"
#include "api/router_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes/status_routes.h"
#include "api/routes/system_routes.h"
#include "logging/log.h"

namespace zelkon::api {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends hand-built requests straight into the fixture's router and checks the status, body and
// headers of the answer, with no socket involved. The tests also look at the shared state behind
// the router: the client identity, the start time, the shutdown notification and the number of
// event receivers. A table of cases installs a new shutdown notification for each entry, because
// one that has fired never resets.
class ApiRouterTest : public testing::RouterFixture {
 protected:
  Response call(std::string method, std::string path, std::string body = "",
                HeaderList headers = {}) {
    Request request;
    request.method = std::move(method);
    request.path = path;
    // path is copied into request.path before it is moved here; in the other order request.path
    // would receive a moved-from string.
    request.raw_path = std::move(path);
    request.body = std::move(body);
    request.headers = std::move(headers);
    return router_.route(request);
  }
};

TEST_F(ApiRouterTest, StatusReportsIdentityUptimeAndTheFilesInUse) {
  auto answer = call("GET", "/api/v1/status");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  auto identity = state_->state_store.client_identity();
  ASSERT_TRUE(identity);
  // ordered_json keeps members in the order written, so comparing the dumped text also checks
  // their order. The uptime of 0 holds as long as the request comes within a second of the state
  // being built.
  const auto expected = nlohmann::ordered_json{
      {"status", "running"},
      {"version", "0.1.0"},
      {"uptime", 0},
      {"client_id", identity->id},
      {"client_name", identity->name},
      {"config_dir", (dir_ / "config.yaml").string()},
      {"data_dir", (dir_ / "data" / "state.zelkon").string()},
  };
  EXPECT_EQ(answer.body, expected.dump()) << "compact, members in declaration order";
}

TEST_F(ApiRouterTest, UptimeCountsWholeSecondsSinceTheStateWasBuilt) {
  // Moving the start back stands in for waiting: 2500 ms of age gives 2 whole seconds, with 500 ms
  // to spare before a slow run would report 3.
  state_->started_at -= 2500ms;
  auto status = build_status(*state_);
  EXPECT_EQ(status.uptime, 2u) << "the fraction is dropped";
}

TEST_F(ApiRouterTest, ShutdownWithoutANotificationStillAnswers) {
  logging::CaptureLines capture;
  auto answer = call("POST", "/api/v1/shutdown");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"message":"shutdown initiated"})");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_TRUE(
      capture.contains(logging::Level::kInfo, kSystemLogTarget, "shutdown requested via API"));
}

TEST_F(ApiRouterTest, ShutdownNotifiesWhateverTheBody) {
  struct Case {
    std::string body;
    HeaderList headers;
  };
  const Case cases[] = {
      {"", {}},
      {"{}", {{"Content-Type", "application/json"}}},
      {"not json at all", {{"Content-Type", "text/plain"}}},
  };
  for (const auto& c : cases) {
    // A reused notification would still be set from the case before, and the check below would
    // pass even if this request had notified nothing.
    state_->shutdown_notify = std::make_shared<ShutdownNotify>();
    auto answer = call("POST", "/api/v1/shutdown", c.body, c.headers);
    EXPECT_EQ(answer.status, 200) << c.body;
    EXPECT_EQ(answer.body, R"({"message":"shutdown initiated"})") << c.body;
    EXPECT_TRUE(state_->shutdown_notify->notified()) << c.body;
  }
}

TEST_F(ApiRouterTest, UnroutedPathsAndMethods) {
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // An unknown path gives 404, a known path with an unregistered method 405. HEAD on /status gives
  // 200 although the table registers just GET for it, while OPTIONS gets no such treatment.
  const Case cases[] = {
      {"GET", "/status", 404},  // only under the prefix
      {"GET", "/api/v1", 404},
      {"GET", "/api/v1/", 404},
      {"GET", "/api/v1/no-such-route", 404},
      // A fixed segment wins over the rest-of-path capture of the file routes.
      {"GET", "/api/v1/files/r/open", 405},
      {"DELETE", "/api/v1/files/r/rename", 405},
      {"GET", "/api/v1/shutdown", 405},
      {"POST", "/api/v1/status", 405},
      {"OPTIONS", "/api/v1/status", 405},
      {"HEAD", "/api/v1/status", 200},
  };
  for (const auto& c : cases) {
    state_->shutdown_notify = std::make_shared<ShutdownNotify>();
    EXPECT_EQ(call(c.method, c.path).status, c.status) << c.method << " " << c.path;
    // Matters most for GET /shutdown: a refused method must not stop the client.
    EXPECT_FALSE(state_->shutdown_notify->notified()) << c.method << " " << c.path;
  }
}

TEST_F(ApiRouterTest, EventStreamIsRouted) {
  auto answer = call("GET", "/api/v1/events");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.stream, nullptr);
  // Counted while the answer is still in scope, so the subscription has not been ended by its
  // destruction.
  EXPECT_EQ(state_->event_tx.receiver_count(), 1u) << "the request subscribed";
}

}  // namespace
}  // namespace zelkon::api
