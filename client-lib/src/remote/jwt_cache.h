// The token cache: one bearer-token slot per remote connection id, for the whole process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelkon::remote {

// One connection's cached bearer token. The token remembers the base URL and API key it was
// issued for (as a digest), so that a connection edited to another server or key never
// sends the old server's token: a lookup with other credentials finds the slot empty.
class TokenSlotState {
 public:
  // The cached token when it was issued for this fingerprint; drops it otherwise.
  std::optional<std::string> token_for(std::string_view fingerprint);
  void store(std::string token, std::string fingerprint);
  void clear();
  // The cached token whatever it was issued for.
  std::optional<std::string> peek() const;

 private:
  mutable std::mutex mutex_;  // held only to read or replace the two members, never across I/O
  std::optional<std::string> token_;
  std::string fingerprint_;
};

using TokenSlot = std::shared_ptr<TokenSlotState>;

// A fresh, empty slot that belongs to nobody (the share routes use one per request).
inline TokenSlot new_token_slot() { return std::make_shared<TokenSlotState>(); }

// The digest that ties a token to the server and key it was issued for.
std::string token_fingerprint(std::string_view base_url, std::string_view api_key);

// Copies share one map. Slots are created on first use and never removed or replaced.
class JwtCache {
 public:
  JwtCache();

  // The slot of the connection id, created empty when the id has none yet.
  TokenSlot get(std::string_view connection_id) const;

 private:
  struct Map;
  std::shared_ptr<Map> map_;
};

}  // namespace zelkon::remote
