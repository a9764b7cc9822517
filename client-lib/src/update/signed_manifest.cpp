// The ordered steps of manifest verification, and Ed25519 through OpenSSL.
#include "update/signed_manifest.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "model/json.h"
#include "model/update_records.h"
#include "update/canonical_json.h"

namespace zelkon::update {
namespace {

// Takes an update answer through its checks in a fixed order and stops at the first failure with
// that step's message. verify_signed_manifest holds the order, while ed25519_verify does the
// OpenSSL work and keeps an error, such as a key it cannot load, apart from a plain false.
// openssl_error_text reads one queued error and empties the thread's queue, so that a later
// failure does not report a stale one.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

std::expected<bool, std::string> ed25519_verify(const PublicKey& key, std::string_view message,
                                                const Bytes& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return std::unexpected(openssl_error_text());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest for it.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected(openssl_error_text());
  }
  // Anything but 1 (0 for a bad signature, negative for an error) is a refusal.
  const int verdict =
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A refused signature may leave entries in the thread's error queue, which a later
  // openssl_error_text would otherwise report as its own.
  ERR_clear_error();
  return verdict == 1;
}

std::expected<void, std::string> verify_signed_manifest(
    const std::optional<model::JsonValue>& signed_manifest,
    const std::optional<std::string>& key_id, const std::optional<std::string>& signature,
    std::string_view announced_version) {
  using std::unexpected;
  if (!signed_manifest) return unexpected(std::string("response lacks signed_manifest"));
  if (!key_id) return unexpected(std::string("response lacks key_id"));
  if (!signature) return unexpected(std::string("response lacks signature"));

  // `trusted` points into this local vector, so the vector has to live until the last use of the
  // key below.
  const std::vector<TrustedKey> keys = trusted_keys();
  const TrustedKey* trusted = nullptr;
  for (const auto& entry : keys) {
    if (entry.key_id == *key_id) {
      trusted = &entry;
      break;
    }
  }
  if (trusted == nullptr) return unexpected(fmt::format("unknown key_id: {}", *key_id));
  {
    // Built only to test the key, so that a malformed one is reported ahead of canonicalization
    // and decoding failures. ed25519_verify builds its own object again.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, trusted->key.data(),
                                    trusted->key.size()),
        &EVP_PKEY_free);
    if (!pkey) {
      return unexpected(fmt::format("malformed trusted public key: {}", openssl_error_text()));
    }
  }

  auto message = canonical_json(*signed_manifest);
  if (!message) return unexpected(fmt::format("canonicalize envelope: {}", message.error()));
  auto signature_bytes = decode_base64_strict(*signature);
  if (!signature_bytes) {
    return unexpected(fmt::format("decode signature: {}", signature_bytes.error()));
  }
  if (signature_bytes->size() != 64) {
    return unexpected(
        fmt::format("signature wrong length: expected 64, got {}", signature_bytes->size()));
  }
  auto verdict = ed25519_verify(trusted->key, *message, *signature_bytes);
  if (!verdict) {
    return unexpected(fmt::format("malformed trusted public key: {}", verdict.error()));
  }
  if (!*verdict) return unexpected(std::string("ed25519 verification failed"));

  auto envelope = model::from_json_value<model::SignedManifest>(*signed_manifest);
  if (!envelope)
    return unexpected(fmt::format("parse signed envelope: {}", envelope.error().message));
  if (!envelope->version) return unexpected(std::string("envelope lacks version field"));
  // The announced version arrives outside the signed bytes, and this comparison ties it to the
  // signed one: a validly signed 0.2.1 announced as 0.2.0 ends here.
  if (*envelope->version != announced_version) {
    return unexpected(
        fmt::format("envelope version {} != announced {}", *envelope->version, announced_version));
  }
  return {};
}

}  // namespace zelkon::update
