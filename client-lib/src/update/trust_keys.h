// The keys whose manifest signatures the client believes: one built-in key, and a test key
// from ZELKON_TEST_PUBLIC_KEY that counts only while the update service is on loopback.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkon::update {

using PublicKey = std::array<std::uint8_t, 32>;  // the standard Ed25519 encoding

struct TrustedKey {
  std::string key_id;
  PublicKey key{};
  bool operator==(const TrustedKey&) const = default;
};

// The built-in entry's key id ("zelk-" and twelve digits).
inline constexpr std::string_view kBuiltInKeyId = "zelk-202612140001";

// The built-in entries first, in table order, then the test keys in the order they were
// added, but only while update_base() is a loopback address. The first entry with a key id
// wins, so a test key never stands in for the built-in key.
std::vector<TrustedKey> trusted_keys();

// Adds a test key, replacing the key of an entry with the same id.
void add_test_trust_key(std::string key_id, const PublicKey& key);

// What a value of ZELKON_TEST_PUBLIC_KEY ("<key-id>:<hex of 32 bytes>") amounts to for an
// update service at `endpoint`: the key to add, the warning to log, or both.
struct TestKeyReading {
  std::optional<TrustedKey> key;
  std::string warning;
};
TestKeyReading read_test_public_key(std::string_view value, std::string_view endpoint);

// Reads ZELKON_TEST_PUBLIC_KEY once at start-up: an unset, empty or non-UTF-8 value does
// nothing; otherwise the reading's warning is logged and its key added.
void register_test_trust_key();

}  // namespace zelkon::update
