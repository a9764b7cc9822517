// Proof of an update answer: its signed manifest must bear a valid Ed25519 signature of a
// trusted key and announce the same version as the answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/record.h"
#include "update/strict_codecs.h"
#include "update/trust_keys.h"

namespace zelkon::update {

// Checks, in this order, each failure ending it with its own message:
//   1 "response lacks signed_manifest"   2 "response lacks key_id"
//   3 "response lacks signature"         4 "unknown key_id: {}"
//   5 "malformed trusted public key: {}" 6 "canonicalize envelope: {}"
//   7 "decode signature: {}"             8 "signature wrong length: expected 64, got {}"
//   9 "ed25519 verification failed"      10 "parse signed envelope: {}"
//   11 "envelope lacks version field"    12 "envelope version {} != announced {}"
// The signature covers the manifest's canonical JSON form; the envelope is read only after
// the signature holds.
std::expected<void, std::string> verify_signed_manifest(
    const std::optional<model::JsonValue>& signed_manifest,
    const std::optional<std::string>& key_id, const std::optional<std::string>& signature,
    std::string_view announced_version);

// RFC 8032 Ed25519 verification through OpenSSL's one-shot verify; true only for its answer 1.
// The key is refused (an error) when OpenSSL cannot take it as an Ed25519 public key.
std::expected<bool, std::string> ed25519_verify(const PublicKey& key, std::string_view message,
                                                const Bytes& signature);

}  // namespace zelkon::update
