// Tests of the single-instance lock and the takeover, with the holder played by this process
// (a second open file description of the lock file) and the running instance by a stand-in.
#include "app/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/loopback_server_test_util.h"

extern char** environ;

namespace zelkon::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Splits the progress output so that tests can match the whole sequence with ElementsAre, where an
// extra or missing line fails. getline drops each newline, so "a\nb\n" gives two elements and no
// empty third.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// These texts must equal the lines acquire_instance_lock writes byte for byte, the dash included;
// a change of wording there needs the same change here.
constexpr std::string_view kAlreadyRunning =
    "zelkon-client is already running — requesting shutdown for takeover...";
constexpr std::string_view kTakeoverComplete = "takeover complete — starting new instance.";
constexpr std::string_view kGiveUp =
    "error: could not acquire lock. Kill the old instance manually.";

// The line of a start that found nothing answering at `port`.
std::string no_answer(int port, const fs::path& db) {
  // The lock path goes through lock_file_path and string(), as in the code under test, so both
  // sides spell it alike.
  return fmt::format(
      "no zelkon-client answers at 127.0.0.1:{} — stopping the process that holds "
      "{}...",
      port, lock_file_path(db).string());
}

TEST(LockFilePathTest, Table) {
  struct Case {
    fs::path db;
    fs::path lock;
  };
  // A bare name has an empty parent path, and joining the lock name to it adds no "./". The root
  // has no relative part, so lock_file_path falls back to ".", which gives "./zelkon-client.lock".
  const Case cases[] = {
      {"/home/u/.local/share/zelkon-client/state.zelkon",
       "/home/u/.local/share/zelkon-client/zelkon-client.lock"},
      {"state.zelkon", "zelkon-client.lock"},  // a bare name: the current directory
      {"data/state.zelkon", "data/zelkon-client.lock"},
      {"/", "./zelkon-client.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_file_path(c.db), c.lock) << c.db;
}

TEST(ParseFuserPidsTest, Table) {
  struct Case {
    std::string_view output;
    pid_t self;
    std::vector<pid_t> pids;
  };
  // A token counts only when from_chars consumes all of it: "12x", "1e3" and "3.5" stop early, and
  // "+7" fails because from_chars takes no plus sign. 2147483647 is the largest value kept;
  // 2147483648 parses but exceeds INT_MAX, and the twenty nines overflow long long.
  const Case cases[] = {
      {"  4242  777\n", 777, {4242}},  // never this process
      {"12\t34\n56", 1, {12, 34, 56}},
      {"", 1, {}},
      {"0 -5 +7 12x x12 1e3 3.5", 1, {}},
      {"2147483647 2147483648 99999999999999999999", 1, {2147483647}},
      {"/tmp/zelkon-client.lock: 88m", 1, {}},  // fuser's decorations are not numbers
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_fuser_pids(c.output, c.self), c.pids) << c.output;
  }
}

// Gives each test its own folder, a holder of the lock and a server that can answer for it. A test
// calls hold_lock first, then serve_status if the instance should answer, and then
// acquire_instance_lock, which finds the lock taken and goes into the takeover.
class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side from sharing a lock
    // file, which would make them block one another.
    dir_ = fs::temp_directory_path() /
           ("instance_lock_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = dir_ / "state.zelkon";
    options_.request_timeout = 2000ms;
    // Each wait costs a failing takeover this much time. With a retry every 10 ms, 150 ms leaves
    // room for about fifteen tries.
    options_.wait = 150ms;
    options_.retry_interval = 10ms;
  }
  void TearDown() override {
    release_holder();
    fs::remove_all(dir_);
  }

  // Holds the lock as another instance would: an open file description of its own.
  void hold_lock() {
    // Close-on-exec matters here: the bystander and the fuser program are spawned while the lock
    // is held, and a child with a copy of this descriptor would keep the lock after release_holder
    // closes it.
    holder_ = ::open(lock_file_path(db_).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(holder_, 0);
    ASSERT_EQ(::flock(holder_, LOCK_EX | LOCK_NB), 0);
  }
  void release_holder() {
    // Closing the only descriptor of the open file description drops its flock. The -1 set
    // afterwards makes a second call harmless, as when TearDown follows the shutdown route.
    if (holder_ >= 0) ::close(holder_);
    holder_ = -1;
  }

  // A stand-in for the running instance: its status names `served`, and its shutdown route
  // releases the lock as an instance that ends does.
  void serve_status(const std::string& served) {
    // `served` is captured by value because the handler runs after this function has returned. Of
    // the answer, served_database reads only `data_dir`.
    server_.http().Get("/api/v1/status", [served](const httplib::Request&, httplib::Response& res) {
      res.set_content(nlohmann::json{{"status", "running"}, {"data_dir", served}}.dump(),
                      "application/json");
    });
    server_.http().Post(
        "/api/v1/shutdown", [this](const httplib::Request&, httplib::Response& res) {
          // The lock is released before the answer is filled in, so it is already free when the
          // POST returns and the first try of the wait succeeds.
          release_holder();
          res.set_content(R"({"message":"shutdown initiated"})", "application/json");
        });
    server_.start();
  }

  fs::path dir_;
  fs::path db_;
  TakeoverOptions options_;
  // Atomic because the server's handler or a test's helper thread closes the holder while the test
  // thread is inside acquire_instance_lock.
  std::atomic<int> holder_{-1};
  // Declared last and so destroyed first, while the `holder_` that its shutdown handler uses still
  // exists.
  testing::LoopbackServer server_;
};

TEST_F(InstanceLockTest, StaleLockFileIsTakenSilentlyAndEmptied) {
  std::ofstream(lock_file_path(db_)) << "left over";
  std::ostringstream err;
  // Port 9 is never contacted: the first try gets the lock, and the function returns before it
  // builds an address or writes a line.
  auto lock = acquire_instance_lock(db_, "127.0.0.1", 9, err, options_);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(err.str(), "");
  // The nine bytes of "left over" are gone because the lock file is opened with O_TRUNC.
  EXPECT_EQ(fs::file_size(lock_file_path(db_)), 0u);
  // No child process may inherit the lock.
  EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);
  // And it is really held: another open file description cannot take it.
  int other = ::open(lock_file_path(db_).c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(InstanceLockTest, MissingDirectoriesAreCreated) {
  const fs::path deep = dir_ / "a" / "b" / "state.zelkon";
  std::ostringstream err;
  auto lock = acquire_instance_lock(deep, "127.0.0.1", 9, err, options_);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "zelkon-client.lock"));
}

TEST_F(InstanceLockTest, UncreatableLockFileNamesThePathAndTheCause) {
  // A file where the directory should be fails for root too; so does a directory where the
  // lock file should be.
  std::ofstream(dir_ / "blocker") << "x";
  fs::create_directories(dir_ / "taken" / "zelkon-client.lock");
  struct Case {
    fs::path db;
    std::string message;
  };
  // The two cases fail at different steps. Under `blocker`, create_directories fails before any
  // open; under `taken`, the folder already exists, and opening a directory for writing fails.
  const Case cases[] = {
      {dir_ / "blocker" / "sub" / "state.zelkon", "failed to create the data folder " +
                                                      (dir_ / "blocker" / "sub").string() +
                                                      ": Not a directory"},
      {dir_ / "taken" / "state.zelkon", "failed to create lock file " +
                                            (dir_ / "taken" / "zelkon-client.lock").string() +
                                            ": Is a directory"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto lock = acquire_instance_lock(c.db, "127.0.0.1", 9, err, options_);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockFailure::Kind::kOpen);
    EXPECT_EQ(lock.error().message, c.message);
    // Both failures return before the first lock attempt, so the cause is carried by the
    // LockFailure alone and no progress line appears.
    EXPECT_EQ(err.str(), "");
  }
}

TEST_F(InstanceLockTest, InstanceOfTheSameDatabaseIsAskedToStopAndTakenOver) {
  hold_lock();
  serve_status(db_.string());
  std::ostringstream err;
  auto lock = acquire_instance_lock(db_, "127.0.0.1", server_.port(), err, options_);
  ASSERT_TRUE(lock) << err.str();
  EXPECT_THAT(lines_of(err.str()), ElementsAre(kAlreadyRunning, kTakeoverComplete));
  auto requests = server_.requests();
  // Exactly two requests, in this order: the shutdown may be sent only after the status has named
  // the same database.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/status");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/api/v1/shutdown");
  EXPECT_EQ(requests[1].content_type, "application/json");
  EXPECT_EQ(requests[1].body, "{}");
}

TEST_F(InstanceLockTest, SameDatabaseNamedThroughAnotherSpellingCounts) {
  hold_lock();
  // Neither `sub` nor the database exists, so same_file_path must fold "sub/.." without help from
  // the file system and arrive at the path in `db_`.
  serve_status((dir_ / "sub" / ".." / "state.zelkon").string());
  std::ostringstream err;
  auto lock = acquire_instance_lock(db_, "127.0.0.1", server_.port(), err, options_);
  ASSERT_TRUE(lock) << err.str();
  EXPECT_EQ(server_.count("/api/v1/shutdown"), 1u);
}

TEST_F(InstanceLockTest, InstanceOfAnotherDatabaseIsLeftRunning) {
  hold_lock();
  // A sibling in the same folder maps to the same lock file, which is how instances of two
  // databases can collide at all.
  const std::string other = (dir_ / "other.zelkon").string();
  serve_status(other);
  std::ostringstream err;
  auto lock = acquire_instance_lock(db_, "127.0.0.1", server_.port(), err, options_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockFailure::Kind::kOtherDatabase);
  auto lines = lines_of(err.str());
  // Two lines mean the function returned right after the refusal, before it ran fuser or waited
  // for the lock.
  ASSERT_EQ(lines.size(), 2u) << err.str();
  EXPECT_EQ(lines[0], kAlreadyRunning);
  EXPECT_NE(lines[1].find(other), std::string::npos) << lines[1];
  EXPECT_EQ(server_.count("/api/v1/shutdown"), 0u) << "nothing was asked to stop";
  // Locking again through the descriptor that holds the lock succeeds. Had the shutdown route run,
  // `holder_` would be -1 and the call would fail.
  EXPECT_EQ(::flock(holder_, LOCK_EX | LOCK_NB), 0) << "the holder still has its lock";
}

TEST_F(InstanceLockTest, AnswerThatIsNoStatusIsTreatedAsUnresponsive) {
  hold_lock();
  // A status outside 200 to 299 makes served_database return nothing, so the shutdown request is
  // skipped just as when the connection fails.
  server_.http().Get("/api/v1/status",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server_.start();
  // The holder ends on its own during the first wait.
  std::thread ender([this] {
    std::this_thread::sleep_for(30ms);
    release_holder();
  });
  std::ostringstream err;
  // Raised from 150 ms so that the release, due after 30 ms, falls well inside the wait on a slow
  // machine too.
  options_.wait = 2000ms;
  auto lock = acquire_instance_lock(db_, "127.0.0.1", server_.port(), err, options_);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  ender.join();
  ASSERT_TRUE(lock) << err.str();
  EXPECT_THAT(lines_of(err.str()),
              ElementsAre(kAlreadyRunning, no_answer(server_.port(), db_), kTakeoverComplete));
  EXPECT_EQ(server_.count("/api/v1/shutdown"), 0u) << "an unknown answerer is not told to stop";
}

TEST_F(InstanceLockTest, HolderThatNeverEndsMakesTheStartGiveUp) {
  hold_lock();
  std::ostringstream err;
  // fuser lists this process (it holds the file twice); it is neither signalled nor a
  // zelkon-client, so it survives to see the failure.
  const int port = testing::closed_port();
  auto lock = acquire_instance_lock(db_, "127.0.0.1", port, err, options_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockFailure::Kind::kGaveUp);
  // No line about an instance that did not stop: that one belongs to the path where the shutdown
  // request was answered. Here the only wait is the one after the signalling step.
  EXPECT_THAT(lines_of(err.str()), ElementsAre(kAlreadyRunning, no_answer(port, db_), kGiveUp));
  // file_size throws when the file is missing, so this also shows that a failed takeover leaves
  // the lock file in place.
  EXPECT_EQ(fs::file_size(lock_file_path(db_)), 0u);
}

TEST_F(InstanceLockTest, MissingFuserStillRunsTheSecondWait) {
  hold_lock();
  // With no program to run there are no process ids, so no other database is reported and no
  // signal is sent. Control still reaches the last wait and ends with the give-up line.
  options_.fuser_program = (dir_ / "no-such-fuser").string();
  std::ostringstream err;
  const int port = testing::closed_port();
  auto lock = acquire_instance_lock(db_, "127.0.0.1", port, err, options_);
  ASSERT_FALSE(lock);
  EXPECT_THAT(lines_of(err.str()), ElementsAre(kAlreadyRunning, no_answer(port, db_), kGiveUp));
}

TEST_F(InstanceLockTest, ForcedPathSignalsNoProcessThatIsNotAnInstanceOfThisDatabase) {
  hold_lock();
  // A bystander that a careless forced path would kill.
  pid_t bystander = -1;
  char sleep_program[] = "sleep";
  char sleep_seconds[] = "30";
  char* argv[] = {sleep_program, sleep_seconds, nullptr};
  // The sleep outlasts the takeover by far, yet ends by itself if the test stops before it reaches
  // the kill below.
  ASSERT_EQ(::posix_spawnp(&bystander, "sleep", nullptr, nullptr, argv, environ), 0);
  // The stand-in fuser lists the bystander and this process, and marks its second run (the
  // first asks whether the holder serves another database), so that the holder ends only
  // once the forced path has begun.
  const fs::path first = dir_ / "fuser-asked";
  const fs::path marker = dir_ / "fuser-ran";
  const fs::path fuser = dir_ / "fuser";
  // The script prints both ids on one line. parse_fuser_pids drops this process, and the bystander
  // is then passed over because its process name is "sleep", not "zelkon-client". The first run
  // leaves `fuser-asked`; the second finds it and leaves `fuser-ran`.
  std::ofstream(fuser) << "#!/bin/sh\necho \" " << bystander << " " << ::getpid() << "\"\nif [ -e '"
                       << first.string() << "' ]; then touch '" << marker.string()
                       << "'; else touch '" << first.string() << "'; fi\n";
  fs::permissions(fuser, fs::perms::owner_all);
  options_.fuser_program = fuser.string();
  std::thread ender([&] {
    // EXPECT rather than ASSERT, so the holder is released even if the marker never appears.
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(marker); }));
    release_holder();
  });
  // Nothing answers, so the forced path begins at once.
  std::ostringstream err;
  const int port = testing::closed_port();
  auto lock = acquire_instance_lock(db_, "127.0.0.1", port, err, options_);
  // The thread refers to `marker` and other locals of this test, so it must end before they go out
  // of scope.
  ender.join();
  EXPECT_TRUE(lock) << err.str();
  EXPECT_THAT(lines_of(err.str()),
              ElementsAre(kAlreadyRunning, no_answer(port, db_), kTakeoverComplete));
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not ended. Had SIGTERM ended it, waitpid would
  // return its id.
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the bystander was not signalled";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &status, 0);
}

TEST(ServesDatabaseTest, OnlyZelkonClientProcessesWithTheDatabaseOpen) {
  const fs::path db = fs::temp_directory_path() / ("serves_db_" + std::to_string(::getpid()));
  std::ofstream(db) << "x";
  // The descriptor stays open during the first check, so the process name alone must make
  // serves_database answer false.
  int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // This test process has the file open, but it is not a zelkon-client.
  EXPECT_FALSE(serves_database(::getpid(), db));
  // 0x7ffffff0 is 2147483632, far above the largest process id Linux hands out, so there is no
  // /proc entry to read a name from.
  EXPECT_FALSE(serves_database(0x7ffffff0, db)) << "a process that does not exist";
  ::close(fd);
  fs::remove(db);
}

TEST(SameFilePathTest, Table) {
  const fs::path base = fs::temp_directory_path() / ("same_path_" + std::to_string(::getpid()));
  fs::create_directories(base / "real");
  fs::create_symlink(base / "real", base / "link");
  struct Case {
    fs::path a;
    fs::path b;
    bool same;
  };
  // Only `real` and `link` exist; the files, `x` and `elsewhere` do not. Links are resolved in the
  // part that exists and the rest is compared as text, so `link/state.zelkon` becomes
  // `real/state.zelkon`, and `x/..` disappears.
  const Case cases[] = {
      {base / "real" / "state.zelkon", base / "real" / "state.zelkon", true},
      {base / "real" / "x" / ".." / "state.zelkon", base / "real" / "state.zelkon", true},
      {base / "link" / "state.zelkon", base / "real" / "state.zelkon", true},
      {base / "real" / "state.zelkon", base / "real" / "other.zelkon", false},
      {base / "real" / "state.zelkon", base / "elsewhere" / "state.zelkon", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_file_path(c.a, c.b), c.same) << c.a << " " << c.b;
  fs::remove_all(base);
}

}  // namespace
}  // namespace zelkon::app
