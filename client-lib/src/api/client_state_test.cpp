// Tests of the shared state: its notifications, the update status holder and building it.
#include "api/client_state.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logging/log.h"

namespace zelkon::api {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the two notifications and the update record directly, then builds whole states with
// ClientState::create on files in a scratch directory. Waits of zero milliseconds serve as polls,
// which lets most notification tests run on one thread without sleeping. The state tests cover a
// successful build, relative paths, and start-ups that fail on a broken preferences or config
// file, checking what is left on disk afterwards.
TEST(ShutdownNotifyTest, RequestBeforeAnyWaitIsNotLost) {
  ShutdownNotify notify;
  notify.notify();
  // A wait set up after the request still completes: a shutdown asked for while the client
  // was starting must end it once it waits.
  EXPECT_TRUE(notify.wait_for(0ms));
  // This untimed wait would hang the test if the latch could be used up by the wait before it.
  notify.wait();
  EXPECT_TRUE(notify.notified());
}

TEST(ShutdownNotifyTest, WakesAWaiterBlockedBeforeTheRequest) {
  ShutdownNotify notify;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    notify.wait();
    woke = true;
  });
  // Does two jobs: it shows that nothing is notified yet, and it gives the other thread 20 ms to
  // reach its wait. Should that thread be slower, the test still passes, since a late wait
  // completes too.
  EXPECT_FALSE(notify.wait_for(20ms));
  notify.notify();
  // Joining first makes sure the waiter has stored woke before it is read.
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(ShutdownNotifyTest, EveryCallbackRunsOnceWhetherRegisteredBeforeOrAfter) {
  ShutdownNotify notify;
  int before = 0;
  int after = 0;
  notify.on_notify([&] { ++before; });
  // Registering alone must not run the callback while nothing has been notified.
  EXPECT_EQ(before, 0);
  notify.notify();
  notify.notify();  // a second request does nothing more
  notify.on_notify([&] { ++after; });
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
}

TEST(PermitNotifyTest, KeepsOnePermitForSeveralNotifications) {
  PermitNotify notify;
  EXPECT_FALSE(notify.wait_for(0ms));
  notify.notify_one();
  notify.notify_one();
  // This wait succeeds at once and takes the single permit, which is why the next one times out.
  EXPECT_TRUE(notify.wait_for(0ms));
  EXPECT_FALSE(notify.wait_for(10ms)) << "two notifications before the wait are seen as one";
}

TEST(UpdateStateTest, StartsWithTheDefaultRecordAndIsReplacedWhole) {
  UpdateState update;
  EXPECT_EQ(update.read(), model::UpdateStatus{});
  model::UpdateStatus status;
  status.available = true;
  status.current_version = "0.1.0";
  status.platform = "linux-x86_64";
  status.latest_version = "0.2.0";
  update.replace(status);
  EXPECT_EQ(update.read(), status);
  // A record with empty texts keeps the stored version and platform, and nothing else.
  update.replace(model::UpdateStatus{.error = "network: down"});
  // The stored record had available set and latest_version "0.2.0"; both are back at their
  // defaults here, so just the two named fields survive a replacement.
  EXPECT_EQ(update.read(),
            (model::UpdateStatus{
                .current_version = "0.1.0", .platform = "linux-x86_64", .error = "network: down"}));
}

TEST(ContainingDirectoryTest, Table) {
  struct Case {
    fs::path file;
    fs::path directory;
  };
  const Case cases[] = {
      {"/home/u/.config/zelkon-client/config.yaml", "/home/u/.config/zelkon-client"},
      {"config.yaml", ""},  // a bare name: the current directory
      {"/", "."},           // the root has no parent
      {"", "."},
      {"rel/state.zelkon", "rel"},
  };
  for (const auto& c : cases) {
    // Comparing paths rather than strings still tells "" from ".", the distinction the table is
    // mainly about.
    EXPECT_EQ(containing_directory(c.file), c.directory) << c.file;
  }
}

class ClientStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("client_state_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier run with the same process id may have left, so that tests
    // about missing files start from none.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Neither the config nor the data directory exists after SetUp, so a successful create has to
  // make them itself.
  ServerSettings settings() const {
    return {.bind = "127.0.0.1",
            .port = 0,
            .config_file = dir_ / "config" / "config.yaml",
            .db_file = dir_ / "data" / "state.zelkon"};
  }

  fs::path dir_;
};

TEST_F(ClientStateTest, BuildsEveryMemberAndLogsTheIdentity) {
  // Capturing must begin before create, which logs the identity while it builds.
  logging::CaptureLines capture;
  auto state = ClientState::create(settings());
  ASSERT_TRUE(state) << state.error().text();
  const ClientState& s = **state;

  EXPECT_TRUE(fs::exists(dir_ / "config" / "config.yaml")) << "a missing config is created";
  EXPECT_TRUE(fs::exists(dir_ / "data" / "state.zelkon"));
  EXPECT_EQ(s.config_path, dir_ / "config");
  EXPECT_EQ(s.db_path, dir_ / "data");
  EXPECT_EQ(s.config_file, dir_ / "config" / "config.yaml");
  EXPECT_EQ(s.db_file, dir_ / "data" / "state.zelkon");
  // create leaves this one member null for the executable to set, so code run before that must not
  // dereference it.
  EXPECT_EQ(s.shutdown_notify, nullptr);
  EXPECT_FALSE(s.autostart_enabled->load());
  // A fresh state holds no permit, so an autostart thread would not wake until a setting changes.
  EXPECT_FALSE(s.autostart_notify->wait_for(0ms));
  EXPECT_EQ(s.update->read(),
            (model::UpdateStatus{.current_version = "0.1.0", .platform = "linux-x86_64"}));
  EXPECT_TRUE(s.health->records().empty());
  ASSERT_NE(s.sync_runner, nullptr);
  ASSERT_NE(s.http_client, nullptr);
  // The bus keeps no receiver of its own, so nothing piles up before a subscriber comes.
  EXPECT_EQ(s.event_tx.receiver_count(), 0u);

  auto identity = s.state_store.client_identity();
  ASSERT_TRUE(identity);
  // The identity is read back from the store and compared with the logged one, which shows that
  // the line names what was stored.
  EXPECT_TRUE(capture.contains(logging::Level::kInfo, kServerLogTarget,
                               "client identity: " + identity->id + " (" + identity->name + ")"));
}

TEST_F(ClientStateTest, RelativePathsAreNamedAbsolutelyForTheStatus) {
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is switched just around the call to
  // create.
  fs::current_path(dir_);
  auto state = ClientState::create({.bind = "127.0.0.1",
                                    .port = 0,
                                    .config_file = "config.yaml",
                                    .db_file = "sub/../state.zelkon"});
  // Restored before the first ASSERT: a failing ASSERT returns from the test and would leave later
  // tests in a directory that TearDown deletes.
  fs::current_path(previous);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ((*state)->config_path, fs::path()) << "a bare name stands for the current directory";
  EXPECT_EQ((*state)->config_file, dir_ / "config.yaml");
  // "sub" is never created as a directory by the test; the status path drops "sub/.." by its text.
  EXPECT_EQ((*state)->db_file, dir_ / "state.zelkon");
}

TEST_F(ClientStateTest, CorruptPreferencesEndTheStartAfterTheConfigWasLoaded) {
  fs::create_directories(dir_ / "config");
  // The list opened by the bracket is never closed, so the file is not valid YAML.
  std::ofstream(dir_ / "config" / "preferences.yaml") << "file_browser: [unclosed\n";
  auto state = ClientState::create(settings());
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().text().find("failed to parse preferences"), std::string::npos)
      << state.error().text();
  // The config is loaded before the preferences, so the default config.yaml has already been
  // written when the start fails.
  EXPECT_TRUE(fs::exists(dir_ / "config" / "config.yaml"));
}

TEST_F(ClientStateTest, UnparsableConfigIsAnErrorAndLeftAlone) {
  fs::create_directories(dir_ / "config");
  const std::string broken = "connections: {not: [a list\n";
  std::ofstream(dir_ / "config" / "config.yaml") << broken;
  auto state = ClientState::create(settings());
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().text().find("failed to parse config"), std::string::npos)
      << state.error().text();
  std::ifstream in(dir_ / "config" / "config.yaml");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The user's text must survive byte for byte; writing defaults over a file that fails to parse
  // would destroy settings that a small edit could rescue.
  EXPECT_EQ(kept, broken);
}

TEST_F(ClientStateTest, AutostartChangesFoldIntoOnePermitCarryingTheLastValue) {
  auto state = ClientState::create(settings());
  ASSERT_TRUE(state) << state.error().text();
  notify_autostart_change(**state, true);
  notify_autostart_change(**state, false);
  EXPECT_TRUE((*state)->autostart_notify->wait_for(0ms));
  // Both calls store before they notify, so the one permit leads to the last value, false, and the
  // earlier true is never seen.
  EXPECT_FALSE((*state)->autostart_enabled->load());
  EXPECT_FALSE((*state)->autostart_notify->wait_for(0ms)) << "two changes wake the thread once";
}

}  // namespace
}  // namespace zelkon::api
