// The pull pass tests' fixture: a stand-in remote server on a real tree, a local folder and a
// state store in a temporary folder, and the b3sum oracle.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_remote.h"
#include "logging/log.h"
#include "remote/loopback_server_test_util.h"
#include "state/sync_records.h"
#include "sync/local_write.h"
#include "sync/pull_pass.h"
#include "sync/push_pass.h"
#include "sync/sync_test_util.h"

namespace zelkon::sync::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The digest of a file as the b3sum command computes it.
inline std::string b3sum(const fs::path& path) {
  std::string command = "b3sum --no-names '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "b3sum did not run";
  char line[128] = {};
  if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return "b3sum gave nothing";
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Every temporary download file anywhere under the folder.
inline std::vector<fs::path> leftover_temp_files(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (is_download_temp_name(entry.path().filename().string())) found.push_back(entry.path());
  return found;
}

// A local root of about 3,800 bytes below `base`: an entry two folders below it lies beyond
// PATH_MAX (4,096) locally, while its remote path stays short. Removed with all of `base` at
// the end, by `rm -rf`, since no single call can name what lies that deep.
struct RootNearPathMax {
  explicit RootNearPathMax(const fs::path& under) : base(under) {
    path = base;
    for (int level = 0; level < 15; ++level)
      path /= fmt::format("{:03}", level) + std::string(247, 'r');
    fs::create_directories(path);
  }
  ~RootNearPathMax() { std::system(fmt::format("rm -rf '{}'", base.string()).c_str()); }
  RootNearPathMax(const RootNearPathMax&) = delete;
  RootNearPathMax& operator=(const RootNearPathMax&) = delete;
  fs::path base, path;
};

class PullPassFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_root = folder.path() / "remote";
    local_root = folder.path() / "local";
    fs::create_directories(remote_root / "docs");
    fs::create_directories(local_root);
    auto started = fake_remote::FakeRemote::start({.root = remote_root, .api_key = "key"});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    auto opened = state::StateStore::open((folder.path() / "state.zelkon").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store.emplace(std::move(*opened));
    http = *remote::HttpClient::create({.timeout = remote::kSharedClientTimeout});

    connection.id = "conn-1";
    connection.name = "stand-in";
    connection.url = server->base_url();
    connection.api_key = "key";
    relationship.id = "rel-1";
    relationship.name = "Docs";
    relationship.remote_connection_id = connection.id;
    relationship.remote_path = "/docs/";
    relationship.local_path = local_root.string();
    relationship.delete_propagation.remote_to_local = true;
  }
  void TearDown() override {
    if (server) server->stop();
    logging::set_filter("info");  // some tests look at DEBUG lines
  }

  std::expected<PullStats, ApiError> pull() {
    return pull_pass(*store, connection, relationship, http, jwt_cache, cancel, options);
  }
  // A pull that must succeed; its stats.
  PullStats pull_ok() {
    auto stats = pull();
    EXPECT_TRUE(stats.has_value()) << stats.error().text();
    return stats.value_or(PullStats{});
  }

  std::expected<PushStats, ApiError> push() {
    return push_pass(*store, connection, relationship, http, jwt_cache, cancel);
  }
  // A push that must succeed; its stats.
  PushStats push_ok() {
    auto stats = push();
    EXPECT_TRUE(stats.has_value()) << stats.error().text();
    return stats.value_or(PushStats{});
  }
  // Names of the entries of `dir` that are marked as conflict copies.
  std::vector<std::string> conflict_copies(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().find(" (local conflict ") != std::string::npos)
        found.push_back(entry.path().filename().string());
    return found;
  }
  // Moves a local file's time away from its record's, as an edit does.
  void age(const fs::path& path) {
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
  }

  void write_remote(const std::string& relative, std::string_view bytes) {
    fs::create_directories((remote_root / relative).parent_path());
    write_file(remote_root / relative, bytes);
  }
  std::optional<model::FileSyncMeta> record(std::string_view remote_path) {
    auto found = state::get_file_sync_meta(*store, relationship.id, remote_path);
    return found ? *found : std::nullopt;
  }
  std::optional<std::string> checkpoint_hash() {
    auto found = state::get_sync_checkpoint(*store, relationship.id);
    if (!found || !*found) return std::nullopt;
    return (*found)->remote_root_hash;
  }

  zelkon::testing::NoProxyEnv no_proxy;
  TempFolder folder{"zelkon-s2-pull"};
  fs::path remote_root, local_root;
  std::unique_ptr<fake_remote::FakeRemote> server;
  std::optional<state::StateStore> store;
  std::shared_ptr<remote::HttpClient> http;
  remote::JwtCache jwt_cache;
  remote::CancelToken cancel;
  PullOptions options{std::chrono::milliseconds(5'000), std::chrono::milliseconds(5'000)};
  model::RemoteConnection connection;
  model::SyncRelationship relationship;
};

}  // namespace zelkon::sync::testing
