// End-to-end tests of relationships made over the local API syncing real folders, and of
// manual passes (trigger, force-resync) through the real executable.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api_instance.h"
#include "sync_e2e_support.h"

namespace zelkon::e2e {
namespace {

bool file_holds(const fs::path& path, const std::string& text) {
  return fs::exists(path) && read_file(path) == text;
}

class ManualSync : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = sandbox_.root() / "local";
    remote_docs_ = sandbox_.root() / "remote" / "docs";
    fs::create_directories(local_);
    fs::create_directories(remote_docs_);
    api_ = std::make_unique<ApiInstance>(sandbox_);
    ASSERT_TRUE(api_->remote_started());
    ASSERT_TRUE(api_->start());
  }

  std::string create(const std::string& direction = "bidirectional") {
    auto created = api_->post("/api/v1/sync", relationship_body("docs", local_, "docs", direction));
    EXPECT_EQ(created.status, 201) << created.body;
    return created.json().value("id", "");
  }

  Sandbox sandbox_;
  fs::path local_, remote_docs_;
  std::unique_ptr<ApiInstance> api_;
};

TEST_F(ManualSync, RelationshipMadeOverTheApiSyncsAndFollowsItsChanges) {
  write_file(local_ / "up.txt", "from local\n");
  write_file(remote_docs_ / "down.txt", "from remote\n");
  const std::string id = create();
  ASSERT_TRUE(wait_until(
      [&] {
        return file_holds(remote_docs_ / "up.txt", "from local\n") &&
               file_holds(local_ / "down.txt", "from remote\n");
      },
      kSyncDeadline))
      << api_->client().log();

  // A PATCH of the running relationship restarts its loop with the new folder at once (the
  // configured interval is an hour, so only a restart can pick it up).
  const fs::path other = sandbox_.root() / "other";
  write_file(other / "moved.txt", "new folder\n");
  auto patched = api_->patch("/api/v1/sync/" + id, Json{{"local_path", other.string()}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_TRUE(wait_until([&] { return file_holds(remote_docs_ / "moved.txt", "new folder\n"); },
                         kSyncDeadline))
      << api_->client().log();

  // After DELETE the loop is gone: its watcher would have pushed a new file within a second.
  ASSERT_EQ(api_->del("/api/v1/sync/" + id).status, 204);
  write_file(other / "after-delete.txt", "stays local\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(remote_docs_ / "after-delete.txt"));
}

TEST_F(ManualSync, TriggerAnswersEachDirectionAndRecordsOneActivity) {
  write_file(remote_docs_ / "r1.txt", "remote one\n");
  write_file(remote_docs_ / "r2.txt", "remote two!\n");
  write_file(local_ / "l1.txt", "local\n");
  const std::string id = create();
  ASSERT_EQ(api_->post("/api/v1/sync/" + id + "/stop").status, 200);
  EventStream events(api_->port());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stream is subscribed

  auto triggered = api_->post("/api/v1/sync/" + id + "/trigger");
  ASSERT_EQ(triggered.status, 200) << triggered.body;
  const Json answer = triggered.json();
  ASSERT_TRUE(answer["pull"].is_object() && answer["push"].is_object()) << answer.dump();
  const Json pull = answer["pull"], push = answer["push"];
  // The loop's first pass may have moved some files before it was stopped; together they
  // moved everything.
  EXPECT_TRUE(fs::exists(local_ / "r1.txt") && fs::exists(local_ / "r2.txt"));
  EXPECT_TRUE(fs::exists(remote_docs_ / "l1.txt"));
  for (const char* key : {"files_pulled", "files_skipped", "files_failed", "files_deleted",
                          "symlinks_pulled", "total_bytes", "duration_ms", "errors"})
    EXPECT_TRUE(pull.contains(key)) << key;
  for (const char* key : {"files_pushed", "files_skipped", "files_failed", "files_deleted",
                          "total_bytes", "duration_ms", "errors"})
    EXPECT_TRUE(push.contains(key)) << key;
  EXPECT_EQ(triggered.body.find("{\"pull\":{\"duration_ms\":"), 0u) << triggered.body;

  // The stored record and the published event differ in id (and time) only.
  const Json activity = api_->get("/api/v1/sync/" + id + "/activity").json();
  ASSERT_FALSE(activity.empty());
  const Json record = activity[0];
  EXPECT_EQ(record["event_type"], "full_sync");
  EXPECT_EQ(
      record["summary"],
      fmt::format("pull(pulled={}, deleted=0, failed=0), push(pushed={}, deleted=0, failed=0)",
                  pull["files_pulled"].get<int>(), push["files_pushed"].get<int>()));
  EXPECT_EQ(record["files_affected"],
            pull["files_pulled"].get<int>() + push["files_pushed"].get<int>());
  Json event;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& e : events.activities())
          if (e.value("summary", "") == record["summary"]) event = e;
        return event.is_object();
      },
      kSyncDeadline));
  EXPECT_NE(event["id"], record["id"]);
  for (const char* key : {"relationship_id", "relationship_name", "event_type", "summary",
                          "files_affected", "bytes_transferred", "duration_ms", "errors"})
    EXPECT_EQ(event[key], record[key]) << key;

  // One direction only: the other slot is null.
  const struct {
    std::string direction;
    bool pull, push;
  } shapes[] = {{"pull_only", true, false}, {"push_only", false, true}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.direction);
    ASSERT_EQ(api_->patch("/api/v1/sync/" + id, Json{{"direction", shape.direction}}).status, 200);
    const Json one = api_->post("/api/v1/sync/" + id + "/trigger").json();
    EXPECT_EQ(one["pull"].is_object(), shape.pull) << one.dump();
    EXPECT_EQ(one["push"].is_object(), shape.push) << one.dump();
    EXPECT_EQ(one["pull"].is_null(), !shape.pull);
    EXPECT_EQ(one["push"].is_null(), !shape.push);
  }
}

// Passes of one relationship never overlap: two force-resyncs at once run one after the other,
// so the stand-in sees the whole first pass before the second begins.
TEST_F(ManualSync, OverlappingPassesWaitForEachOther) {
  const std::string id = create("pull_only");
  ASSERT_EQ(api_->post("/api/v1/sync/" + id + "/disable").status, 200);
  // A trigger waits for a pass the creation's loop may still run, so none of that loop's
  // requests can land among those below.
  ASSERT_EQ(api_->post("/api/v1/sync/" + id + "/trigger").status, 200);
  for (int i = 0; i < 3; ++i) write_file(remote_docs_ / fmt::format("f{}.txt", i), "content\n");
  api_->remote().set_delay({"GET", "/files/", true}, std::chrono::milliseconds(100));
  api_->remote().clear_requests();

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      if (api_->post("/api/v1/sync/" + id + "/force-resync").status == 200) ++ok;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok.load(), 2);
  std::string order;
  for (const auto& r : api_->remote().requests()) {
    if (r.path == "/sync/diff") order += "D";
    if (r.method == "GET" && r.path.starts_with("/files/")) order += "g";
  }
  // The second pass finds the files already here and downloads nothing.
  EXPECT_EQ(order, "DgggD");
}

// A manual pass runs beside the server's workers: with eight triggers waiting on a slow
// remote, the status route still answers before any of them has finished.
TEST_F(ManualSync, TriggersDoNotHoldTheServersWorkers) {
  write_file(remote_docs_ / "f.txt", "content\n");
  const std::string id = create("pull_only");
  ASSERT_EQ(api_->post("/api/v1/sync/" + id + "/stop").status, 200);
  api_->remote().set_delay({"POST", "/sync/diff"}, std::chrono::seconds(4));
  api_->remote().clear_requests();

  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      api_->post("/api/v1/sync/" + id + "/trigger");
      ++finished;
    });
  }
  ASSERT_TRUE(api_->remote().wait_for_requests(
      1, std::chrono::seconds(30),
      [](const fake_remote::RecordedRequest& r) { return r.path == "/sync/diff"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto status = api_->get("/api/v1/status");
  const int finished_when_answered = finished.load();
  api_->remote().set_delay({"POST", "/sync/diff"}, std::chrono::milliseconds(0));
  for (auto& c : callers) c.join();
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(finished_when_answered, 0);
  EXPECT_EQ(finished.load(), 8);
}

// After force-resync forgot every record, a local file that differs from the remote one is
// kept beside it as a conflict copy, and both versions end on both sides.
TEST_F(ManualSync, ForceResyncKeepsLocalChangesAsConflictCopies) {
  write_file(remote_docs_ / "a.txt", "remote version\n");
  const std::string id = create();
  ASSERT_TRUE(
      wait_until([&] { return file_holds(local_ / "a.txt", "remote version\n"); }, kSyncDeadline));
  ASSERT_EQ(api_->post("/api/v1/sync/pause-all").status, 200);
  write_file(local_ / "a.txt", "edited here, not yet pushed\n");

  auto forced = api_->post("/api/v1/sync/" + id + "/force-resync");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_TRUE(file_holds(local_ / "a.txt", "remote version\n"));
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(local_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("a (local conflict ")) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(local_ / copies[0]), "edited here, not yet pushed\n");
  EXPECT_TRUE(file_holds(remote_docs_ / copies[0], "edited here, not yet pushed\n"));
}

}  // namespace
}  // namespace zelkon::e2e
