// The fixture of the end-to-end tests of what must delete no file on either side: the stand-in
// in this process, the executable with one relationship, and the checks those tests share.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files_routes_fixture.h"
#include "sync_e2e_support.h"

namespace zelkon::e2e {

// A sync pass of a few files lands well within this, even in a sanitized build.
inline constexpr auto kSafetyDeadline = std::chrono::seconds(60);

class SyncSafetyTest : public FilesRoutesFixture {
 protected:
  // The relationship enabled, deletions carried both ways, and no periodic pass within a test:
  // every pass comes from a start, a restart, the watcher, the event stream or the test.
  model::ClientConfig sync_config() const {
    auto config = base_config();
    config.relationships[0].enabled = true;
    config.relationships[0].delete_propagation = {true, true};
    config.settings.sync_interval_seconds = 3600;
    return config;
  }
  FileTree some_files(int count) const {
    FileTree files;
    for (int i = 0; i < count; ++i) files[fmt::format("f{}.txt", i)] = fmt::format("file {}", i);
    return files;
  }
  ::testing::AssertionResult becomes(const fs::path& folder, const FileTree& wanted) {
    FileTree now;
    if (wait_until([&] { return (now = file_tree(folder)) == wanted; }, kSafetyDeadline))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << folder << " holds:\n"
                                         << describe_tree(now) << "wanted:\n"
                                         << describe_tree(wanted) << "client log:\n"
                                         << client_->log();
  }
  // Writes the files locally, starts the client and waits until the remote holds them.
  void start_synced(const FileTree& files) {
    for (const auto& [name, content] : files) write_local(name, content);
    ASSERT_NO_FATAL_FAILURE(start_client(sync_config()));
    ASSERT_TRUE(becomes(remote_root_ / "docs", files));
  }
  void stop_client() {
    client_->process().signal(SIGTERM);
    EXPECT_TRUE(client_->process().wait_exit(kExitDeadline).has_value());
  }
  std::size_t deletions_heard() const {
    std::size_t count = 0;
    for (const auto& request : remote_->requests()) count += request.method == "DELETE";
    return count;
  }
  std::string sync_path(std::string_view rest = "") const {
    return fmt::format("/api/v1/sync/{}{}", kRelationshipId, rest);
  }
  // A manual pass refused by a guard: a 400 of category "configuration" whose one prefix is
  // followed by what happened and what each way forward does.
  void expect_refused_pass(std::string_view why) {
    const Answer answer = call("POST", sync_path("/trigger"), "{}");
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.json().value("category", ""), "configuration") << answer.body;
    const std::string error = answer.json().value("error", "");
    EXPECT_TRUE(error.starts_with("configuration error: ")) << error;
    EXPECT_NE(error.find(why), std::string::npos) << error;
    EXPECT_NE(error.find("A forced resync deletes nothing"), std::string::npos) << error;
    EXPECT_EQ(error.find("accept"), std::string::npos) << error;
    EXPECT_EQ(error.find("server error"), std::string::npos) << error;
  }
};

}  // namespace zelkon::e2e
