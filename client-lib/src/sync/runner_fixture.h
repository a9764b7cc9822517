// A fixture for the registry and loop tests: stores, a stand-in remote, and scripted passes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "events/event_bus.h"
#include "fake_remote.h"
#include "logging/log.h"
#include "sync/activity.h"
#include "sync/replication_pass.h"
#include "sync/sync_runner.h"
#include "sync/sync_test_util.h"

namespace zelkon::sync::testing {

// Passes that record what they were given and answer as scripted. Safe across threads.
class ScriptedPasses {
 public:
  struct Call {
    std::string kind;  // "pull" or "push"
    std::string relationship_name;
    std::string remote_path;
    std::string connection_url;
  };

  std::shared_ptr<const SyncPasses> passes() {
    return std::make_shared<const SyncPasses>(SyncPasses{
        .pull = [this](const PassContext& c) -> std::expected<PullStats, ApiError> {
          if (auto failure = enter("pull", c)) return std::unexpected(*failure);
          PullStats stats;
          stats.files_pulled = quiet() ? 0 : 1;
          return stats;
        },
        .push = [this](const PassContext& c) -> std::expected<PushStats, ApiError> {
          if (auto failure = enter("push", c)) return std::unexpected(*failure);
          if (throwing()) throw std::runtime_error("directory_iterator: Permission denied");
          PushStats stats;
          stats.files_pushed = quiet() ? 0 : 1;
          return stats;
        },
    });
  }

  // The next pushes throw, as a library call inside a pass might.
  void throw_on_push(bool value) {
    std::lock_guard lock(mutex_);
    throw_on_push_ = value;
  }
  // The next passes find nothing to move, as the periodic pass of an idle folder does.
  void quiet(bool value) {
    std::lock_guard lock(mutex_);
    quiet_ = value;
  }
  bool quiet() const {
    std::lock_guard lock(mutex_);
    return quiet_;
  }
  void fail_pulls(std::optional<ApiError> error) {
    std::lock_guard lock(mutex_);
    pull_error_ = std::move(error);
  }
  // While held, every pass waits until it is released or its cancel token is set (then it
  // fails as a cancelled pass would); with `ignore_cancel`, only the release ends the wait, as
  // for a pass that is slow to notice.
  void hold(bool held, bool ignore_cancel = false) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
      ignore_cancel_ = ignore_cancel;
    }
    cv_.notify_all();
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int count(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& call : calls_) n += call.kind == kind;
    return n;
  }
  bool throwing() const {
    std::lock_guard lock(mutex_);
    return throw_on_push_;
  }
  int most_inside_at_once() const {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::optional<ApiError> enter(std::string_view kind, const PassContext& c) {
    std::unique_lock lock(mutex_);
    most_inside_ = std::max(most_inside_, ++inside_);
    calls_.push_back(
        {std::string(kind), c.relationship.name, c.relationship.remote_path, c.connection.url});
    while (held_ && (ignore_cancel_ || !c.cancel.cancelled()))
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    std::optional<ApiError> failure;
    if (c.cancel.cancelled())
      failure = ApiError::server("cancelled");
    else if (kind == "pull")
      failure = pull_error_;
    --inside_;
    return failure;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::optional<ApiError> pull_error_;
  bool held_ = false;
  bool ignore_cancel_ = false;
  bool throw_on_push_ = false;
  bool quiet_ = false;
  int inside_ = 0;  // passes running now
  int most_inside_ = 0;
};

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fake_remote::FakeRemote::start({.root = folder_.path() / "remote"});
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    auto opened = state::StateStore::open((folder_.path() / "state.zelkon").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_.emplace(std::move(*opened));
    auto config = config::ConfigStore::load(folder_.path() / "config.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().text();
    config_ = std::move(*config);
    auto http = remote::HttpClient::create({.timeout = remote::kSharedClientTimeout});
    ASSERT_TRUE(http.has_value());
    http_ = std::move(*http);
    local_ = folder_.path() / "local";
    std::filesystem::create_directories(local_);
    configure([&](model::ClientConfig& c) {
      c.settings.sync_interval_seconds = 100'000;  // 100 s with the unit below: no periodic pass
      c.connections = {connection("c1", "home")};
      c.relationships = {relationship("r1", "Docs")};
    });
  }

  void TearDown() override { runner_.reset(); }

  model::RemoteConnection connection(std::string id, std::string name) const {
    model::RemoteConnection c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.url = server_->base_url();
    c.auth_type = model::AuthType::kNone;
    return c;
  }
  model::SyncRelationship relationship(
      std::string id, std::string name,
      model::SyncDirection direction = model::SyncDirection::kBidirectional) const {
    model::SyncRelationship r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.remote_connection_id = "c1";
    r.remote_path = "/docs/";
    r.local_path = local_.string();
    r.direction = direction;
    return r;
  }
  void configure(const std::function<void(model::ClientConfig&)>& change) {
    auto updated = config_->update(change);
    ASSERT_TRUE(updated.has_value()) << updated.error().text();
  }

  // The registry, with scripted passes unless `real_passes`.
  SyncRunner& runner(bool real_passes = false) {
    if (!runner_) {
      SyncLoopOptions options;
      options.interval_unit = std::chrono::milliseconds(1);
      options.debounce_quiet = std::chrono::milliseconds(30);
      options.debounce_longest_wait = std::chrono::milliseconds(150);
      options.reconnect_first_delay = std::chrono::milliseconds(20);
      options.reconnect_longest_delay = std::chrono::milliseconds(100);
      if (!real_passes) options.passes = scripted_.passes();
      options.inbox = loop_inbox_;
      runner_.emplace(*store_, config_, http_, sender_, jwt_, options);
    }
    return *runner_;
  }

  std::vector<model::SyncEvent> activity(std::string_view id = "r1") const {
    auto listed = list_sync_activity(*store_, id, 1000);
    return listed ? *listed : std::vector<model::SyncEvent>{};
  }
  int activity_count(std::string_view type, std::string_view id = "r1") const {
    int n = 0;
    for (const auto& record : activity(id)) n += record.event_type == type;
    return n;
  }
  std::vector<std::string> runner_lines(logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines())
      if (line.level == level && line.target == kRunnerLogTarget) out.push_back(line.message);
    return out;
  }
  bool logged(logging::Level level, std::string_view text) const {
    return log_.contains(level, kRunnerLogTarget, text);
  }

  TempFolder folder_{"runner"};
  std::filesystem::path local_;
  std::unique_ptr<fake_remote::FakeRemote> server_;
  std::optional<state::StateStore> store_;
  std::shared_ptr<config::ConfigStore> config_;
  std::shared_ptr<const remote::HttpClient> http_;
  std::pair<events::EventSender, events::EventReceiver> bus_ = events::event_bus();
  events::EventSender& sender_ = bus_.first;
  events::EventReceiver& receiver_ = bus_.second;
  remote::JwtCache jwt_;
  ScriptedPasses scripted_;
  // Handed to the loops when set before the registry is made (see SyncLoopOptions::inbox).
  std::shared_ptr<TriggerInbox> loop_inbox_;
  logging::CaptureLines log_;
  // Declared last: destroyed first, so its loops end before what they use.
  std::optional<SyncRunner> runner_;
};

}  // namespace zelkon::sync::testing
