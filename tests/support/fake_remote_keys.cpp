// Users and API keys of the stand-in server.
#include "fake_remote_keys.h"

#include <random>

#include <fmt/format.h>

#include "fake_remote_records.h"

namespace zelkon::fake_remote {

namespace {

// Keeps the users in a fixed table and the API keys in memory, in the order they were added. A
// credential is matched by its secret once, through usable_key, and the id that gives serves for
// later questions such as usable and owner_of. Public methods of KeyBook lock mu_ themselves,
// while the private helpers rely on the caller's lock because the mutex is not recursive. Revoked
// and expired keys stay in the book, so list still shows them although they no longer count as
// usable.
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

}  // namespace

std::string random_hex(std::size_t bytes) {
  // Each thread has its own generator, so callers need no lock. A byte becomes two digits, so
  // random_hex(4) gives 8 characters.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rng() & 0xff);
  return out;
}

const std::vector<RemoteUser>& remote_users() {
  static const std::vector<RemoteUser> users = {
      {std::string(kRootUserId), "root"},
      {"user-1", "alice"},
      {"user-2", "bob"},
      {"user-3", R"(carol <img src=x onerror="window.__ran=1">)"},
  };
  return users;
}

std::optional<std::string> username_of(std::string_view user_id) {
  for (const auto& user : remote_users()) {
    if (user.id == user_id) return user.username;
  }
  return std::nullopt;
}

void KeyBook::add_server_key(const std::string& secret) {
  std::lock_guard lock(mu_);
  // Without an expiry time key_usable lets this key work until it is revoked.
  keys_.push_back(Key{"key-server", secret, "Server key", std::string(kRootUserId), now_ms(),
                      std::nullopt, false});
}

// The pointer leads into keys_, where a push_back may move the elements, so it may be used only
// while mu_ is held.
const KeyBook::Key* KeyBook::find(std::string_view key_id) const {
  for (const auto& key : keys_) {
    if (key.key_id == key_id) return &key;
  }
  return nullptr;
}

bool KeyBook::key_usable(const Key& key) const {
  // The comparison is strict: a key whose expiry equals the current millisecond is already
  // expired.
  return !key.is_revoked && (!key.expires_at || *key.expires_at > now_ms());
}

std::optional<std::string> KeyBook::usable_key(std::string_view secret) const {
  std::lock_guard lock(mu_);
  for (const auto& key : keys_) {
    if (key.secret == secret && key_usable(key)) return key.key_id;
  }
  return std::nullopt;
}

bool KeyBook::usable(const std::string& key_id) const {
  std::lock_guard lock(mu_);
  const Key* key = find(key_id);
  return key && key_usable(*key);
}

std::optional<std::string> KeyBook::owner_of(const std::string& key_id) const {
  std::lock_guard lock(mu_);
  const Key* key = find(key_id);
  if (!key) return std::nullopt;
  return key->user_id;
}

nlohmann::json KeyBook::key_json(const Key& key) {
  return {{"key_id", key.key_id},
          {"label", key.label.empty() ? nlohmann::json(nullptr) : nlohmann::json(key.label)},
          {"user_id", key.user_id},
          {"username", username_of(key.user_id).value_or("")},
          {"created_at", key.created_at},
          {"expires_at", key.expires_at ? nlohmann::json(*key.expires_at) : nlohmann::json()},
          {"is_revoked", key.is_revoked},
          {"rules", nlohmann::json::array()}};
}

nlohmann::json KeyBook::list(const std::optional<std::string>& owner) const {
  std::lock_guard lock(mu_);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& key : keys_) {
    if (!owner || key.user_id == *owner) items.push_back(key_json(key));
  }
  return {{"items", std::move(items)}};
}

std::expected<nlohmann::json, std::string> KeyBook::create(const std::string& caller,
                                                           const nlohmann::json& body) {
  std::string owner = caller;
  // A null user_id counts as a missing one, and the key then goes to the caller.
  if (auto user = body.find("user_id"); user != body.end() && !user->is_null()) {
    if (!user->is_string() || !username_of(user->get<std::string>())) {
      return std::unexpected("member 'user_id' must name a user");
    }
    // Naming oneself is allowed to everyone, so only a different user needs the root caller.
    if (caller != kRootUserId && user->get<std::string>() != caller) {
      return std::unexpected("only the root user makes keys for others");
    }
    owner = user->get<std::string>();
  }
  auto days = body.find("expires_in_days");
  // A missing member, null, a string and 1.5 are all refused here; there is no default lifetime.
  if (days == body.end() || !days->is_number_integer()) {
    return std::unexpected("member 'expires_in_days' must be a whole number");
  }
  std::string label;
  if (auto given = body.find("label"); given != body.end() && given->is_string()) label = *given;
  std::lock_guard lock(mu_);
  // The counter keeps ids distinct even if the random part repeats. With expires_in_days at -1 the
  // expiry lies 86,400,000 ms in the past, so key_usable refuses the key from the start.
  Key key{fmt::format("key-{}-{}", next_id_++, random_hex(4)),
          "zk_" + random_hex(16),
          label,
          owner,
          now_ms(),
          now_ms() + days->get<std::int64_t>() * kDayMs,
          false};
  keys_.push_back(key);
  return nlohmann::json{{"key", key.secret},
                        {"key_id", key.key_id},
                        {"label", label.empty() ? nlohmann::json(nullptr) : nlohmann::json(label)},
                        {"expires_at", *key.expires_at}};
}

bool KeyBook::set_label(const std::string& key_id, std::string label) {
  std::lock_guard lock(mu_);
  for (auto& key : keys_) {
    if (key.key_id != key_id) continue;
    key.label = std::move(label);
    return true;
  }
  return false;
}

bool KeyBook::revoke(const std::string& key_id) {
  std::lock_guard lock(mu_);
  for (auto& key : keys_) {
    if (key.key_id != key_id) continue;
    // The entry stays in the book, so revoking the same key again also returns true.
    key.is_revoked = true;
    return true;
  }
  return false;
}

}  // namespace zelkon::fake_remote
