// Tests of loading, saving and updating config.yaml.
#include "config/config_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/unprivileged_child_test_util.h"
#include "logging/log.h"
#include "model/yaml.h"

namespace zelkon::config {
namespace {

namespace fs = std::filesystem;
using model::ClientConfig;

// Runs the store against real files in a temporary directory that is made anew for each test. A
// test puts config.yaml in some state, loads it, and then compares the held configuration, the
// bytes on disk and often the file mode. Where a load or save is meant to fail, the test also
// checks that what was on disk is still there. The text below is the exact output for the
// defaults, so adding, renaming or reordering a member of the configuration means changing it too.
constexpr std::string_view kDefaultFile =
    "connections: []\n"
    "relationships: []\n"
    "settings:\n"
    "  sync_interval_seconds: 60\n"
    "  auto_start_sync: true\n"
    "  auto_start_system: false\n"
    "  client_name: null\n";

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("config-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run never reaches TearDown, and a later process may get the same id, so leftovers
    // are cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Set outright to 0755 because create_directories obeys the umask. Under umask 077 the other
    // user in PermissionFailuresAsAnotherUser could not even enter the directory, and would fail
    // for the wrong reason.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The inner braces close the stream, so the bytes are on file before the caller loads it. The
  // chmod gives exactly `mode`, whatever the umask or the mode of a file being overwritten.
  fs::path write(const std::string& name, std::string_view text, mode_t mode = 0644) {
    const fs::path p = dir_ / name;
    { std::ofstream(p, std::ios::binary) << text; }
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string read(const fs::path& p) { return read_whole_file(p).value(); }

  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file type bits of st_mode, so that a regular file compares equal to plain 0600.
  return st.st_mode & 07777;
}

model::RemoteConnection connection(std::string id, std::string api_key) {
  model::RemoteConnection c;
  c.id = std::move(id);
  c.name = "server";
  c.url = "http://localhost:7000";
  c.api_key = std::move(api_key);
  return c;
}

TEST_F(ConfigStoreTest, MissingFileIsCreatedFromDefaultsByteForByte) {
  // Neither "a" nor "b" exists yet, so load has to create a chain of two directories.
  const fs::path path = dir_ / "a" / "b" / "config.yaml";
  auto store = ConfigStore::load(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ(read(path), kDefaultFile);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ((*store)->read_config(), model::default_config());
  EXPECT_EQ((*store)->path(), path);
  // Ties the serialiser to the same bytes that load put on disk.
  EXPECT_EQ(config_to_yaml(model::default_config()), kDefaultFile);
}

TEST_F(ConfigStoreTest, ExistingFilesLoadWithoutBeingRewritten) {
  // Expected values list connections, relationships, settings. A member that is missing or null
  // takes its default, so a file holding only an interval of 5 gives {5, true, false, nullopt}. An
  // empty client_name stays an empty string, distinct from null, and the unknown member `future`
  // is passed over.
  struct Case {
    std::string_view text;
    ClientConfig expected;
  } cases[] = {
      {"---\n", {}},
      {"settings:\n", {}},
      {"connections:\nrelationships:\n", {}},
      {"settings:\n  client_name: me\n", {{}, {}, {60, true, false, "me"}}},
      {"settings:\n  sync_interval_seconds: 5\n", {{}, {}, {5, true, false, std::nullopt}}},
      {"future: [1, 2]\nsettings:\n  client_name: ''\n", {{}, {}, {60, true, false, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path path = write("config.yaml", c.text);
    auto store = ConfigStore::load(path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    EXPECT_EQ((*store)->read_config(), c.expected);
    EXPECT_EQ(read(path), c.text);
    // A save would have left mode 0600, so 0644 shows that loading wrote nothing.
    EXPECT_EQ(mode_of(path), 0644u);
  }
}

TEST_F(ConfigStoreTest, UnreadableOrInvalidFilesFailAndAreLeftUntouched) {
  // Text without any document is an error, unlike the bare "---" of the test above, which loads as
  // the defaults. The byte 0xff is not valid UTF-8 and is reported as a read failure, before any
  // parsing.
  struct Case {
    std::string_view text;
    std::string_view message;  // after "configuration error: failed to ... at <path>: "
  } cases[] = {
      {"", "failed to parse config at {}: EOF while parsing a value"},
      {"# only a comment\n\n", "failed to parse config at {}: EOF while parsing a value"},
      {"settings:\n  auto_start_sync: yes\n", "failed to parse config at {}: "},
      {"settings: {}\nsettings: {}\n", "failed to parse config at {}: "},
      {"settings:\n  client_name: \xff\n", "failed to read config at {}: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path path = write("config.yaml", c.text);
    auto store = ConfigStore::load(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), ApiError::Kind::kConfiguration);
    // The format string comes from the table at run time, so fmt needs runtime() to accept it.
    // Only the start of the message is compared, which leaves the parser's own wording free.
    const std::string expected = fmt::format(fmt::runtime(c.message), path.string());
    EXPECT_TRUE(store.error().message().starts_with(expected)) << store.error().text();
    EXPECT_EQ(read(path), c.text);
  }
}

// A file written by hand is held to the API's rule: local folders of two relationships never
// nest. The later one is refused, naming both, and the file is left as it is.
TEST_F(ConfigStoreTest, NestedRelationshipsWrittenByHandAreRefusedNamingBoth) {
  struct Case {
    std::string name;
    std::string first, second;  // local paths below dir_
    std::string how;            // empty when the file loads
  };
  // `how` is told from the side of the second relationship, the one refused: with "sync/inner"
  // first and "sync" second it "contains". "sync-2" begins with the same characters as "sync" but
  // is another path component, so it does not nest.
  const std::vector<Case> cases{
      {"inside", "sync", "sync/inner", "lies inside"},
      {"containing", "sync/inner", "sync", "contains"},
      {"the same by another spelling", "sync", "sync/inner/..", "is"},
      {"beside", "sync", "sync-2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config;
    config.connections.push_back(connection("c1", "k"));
    for (const auto& [id, name, local] :
         {std::tuple{"r-first", "First", c.first}, std::tuple{"r-second", "Second", c.second}}) {
      model::SyncRelationship r;
      r.id = id;
      r.name = name;
      r.remote_connection_id = "c1";
      r.remote_path = std::string("/") + name + "/";
      r.local_path = (dir_ / local).string();
      config.relationships.push_back(r);
    }
    fs::create_directories(dir_ / "sync" / "inner");
    // The serialiser does not apply the nesting rule, so a forbidden configuration can be written
    // out and first meets the rule in load.
    const std::string text = config_to_yaml(config);
    const fs::path path = write("config.yaml", text);
    auto store = ConfigStore::load(path);
    if (c.how.empty()) {
      EXPECT_TRUE(store.has_value()) << store.error().text();
      continue;
    }
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), ApiError::Kind::kConfiguration);
    const std::string message = store.error().message();
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_NE(message.find("sync relationship 'Second' (r-second) is refused"), std::string::npos)
        << message;
    // The message quotes the first path as written in the file, not its resolved form.
    EXPECT_NE(message.find(c.how + " the local path " + (dir_ / c.first).string() +
                           " of sync relationship 'First' (r-first)"),
              std::string::npos)
        << message;
    EXPECT_EQ(read(path), text);
  }
}

TEST_F(ConfigStoreTest, PathThatCannotBeInspectedIsNotReplacedByDefaults) {
  // A symbolic-link loop fails stat with ELOOP, for root too: the file is there, but unusable.
  const fs::path path = dir_ / "config.yaml";
  // The target is relative to the link's own directory, so the link points at itself.
  fs::create_symlink("config.yaml", path);
  auto store = ConfigStore::load(path);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(
      store.error().message(),
      fmt::format("failed to read config at {}: Too many levels of symbolic links", path.string()));
  // is_symlink looks at the link without following it; defaults renamed over the path would have
  // left a regular file.
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(ConfigStoreTest, DirectoryThatCannotBeCreatedFails) {
  // A regular file stands where a directory is needed, which stops root as well.
  write("file", "x");
  const fs::path path = dir_ / "file" / "sub" / "config.yaml";
  auto store = ConfigStore::load(path);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message().starts_with(
      fmt::format("failed to create config directory {}: ", (dir_ / "file" / "sub").string())))
      << store.error().text();
}

TEST_F(ConfigStoreTest, UpdateSavesWholeFileWithMode0600AndDropsUnknownMembers) {
  const fs::path path =
      write("config.yaml", "future: 1\nsettings:\n  client_name: me\n  future_too: x\n", 0644);
  auto store = ConfigStore::load(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  const auto generation = (*store)->generation();
  // Only the changed flag and the members known to ClientConfig reach the new file. `future` and
  // `future_too` were not kept at load, so the save drops them.
  auto updated = (*store)->update([](ClientConfig& c) { c.settings.auto_start_system = true; });
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_GT((*store)->generation(), generation) << "answers built from the old copy go stale";
  EXPECT_EQ(read(path),
            "connections: []\nrelationships: []\nsettings:\n  sync_interval_seconds: 60\n"
            "  auto_start_sync: true\n  auto_start_system: true\n  client_name: me\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);  // no temporary left over
}

TEST_F(ConfigStoreTest, DateTimesAreSavedInUtc) {
  // 12:00:00.5 at +02:00 is 10:00:00.5 in UTC, which is saved with three decimals as
  // 10:00:00.500Z.
  const fs::path path = write("config.yaml",
                              "connections:\n"
                              "- id: c1\n  name: n\n  url: u\n  auth_type: none\n"
                              "  created_at: 2024-05-01T12:00:00.5+02:00\n"
                              "  updated_at: 2024-05-01T10:00:00Z\n");
  auto store = ConfigStore::load(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  // A change that does nothing still saves, which is enough to have the file rewritten in the
  // store's own format.
  ASSERT_TRUE((*store)->update([](ClientConfig&) {}).has_value());
  const std::string text = read(path);
  EXPECT_NE(text.find("2024-05-01T10:00:00.500Z"), std::string::npos) << text;
  EXPECT_EQ(model::from_yaml<ClientConfig>(text).value(), (*store)->read_config());
  EXPECT_NE(text.find("api_key: null\n"), std::string::npos) << text;
}

TEST_F(ConfigStoreTest, FailedSaveLeavesMemoryAndFileAsTheyWere) {
  const fs::path path = dir_ / "config.yaml";
  auto store = ConfigStore::load(path);
  ASSERT_TRUE(store.has_value());
  // A directory in place of the file makes the rename fail, for root too.
  fs::remove(path);
  fs::create_directory(path);
  const auto generation = (*store)->generation();
  // The change is made to a copy, so after the failed save the held interval must still be the
  // default 60, not 99.
  auto updated = (*store)->update([](ClientConfig& c) { c.settings.sync_interval_seconds = 99; });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ((*store)->generation(), generation);
  // The disk failed, not the request: a server-side error, never a 400.
  EXPECT_EQ(updated.error().kind(), ApiError::Kind::kIo);
  EXPECT_EQ(updated.error().http_status(), 500);
  EXPECT_TRUE(updated.error().message().starts_with(
      fmt::format("failed to write config to {}: ", path.string())))
      << updated.error().text();
  EXPECT_EQ((*store)->read_config().settings.sync_interval_seconds, 60u);
  EXPECT_TRUE(fs::is_directory(path));
  // The one entry is the directory standing at the path; the failed save must leave no temporary
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

TEST_F(ConfigStoreTest, PermissionFailuresAsAnotherUser) {
  // Root-owned directory (0755) and files: user 65534 may read but not create files.
  const fs::path readable = write("readable.yaml", "settings:\n  client_name: root\n", 0644);
  const fs::path secret = write("secret.yaml", "settings:\n  client_name: root\n", 0600);
  const fs::path missing = dir_ / "missing.yaml";
  // The body reports by its return value: an empty string when all went as expected, otherwise
  // what went wrong. The parent then checks the files itself.
  auto outcome = testing_support::run_unprivileged([&]() -> std::string {
    auto denied = ConfigStore::load(secret);
    if (denied ||
        denied.error().message() !=
            fmt::format("failed to read config at {}: Permission denied", secret.string()))
      return "secret: " + (denied ? std::string("loaded") : denied.error().text());
    // The directory can be searched, so the file is found to be absent and load goes on to write
    // the defaults; the refusal therefore comes from the write, not the read.
    auto not_created = ConfigStore::load(missing);
    if (not_created || !not_created.error().message().starts_with(fmt::format(
                           "failed to write config to {}: Permission denied", missing.string())))
      return "missing: " + (not_created ? std::string("loaded") : not_created.error().text());
    // Loading needs read access alone, because a file that was read is not written back. The
    // update then fails, as the save has to create a file in a directory this user cannot write
    // to.
    auto store = ConfigStore::load(readable);
    if (!store) return "readable: " + store.error().text();
    auto updated = (*store)->update([](ClientConfig& c) { c.settings.client_name = "changed"; });
    if (updated) return "update succeeded";
    if ((*store)->read_config().settings.client_name != "root") return "memory changed";
    return {};
  });
  if (!outcome) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  EXPECT_EQ(*outcome, "");
  EXPECT_EQ(read(readable), "settings:\n  client_name: root\n");
  EXPECT_EQ(read(secret), "settings:\n  client_name: root\n");
  EXPECT_FALSE(fs::exists(missing));
  // Just the two files written above: neither missing.yaml nor a temporary was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2);
}

TEST_F(ConfigStoreTest, ConcurrentUpdatesAreSerialisedAndMatchTheFile) {
  const fs::path path = dir_ / "config.yaml";
  auto loaded = ConfigStore::load(path);
  ASSERT_TRUE(loaded.has_value());
  auto store = *loaded;
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids such as "c2-4" differ between threads and rounds, so every addition is a connection
        // of its own.
        auto id = "c" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(
            store->update([&](ClientConfig& c) { c.connections.push_back(connection(id, "k")); })
                .has_value());
        const auto seen = store->read_config().connections.size();
        // Other threads may have added more, so only a lower bound holds: after its third update
        // (i = 2) a thread must see at least its own 3.
        EXPECT_GE(seen, static_cast<std::size_t>(i + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto held = store->read_config();
  // All 4 * 5 = 20 additions must survive. If update copied the configuration before taking the
  // write lock, two threads could start from the same list and one addition would be lost.
  EXPECT_EQ(held.connections.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(model::from_yaml<ClientConfig>(read(path)).value(), held);
}

TEST_F(ConfigStoreTest, ApiKeysAreNeverLogged) {
  // Starts capturing before the first load, so creation, update and reload are all covered.
  logging::CaptureLines capture;
  const fs::path path = dir_ / "config.yaml";
  auto store = ConfigStore::load(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)
                  ->update([](ClientConfig& c) {
                    c.connections.push_back(connection("c1", "very-secret-key"));
                  })
                  .has_value());
  // Shows that the key really reached the file; otherwise its absence from the log would prove
  // nothing.
  EXPECT_NE(read(path).find("api_key: very-secret-key\n"), std::string::npos);
  ASSERT_TRUE(ConfigStore::load(path).has_value());
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("very-secret-key"), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace zelkon::config
