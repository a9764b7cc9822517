// What the end-to-end sync tests share: writing and editing files, a configuration of one
// relationship, waiting until both sides of a relationship hold what a test wants, and the
// client's event stream read on a thread of its own.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_process.h"
#include "config/config_store.h"
#include "model/config.h"

namespace zelkon::e2e {

// A sync pass of a few files must land well within this, even in a sanitized build.
inline constexpr auto kSyncDeadline = std::chrono::seconds(60);

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Rewrites a file and moves its modification time on, so that a same-second edit is seen as
// a later save would be.
inline void edit_file(const fs::path& path, std::string_view content) {
  const auto before =
      fs::exists(path) ? fs::last_write_time(path) : fs::file_time_type::clock::now();
  write_file(path, content);
  fs::last_write_time(path, before + std::chrono::seconds(5));
}

// One connection with an API key and one relationship between `local` and the remote
// directory "/docs/" of it.
struct OneRelationship {
  std::string connection_id;
  std::string relationship_id;
  std::string name = "docs";
  std::string url;
  std::string api_key;
  fs::path local;
  model::SyncDirection direction = model::SyncDirection::kBidirectional;
  model::DeletePropagation deletes = {true, true};
  std::uint64_t interval_seconds = 1;
};

// Writes the configuration file of `wanted` at `file`.
inline void write_config(const fs::path& file, const OneRelationship& wanted) {
  model::ClientConfig config;
  model::RemoteConnection connection;
  connection.id = wanted.connection_id;
  connection.name = "stand-in";
  connection.url = wanted.url;
  connection.auth_type = model::AuthType::kApiKey;
  connection.api_key = wanted.api_key;
  config.connections.push_back(connection);
  model::SyncRelationship relationship;
  relationship.id = wanted.relationship_id;
  relationship.name = wanted.name;
  relationship.remote_connection_id = connection.id;
  relationship.remote_path = "/docs/";
  relationship.local_path = wanted.local.string();
  relationship.direction = wanted.direction;
  relationship.delete_propagation = wanted.deletes;
  config.relationships.push_back(relationship);
  config.settings.sync_interval_seconds = wanted.interval_seconds;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << config::config_to_yaml(config);
}

// Every regular file of a tree by relative path, with its content.
using FileTree = std::map<std::string, std::string>;

inline FileTree file_tree(const fs::path& root) {
  FileTree out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      out[it->path().lexically_relative(root).string()] = read_file(it->path());
    }
  }
  // Entries can vanish under a running sync (the server's temporary files) while the tree is
  // read: one that is gone is left out, and a walk that fails marks the reading so that it
  // never equals a wanted tree and the caller's poll reads again.
  if (ec) out["(tree changed while read)"] = ec.message();
  return out;
}

inline std::string describe_tree(const FileTree& tree) {
  std::string out;
  for (const auto& [path, content] : tree) out += fmt::format("  {} = \"{}\"\n", path, content);
  return out;
}

// Waits until `read(local)` equals `want_local` and `read(remote)` equals `want_remote`;
// on failure both sides and the client's log are printed with `describe`.
template <class Reading, class Read, class Describe>
::testing::AssertionResult sides_become(Read read, Describe describe, const fs::path& local,
                                        const fs::path& remote, const Reading& want_local,
                                        const Reading& want_remote, const ClientProcess& client,
                                        std::chrono::milliseconds deadline = kSyncDeadline) {
  Reading local_now, remote_now;
  const bool agreed = wait_until(
      [&] {
        local_now = read(local);
        remote_now = read(remote);
        return local_now == want_local && remote_now == want_remote;
      },
      deadline);
  if (agreed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "wanted local:\n"
                                       << describe(want_local) << "wanted remote:\n"
                                       << describe(want_remote) << "local:\n"
                                       << describe(local_now) << "remote:\n"
                                       << describe(remote_now) << "client log:\n"
                                       << client.log();
}

// The client's event stream, read on a thread of its own until the client closes it.
class EventStream {
 public:
  explicit EventStream(int port) : http_("127.0.0.1", port) {
    http_.set_read_timeout(std::chrono::minutes(5));
    reader_ = std::thread([this] {
      http_.Get("/api/v1/events", [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        return true;
      });
    });
  }
  ~EventStream() {
    http_.stop();
    reader_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

  // The data of every complete "sync_activity" event so far.
  std::vector<nlohmann::json> activities() const {
    std::vector<nlohmann::json> out;
    for (const auto& data : activity_data())
      out.push_back(nlohmann::json::parse(data, nullptr, false));
    return out;
  }

  // Waits until some "sync_activity" event's data holds every one of `parts`.
  bool wait_for_activity(const std::vector<std::string>& parts) const {
    return wait_until(
        [&] {
          return std::ranges::any_of(activity_data(), [&](const std::string& data) {
            return std::ranges::all_of(
                parts, [&](const auto& part) { return data.find(part) != std::string::npos; });
          });
        },
        kSyncDeadline);
  }

 private:
  std::vector<std::string> activity_data() const {
    const std::string all = text();
    const std::string marker = "event: sync_activity\ndata: ";
    std::vector<std::string> out;
    for (auto at = all.find(marker); at != std::string::npos; at = all.find(marker, at + 1)) {
      const auto end = all.find('\n', at + marker.size());
      if (end == std::string::npos) break;
      out.push_back(all.substr(at + marker.size(), end - at - marker.size()));
    }
    return out;
  }

  httplib::Client http_;
  mutable std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

}  // namespace zelkon::e2e
