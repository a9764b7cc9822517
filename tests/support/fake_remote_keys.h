// The stand-in server's users and API keys: who a credential belongs to, the keys each user
// holds, and the key changes an admin makes. Thread-safe: its own lock guards everything.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkon::fake_remote {

inline constexpr std::string_view kRootUserId = "00000000-0000-0000-0000-000000000000";

// `bytes` random bytes as lower-case hex, for ids, secrets and tokens.
std::string random_hex(std::size_t bytes);

struct RemoteUser {
  std::string id;
  std::string username;
};

// The server's users: the root user and a few others, one of whose names holds markup so that
// pages showing it are seen to keep it as text.
const std::vector<RemoteUser>& remote_users();
std::optional<std::string> username_of(std::string_view user_id);

class KeyBook {
 public:
  // The key the server was started with (--api-key); it belongs to the root user.
  void add_server_key(const std::string& secret);

  // The id of a key that may be used now (neither revoked nor expired) with this secret.
  std::optional<std::string> usable_key(std::string_view secret) const;
  bool usable(const std::string& key_id) const;
  std::optional<std::string> owner_of(const std::string& key_id) const;

  // {"items": [...]}: the keys of one user, or of everyone; the secrets never appear.
  nlohmann::json list(const std::optional<std::string>& owner) const;

  // A new key for `owner`, or for the body's `user_id` when the caller is the root user.
  // `expires_in_days` may be negative, which makes a key that has already expired. The
  // answer carries the secret, once. Errors are the reason for a 400.
  std::expected<nlohmann::json, std::string> create(const std::string& caller,
                                                    const nlohmann::json& body);
  bool set_label(const std::string& key_id, std::string label);
  bool revoke(const std::string& key_id);

 private:
  struct Key {
    std::string key_id;
    std::string secret;
    std::string label;
    std::string user_id;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> expires_at;  // milliseconds since the epoch
    bool is_revoked = false;
  };
  const Key* find(std::string_view key_id) const;
  bool key_usable(const Key& key) const;
  static nlohmann::json key_json(const Key& key);

  mutable std::mutex mu_;
  std::vector<Key> keys_;
  std::uint64_t next_id_ = 1;
};

}  // namespace zelkon::fake_remote
