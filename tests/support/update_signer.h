// The stand-in update service's signing key: made with `openssl genpkey`, used through
// `openssl pkeyutl -sign -rawin` over canonical bytes that python3's json module writes. The
// client's own canonicalizer takes no part, so a fault in it cannot sign its own mistake.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelkon::update_service {

class UpdateSigner {
 public:
  // Makes a fresh Ed25519 key pair in a temporary directory of its own.
  static std::expected<std::unique_ptr<UpdateSigner>, std::string> create(std::string key_id);
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  const std::string& key_id() const { return key_id_; }
  // The 32-byte public key as 64 lower-case hex digits.
  const std::string& public_key_hex() const { return public_key_hex_; }
  // The value for ZELKON_TEST_PUBLIC_KEY: "<key id>:<hex>".
  std::string test_public_key() const { return key_id_ + ":" + public_key_hex_; }

  // The standard Base64 signature of the canonical form of `manifest_json` (python3's
  // json.dumps with sorted keys and compact separators, which matches RFC 8785 for texts,
  // integers, literals and keys inside the Basic Multilingual Plane).
  std::expected<std::string, std::string> sign_manifest(std::string_view manifest_json) const;
  // The standard Base64 signature of exactly these bytes.
  std::expected<std::string, std::string> sign_bytes(std::string_view bytes) const;
  // The python3 canonical form itself.
  std::expected<std::string, std::string> canonical_form(std::string_view manifest_json) const;

 private:
  UpdateSigner(std::filesystem::path dir, std::string key_id)
      : dir_(std::move(dir)), key_id_(std::move(key_id)) {}

  std::filesystem::path dir_;
  std::string key_id_;
  std::string public_key_hex_;
};

// Runs a program with its arguments (no shell), standard output to `out` when given; true
// when it exits with status 0.
bool run_program(const std::vector<std::string>& args, const std::filesystem::path& out = {});

}  // namespace zelkon::update_service
