// Tests of the shutdown trigger (a signal or the request, whichever comes first, never lost)
// and of the headless wait.
#include "app/shutdown.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "sync/sync_runner.h"

namespace zelkon::app {
namespace {
using namespace std::chrono_literals;

// Drives a ShutdownTrigger through its two inputs, a notified request and a delivered signal
// number, and checks which cause it keeps, who is told and what is logged. Signals are passed in
// by direct calls, so no real signal reaches the test process. Log lines are captured and counted
// by exact target and text. Where a blocking wait is itself under test, it runs on a second thread
// that is joined before its result is judged.
std::size_t count_lines(const logging::CaptureLines& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) {
    // The comparisons bind before && and the assignment comes last, so a matching line adds 1 and
    // another adds 0.
    n += line.target == kAppLogTarget && line.message == text;
  }
  return n;
}

TEST(ShutdownTriggerTest, RequestMadeBeforeTheTriggerExistsIsNotLost) {
  auto request = std::make_shared<api::ShutdownNotify>();
  request->notify();  // e.g. POST /shutdown while the client was still starting
  // The notification is already past when create() registers its callback, so this passes only if
  // on_notify() also calls back for an earlier notify().
  auto trigger = ShutdownTrigger::create(request);
  EXPECT_EQ(trigger->cause(), ShutdownCause::kRequest);
  EXPECT_EQ(trigger->wait(), ShutdownCause::kRequest);
}

TEST(ShutdownTriggerTest, RequestWakesAWaitBlockedBeforeIt) {
  auto request = std::make_shared<api::ShutdownNotify>();
  auto trigger = ShutdownTrigger::create(request);
  // -1 matches neither enumerator (kSignal is 0, kRequest is 1), so it means that wait() has not
  // returned yet.
  std::atomic<int> cause{-1};
  std::thread waiter([&] { cause = static_cast<int>(trigger->wait()); });
  // Gives the waiter time to block. If it is scheduled late the check below still holds, since no
  // cause exists before notify().
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cause, -1);
  request->notify();
  waiter.join();
  EXPECT_EQ(cause, static_cast<int>(ShutdownCause::kRequest));
}

TEST(ShutdownTriggerTest, ASignalLogsItsLineOnceHoweverManyWaitForIt) {
  struct Case {
    int signal_number;
    std::string_view line;
  };
  const Case cases[] = {
      {SIGTERM, "received SIGTERM, shutting down..."},
      {SIGINT, "received CTRL+C, shutting down..."},
  };
  for (const auto& c : cases) {
    logging::CaptureLines capture;
    // Each case needs its own trigger: one that has fired keeps its first cause and would ignore
    // the second signal.
    auto trigger = ShutdownTrigger::create(std::make_shared<api::ShutdownNotify>());
    std::vector<ShutdownCause> seen;
    trigger->on_shutdown([&](ShutdownCause cause) { seen.push_back(cause); });  // the server's
    trigger->on_shutdown([&](ShutdownCause cause) { seen.push_back(cause); });  // the window's
    trigger->signal_received(c.signal_number);
    EXPECT_EQ(trigger->wait(), ShutdownCause::kSignal);                         // the headless wait
    trigger->on_shutdown([&](ShutdownCause cause) { seen.push_back(cause); });  // a late one
    // Two entries come from fire() during signal_received(), the third from on_shutdown() finding
    // the cause known. All three run on this thread, so the vector needs no lock.
    EXPECT_EQ(seen, std::vector<ShutdownCause>(3, ShutdownCause::kSignal));
    EXPECT_EQ(count_lines(capture, c.line), 1u) << "one line for the one signal";
  }
}

TEST(ShutdownTriggerTest, FirstCauseDecidesAndLaterOnesChangeNothing) {
  logging::CaptureLines capture;
  auto request = std::make_shared<api::ShutdownNotify>();
  auto trigger = ShutdownTrigger::create(request);
  trigger->signal_received(SIGTERM);
  request->notify();
  // fire() returns before it overwrites the stored signal number or logs, hence no CTRL+C line in
  // the counts below.
  trigger->signal_received(SIGINT);
  EXPECT_EQ(trigger->wait(), ShutdownCause::kSignal);
  EXPECT_EQ(count_lines(capture, "received SIGTERM, shutting down..."), 1u);
  EXPECT_EQ(count_lines(capture, "received CTRL+C, shutting down..."), 0u);
}

TEST(ShutdownTriggerTest, CallbackAfterTheCauseRunsAtOnce) {
  auto request = std::make_shared<api::ShutdownNotify>();
  auto trigger = ShutdownTrigger::create(request);
  request->notify();
  int calls = 0;
  trigger->on_shutdown([&](ShutdownCause cause) {
    EXPECT_EQ(cause, ShutdownCause::kRequest);
    ++calls;
  });
  // No wait is needed before this check, because on_shutdown() runs the callback before it
  // returns.
  EXPECT_EQ(calls, 1);
}

TEST(ShutdownTriggerTest, RequestAfterTheTriggerIsGoneIsHarmless) {
  auto request = std::make_shared<api::ShutdownNotify>();
  { auto trigger = ShutdownTrigger::create(request); }
  // The request still holds the callback that create() registered, but its weak pointer no longer
  // locks, so nothing is fired.
  request->notify();
  EXPECT_TRUE(request->notified());
}

TEST(RunHeadlessTest, StopsEveryLoopAfterTheRequest) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("run_headless_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto state = api::ClientState::create({.bind = "127.0.0.1",
                                         .port = 0,
                                         .config_file = dir / "config.yaml",
                                         .db_file = dir / "state.zelkon"});
  ASSERT_TRUE(state) << state.error().text();
  auto request = std::make_shared<api::ShutdownNotify>();
  auto trigger = ShutdownTrigger::create(request);
  logging::CaptureLines capture;
  std::atomic<bool> returned{false};
  std::thread headless([&] {
    run_headless(*(*state)->sync_runner, *trigger);
    // Set only after run_headless() has returned, so a false value means it is still waiting or
    // has not begun.
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned) << "the wait holds until a cause arrives";
  request->notify();
  // After the join the stop line has been logged, and the thread no longer uses the state, trigger
  // or flag it captured by reference.
  headless.join();
  EXPECT_EQ(count_lines(capture, "stopping all sync runners..."), 1u);
  // Drops this test's hold on the state before the directory with its configured paths is deleted.
  state->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelkon::app
