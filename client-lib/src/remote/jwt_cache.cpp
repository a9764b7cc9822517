// The token cache's map and the token slots.
#include "remote/jwt_cache.h"

#include <openssl/evp.h>

#include <shared_mutex>
#include <unordered_map>

namespace zelkon::remote {

std::optional<std::string> TokenSlotState::token_for(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  if (token_ && fingerprint_ != fingerprint) token_.reset();
  return token_;
}

void TokenSlotState::store(std::string token, std::string fingerprint) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  fingerprint_ = std::move(fingerprint);
}

void TokenSlotState::clear() {
  std::lock_guard lock(mutex_);
  token_.reset();
}

std::optional<std::string> TokenSlotState::peek() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::string token_fingerprint(std::string_view base_url, std::string_view api_key) {
  // Length-prefixed so that no two (url, key) pairs give the same input.
  std::string input = std::to_string(base_url.size()) + ":";
  input.append(base_url);
  input.append(api_key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Fetched once: the implicit fetch behind EVP_sha256() looked the algorithm up again for
  // every digest, several times the digest's own cost, and every pass makes two clients.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_Digest(input.data(), input.size(), digest, &length, sha256 ? sha256 : EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

struct JwtCache::Map {
  std::shared_mutex mutex;  // guards slots; held only for the lookup and the insertion
  std::unordered_map<std::string, TokenSlot> slots;
};

JwtCache::JwtCache() : map_(std::make_shared<Map>()) {}

TokenSlot JwtCache::get(std::string_view connection_id) const {
  std::string key(connection_id);
  {
    std::shared_lock lock(map_->mutex);
    if (auto it = map_->slots.find(key); it != map_->slots.end()) return it->second;
  }
  std::unique_lock lock(map_->mutex);
  auto [it, inserted] = map_->slots.try_emplace(std::move(key), nullptr);
  if (inserted) it->second = new_token_slot();
  return it->second;
}

}  // namespace zelkon::remote
