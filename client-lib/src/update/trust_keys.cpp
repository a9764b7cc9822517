// The trust table: the built-in key and the process's test keys.
#include "update/trust_keys.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "logging/log.h"
#include "model/queries.h"
#include "remote/http_client.h"
#include "update/strict_codecs.h"
#include "update/update_endpoint.h"

namespace zelkon::update {
namespace {

// The public half of the key that signs this project's update manifests. Its private half
// never enters the repository.
constexpr PublicKey kBuiltInKey = {0x21, 0x7b, 0xc6, 0xba, 0xcb, 0xa6, 0x8b, 0x38, 0xcd, 0x31, 0x95,
                                   0x0b, 0x85, 0x9c, 0x88, 0x45, 0x2b, 0xc1, 0xd7, 0xfa, 0x3a, 0x0a,
                                   0x88, 0x22, 0xc6, 0xf0, 0x02, 0x1d, 0x4b, 0xae, 0x95, 0xfb};

// Test keys shared by the whole process: add_test_trust_key() writes them and trusted_keys()
// copies them out, both under the mutex. Entries have distinct ids because adding an existing id
// replaces its key.
struct TestStore {
  std::mutex mutex;  // guards keys
  std::vector<TrustedKey> keys;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
TestStore& test_store() {
  static TestStore store;
  return store;
}

}  // namespace

std::vector<TrustedKey> trusted_keys() {
  std::vector<TrustedKey> keys{{std::string(kBuiltInKeyId), kBuiltInKey}};
  // Anyone who can set the environment could otherwise have their own build installed: a test
  // key signs only for an update service on this machine.
  if (!remote::is_loopback_url(update_base())) return keys;
  // The address is tested on each call, so stored test keys drop out of the result as soon as the
  // update service is not on loopback. The caller gets copies and needs no lock.
  TestStore& store = test_store();
  std::lock_guard lock(store.mutex);
  keys.insert(keys.end(), store.keys.begin(), store.keys.end());
  return keys;
}

void add_test_trust_key(std::string key_id, const PublicKey& key) {
  TestStore& store = test_store();
  std::lock_guard lock(store.mutex);
  for (auto& entry : store.keys) {
    if (entry.key_id == key_id) {
      // Replacing in place keeps the entry's position in the list.
      entry.key = key;
      return;
    }
  }
  store.keys.push_back({std::move(key_id), key});
}

TestKeyReading read_test_public_key(std::string_view value, std::string_view endpoint) {
  // Splits at the first colon, so an id cannot contain one; a second colon lands in the hex part
  // and is refused as a digit.
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) {
    return {
        std::nullopt,
        fmt::format("ZELKON_TEST_PUBLIC_KEY: expected <key-id>:<hex32>, got {} — ignoring", value)};
  }
  auto bytes = decode_hex(value.substr(colon + 1));
  if (!bytes) {
    return {std::nullopt,
            fmt::format("ZELKON_TEST_PUBLIC_KEY: hex decode failed: {} — ignoring", bytes.error())};
  }
  // 32 bytes means 64 digits. The copy into the fixed-size array below relies on this check.
  if (bytes->size() != 32) {
    return {
        std::nullopt,
        fmt::format("ZELKON_TEST_PUBLIC_KEY: expected 32 bytes, got {} — ignoring", bytes->size())};
  }
  const std::string key_id(value.substr(0, colon));
  if (!remote::is_loopback_url(endpoint)) {
    return {std::nullopt,
            fmt::format("ZELKON_TEST_PUBLIC_KEY: update endpoint {} is not a loopback address, "
                        "so test key {} is not trusted — ignoring",
                        endpoint, key_id)};
  }
  // `key_id` stays a separate string because `key` is moved away before the message is formatted.
  TrustedKey key{key_id, {}};
  std::copy(bytes->begin(), bytes->end(), key.key.begin());
  return {std::move(key), fmt::format("ZELKON_TEST_PUBLIC_KEY: registered loopback trust key {} — "
                                      "DO NOT USE IN PRODUCTION",
                                      key_id)};
}

void register_test_trust_key() {
  const char* value = std::getenv("ZELKON_TEST_PUBLIC_KEY");
  if (value == nullptr || *value == '\0' || !model::is_valid_utf8(value)) return;
  // Judged against the same update_base() that trusted_keys() consults later, so a refused key is
  // not even stored.
  TestKeyReading reading = read_test_public_key(value, update_base());
  if (reading.key) add_test_trust_key(reading.key->key_id, reading.key->key);
  logging::warn(kUpdateLogTarget, "{}", reading.warning);
}

}  // namespace zelkon::update
