// Shares and share links of the stand-in server, in the shapes the web interface reads: a share
// is one row per user or group and path, with its permission string in `allow`; a link is one
// key with its URL and expiry. Not thread-safe; the server serialises calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkon::fake_remote {

class ShareBook {
 public:
  // POST /files/share: {"paths" (or "path"), "users", "groups", "permissions"} gives one row per
  // path and user (its group is the user's own "user:{id}" group) and per path and group.
  // Errors are the reason for a 400.
  std::expected<nlohmann::json, std::string> add_share(const nlohmann::json& body);
  // DELETE /files/shares: the rows that match every one of the body's `id`, `path`, `group` and
  // `path_pattern` it holds; returns how many went.
  std::size_t remove_shares(const nlohmann::json& body);
  // {"shares": [...]}: the rows of one path.
  nlohmann::json shares_for(const std::string& path) const;
  // The paths shared with a user, directly or through a group, each once with the permissions
  // of its first share: [{"path", "permissions"}].
  nlohmann::json shared_with(const std::string& user_id) const;
  // The permissions a user holds on a folder that is, or lies below, a path shared with them;
  // nullopt when no share covers it.
  std::optional<std::string> folder_rights(const std::string& user_id,
                                           const std::string& folder) const;

  // POST /files/share-link: a key, the URL under the body's `base_url` and the expiry that
  // `expires_in_days` (a number, or null for none) gives. A body that is not an object makes
  // a link to nothing.
  nlohmann::json add_link(nlohmann::json body);
  // {"links": [...]}: the links that name the path.
  nlohmann::json links_for(const std::string& path) const;
  bool remove_link(const std::string& key_id);

  // {"items": [{"name"}]}, the users' own groups among them.
  static nlohmann::json groups();

 private:
  std::uint64_t next_id_ = 1;
  std::vector<nlohmann::json> shares_;
  std::vector<nlohmann::json> links_;
};

}  // namespace zelkon::fake_remote
