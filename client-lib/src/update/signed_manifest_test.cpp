// Tests of manifest verification: every step's message, forgeries, the RFC 8032 examples,
// and the loopback rule of the test key. Signatures come from the stand-in update service's
// signer (openssl over python3's canonical bytes), never from the code under test.
#include "update/signed_manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "model/json.h"
#include "update_signer.h"

namespace zelkon::update {
namespace {

using update_service::UpdateSigner;

// Signs manifests with a separate signer, spoils one thing at a time and compares the verifier's
// failure message, which also shows at which step it stopped. The fixture makes two signers with
// the same key id but registers only the public key of signer_, so other_ can supply signatures
// that name a known id and come from the wrong key. Each fixture test starts with a loopback
// endpoint in the environment, because the registered test key counts only then. The last two
// tests need no fixture and call read_test_public_key and ed25519_verify directly.
constexpr std::string_view kManifest =
    R"({"version":"0.2.0","platforms":{"linux-x86_64":{"file":"zelkon-client-0.2.0",)"
    R"("size":3,"sha256":"ab"}}})";

class SignedManifestTest : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture. release() hands the signers to the static raw
  // pointers, so TearDownTestSuite has to delete them.
  static void SetUpTestSuite() {
    signer_ = UpdateSigner::create("zelk-900000000001").value().release();
    other_ = UpdateSigner::create("zelk-900000000001").value().release();
    PublicKey key{};
    auto bytes = decode_hex(signer_->public_key_hex()).value();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    add_test_trust_key(signer_->key_id(), key);
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete other_;
  }
  // The last argument makes setenv overwrite a value inherited from the caller's environment,
  // which could otherwise switch the test key off.
  void SetUp() override { ::setenv("ZELKON_UPDATE_ENDPOINT", "http://127.0.0.1:9/", 1); }
  void TearDown() override { ::unsetenv("ZELKON_UPDATE_ENDPOINT"); }

  static model::JsonValue value(std::string_view json) {
    return model::json_value_from_bytes(json).value();
  }
  // The outcome as a text: "ok" or the failure message.
  static std::string verify(std::string_view manifest_json, const std::string& signature,
                            std::string_view announced = "0.2.0",
                            std::optional<std::string> key_id = std::nullopt) {
    // An omitted key_id stands for signer_'s own id, so this helper cannot express an absent one;
    // the test of absent members calls verify_signed_manifest itself.
    auto result = verify_signed_manifest(value(manifest_json), key_id.value_or(signer_->key_id()),
                                         signature, announced);
    return result ? "ok" : result.error();
  }

  static UpdateSigner* signer_;
  static UpdateSigner* other_;
};
UpdateSigner* SignedManifestTest::signer_ = nullptr;
UpdateSigner* SignedManifestTest::other_ = nullptr;

TEST_F(SignedManifestTest, AbsentMembersFailFirstInOrder) {
  const auto manifest = value(kManifest);
  EXPECT_EQ(verify_signed_manifest(std::nullopt, std::nullopt, std::nullopt, "0.2.0").error(),
            "response lacks signed_manifest");
  EXPECT_EQ(verify_signed_manifest(manifest, std::nullopt, std::nullopt, "0.2.0").error(),
            "response lacks key_id");
  // "k" is no registered id, yet the absent signature is what gets reported: presence is checked
  // before the key is looked up.
  EXPECT_EQ(verify_signed_manifest(manifest, "k", std::nullopt, "0.2.0").error(),
            "response lacks signature");
}

TEST_F(SignedManifestTest, GoodSignatureVerifiesWhateverTheOrderAndWhitespace) {
  const std::string signature = signer_->sign_manifest(kManifest).value();
  EXPECT_EQ(verify(kManifest, signature), "ok");
  // Holds the members of kManifest in another order with other whitespace. Both texts canonicalize
  // to platforms before version and, inside the entry, file, sha256, size, so the signature made
  // for kManifest fits this one too.
  const std::string reordered =
      "{ \"platforms\" : {\"linux-x86_64\": {\"sha256\":\"ab\", \"size\":3,\n"
      "  \"file\":\"zelkon-client-0.2.0\"}},\t\"version\":\"0.2.0\" }";
  EXPECT_EQ(verify(reordered, signature), "ok");
  // Without platforms the envelope is still good: the apply reports the missing entry.
  const std::string bare = R"({"version":"0.2.0"})";
  EXPECT_EQ(verify(bare, signer_->sign_manifest(bare).value()), "ok");
}

TEST_F(SignedManifestTest, ForgeriesAndDamageFailAtTheirStep) {
  const std::string good = signer_->sign_manifest(kManifest).value();
  // 64 bytes encode to 88 characters ending in "==", so cutting at the first '=' leaves 86, the
  // length named in the expected message.
  const std::string unpadded = good.substr(0, good.find('='));
  std::string changed(kManifest);
  // The result is still a well-formed envelope with the right version, so nothing but the
  // signature check can notice the change.
  changed.replace(changed.find("\"ab\""), 4, "\"ac\"");
  const std::string wrong_version = R"({"version":"0.2.1","platforms":{}})";
  const std::string no_version = R"({"platforms":{}})";
  const std::string not_envelope = R"({"version":"0.2.0","platforms":{"linux-x86_64":{}}})";
  // The signer does sign this manifest, so the refusal comes from the verifier's own canonical
  // writer. `largest` is one lower and passes, which also shows that an extra member such as n
  // does not spoil the envelope.
  const std::string too_large = R"({"version":"0.2.0","n":9007199254740992})";
  const std::string largest = R"({"version":"0.2.0","n":9007199254740991})";
  // Signed byte for byte with its space, while the verifier checks the form without it, so a
  // genuine signature over the wrong bytes fails.
  const std::string spaced = "{\"version\": \"0.2.0\"}";
  const struct {
    std::string_view name;
    std::string manifest;
    // The 63-byte case encodes to 84 characters without padding, so it gets through the decoder
    // and reaches the length check.
    std::string signature;
    // In the last case the built-in id passes the lookup, and signer_'s signature then fails
    // against the built-in key. An id missing from the list would have ended with "unknown key_id"
    // instead.
    std::string key_id;
    std::string expected;
  } cases[] = {
      {"unknown key id", std::string(kManifest), good, "zelk-000000000000",
       "unknown key_id: zelk-000000000000"},
      {"another key", std::string(kManifest), other_->sign_manifest(kManifest).value(),
       signer_->key_id(), "ed25519 verification failed"},
      {"changed after signing", changed, good, signer_->key_id(), "ed25519 verification failed"},
      {"signed as sent, not canonical", spaced, signer_->sign_bytes(spaced).value(),
       signer_->key_id(), "ed25519 verification failed"},
      {"unpadded", std::string(kManifest), unpadded, signer_->key_id(),
       "decode signature: invalid base64 length 86 (not a multiple of 4)"},
      {"63 bytes", std::string(kManifest), encode_base64(Bytes(63, 7)), signer_->key_id(),
       "signature wrong length: expected 64, got 63"},
      {"2^53", too_large, signer_->sign_manifest(too_large).value(), signer_->key_id(),
       "canonicalize envelope: integer 9007199254740992 has a magnitude of 2^53 or more"},
      {"2^53 - 1", largest, signer_->sign_manifest(largest).value(), signer_->key_id(), "ok"},
      {"envelope version differs", wrong_version, signer_->sign_manifest(wrong_version).value(),
       signer_->key_id(), "envelope version 0.2.1 != announced 0.2.0"},
      {"no version", no_version, signer_->sign_manifest(no_version).value(), signer_->key_id(),
       "envelope lacks version field"},
      {"a built-in key id is never a test key", std::string(kManifest), good,
       std::string(kBuiltInKeyId), "ed25519 verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.manifest, c.signature, "0.2.0", c.key_id), c.expected);
  }
  // Kept out of the table because the rest of this message is the record parser's wording; only
  // the prefix belongs to the verifier.
  const std::string envelope = verify(not_envelope, signer_->sign_manifest(not_envelope).value());
  EXPECT_TRUE(envelope.starts_with("parse signed envelope: ")) << envelope;
}

TEST_F(SignedManifestTest, UrlSafeAlphabetFailsAtDecoding) {
  // Sign variants until the signature holds a character the two alphabets spell differently.
  for (int n = 0; n < 64; ++n) {
    // Ed25519 signatures are deterministic, so signing the same manifest again would give the same
    // text; changing n gives a new one. Roughly one signature in fifteen has neither + nor /.
    const std::string manifest = R"({"version":"0.2.0","n":)" + std::to_string(n) + "}";
    std::string signature = signer_->sign_manifest(manifest).value();
    if (signature.find_first_of("+/") == std::string::npos) continue;
    // Length and padding stay as they were, so the decoder gets past its length check and stops at
    // the first replaced character.
    for (char& c : signature) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_TRUE(
        verify(manifest, signature).starts_with("decode signature: invalid base64 character"));
    return;
  }
  FAIL() << "no signature with + or / in 64 tries";
}

TEST_F(SignedManifestTest, TestKeyCountsOnlyForALoopbackService) {
  const std::string signature = signer_->sign_manifest(kManifest).value();
  for (const char* endpoint : {"http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9/"}) {
    ::setenv("ZELKON_UPDATE_ENDPOINT", endpoint, 1);
    EXPECT_EQ(verify(kManifest, signature), "ok") << endpoint;
  }
  // The key stays registered and the signature is the same as above, yet the id is now unknown:
  // the endpoint is consulted at each verification, not once at registration.
  for (const char* endpoint : {"https://updates.example.net", "http://10.0.0.1:9", ""}) {
    ::setenv("ZELKON_UPDATE_ENDPOINT", endpoint, 1);
    EXPECT_EQ(verify(kManifest, signature), "unknown key_id: " + signer_->key_id()) << endpoint;
  }
}

TEST(TestPublicKey, WarningsTable) {
  const std::string hex64(64, 'a');
  const std::string loopback = "http://127.0.0.1:8080";
  const struct {
    // The id ends at the first colon. In "a:b:" plus 64 digits the id is "a" and the remainder has
    // 66 characters, an even number, so it passes the odd-length check and fails on the colon at
    // offset 1.
    std::string value;
    std::string endpoint;
    // No value means that the reading must yield no key. The warning is compared in either case,
    // as an accepted key is announced too.
    std::optional<std::string> key_id;
    std::string warning;
  } cases[] = {
      {"no-colon", loopback, std::nullopt,
       "ZELKON_TEST_PUBLIC_KEY: expected <key-id>:<hex32>, got no-colon — ignoring"},
      {"k:" + hex64.substr(0, 62), loopback, std::nullopt,
       "ZELKON_TEST_PUBLIC_KEY: expected 32 bytes, got 31 — ignoring"},
      {"k:" + hex64.substr(0, 63), loopback, std::nullopt,
       "ZELKON_TEST_PUBLIC_KEY: hex decode failed: odd number of hex digits (63) — ignoring"},
      {"k:" + hex64.substr(0, 62) + "zz", loopback, std::nullopt,
       "ZELKON_TEST_PUBLIC_KEY: hex decode failed: invalid hex digit \"z\" at offset 62 — "
       "ignoring"},
      {"k:" + hex64, loopback, "k",
       "ZELKON_TEST_PUBLIC_KEY: registered loopback trust key k — DO NOT USE IN PRODUCTION"},
      {":" + hex64, loopback, "",
       "ZELKON_TEST_PUBLIC_KEY: registered loopback trust key  — DO NOT USE IN PRODUCTION"},
      {"a:b:" + hex64, loopback, std::nullopt,
       "ZELKON_TEST_PUBLIC_KEY: hex decode failed: invalid hex digit \":\" at offset 1 — "
       "ignoring"},
      {"k:" + hex64, "https://updates.zelkon.io", std::nullopt,
       "ZELKON_TEST_PUBLIC_KEY: update endpoint https://updates.zelkon.io is not a loopback "
       "address, so test key k is not trusted — ignoring"},
      {"k:" + hex64, "http://192.168.1.2:8080", std::nullopt,
       "ZELKON_TEST_PUBLIC_KEY: update endpoint http://192.168.1.2:8080 is not a loopback "
       "address, so test key k is not trusted — ignoring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " at " + c.endpoint);
    const TestKeyReading reading = read_test_public_key(c.value, c.endpoint);
    EXPECT_EQ(reading.warning, c.warning);
    // An assertion rather than an expectation, because the lines below dereference both optionals.
    ASSERT_EQ(reading.key.has_value(), c.key_id.has_value());
    if (reading.key) {
      EXPECT_EQ(reading.key->key_id, *c.key_id);
      PublicKey all_aa;
      // 64 digits 'a' decode to 32 bytes of 0xaa.
      all_aa.fill(0xaa);
      EXPECT_EQ(reading.key->key, all_aa);
    }
  }
}

TEST(Ed25519, Rfc8032Examples) {
  const struct {
    std::string_view key, message, signature;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    PublicKey key{};
    auto key_bytes = decode_hex(c.key).value();
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    const Bytes message = decode_hex(c.message).value();
    const std::string message_text(message.begin(), message.end());
    Bytes signature = decode_hex(c.signature).value();
    // The comparison holds only if there is a value and it is true. Likewise, the comparisons with
    // false below fail on an error, so a key that OpenSSL rejects cannot pass for a refused
    // signature.
    EXPECT_EQ(ed25519_verify(key, message_text, signature), true);
    // One flipped bit anywhere in the message or the signature is refused.
    EXPECT_EQ(ed25519_verify(key, message_text + "x", signature), false);
    // Byte 10 lies in the first half of the signature, outside the scalar; the second flip
    // restores it for the addition below.
    signature[10] ^= 1;
    EXPECT_EQ(ed25519_verify(key, message_text, signature), false);
    signature[10] ^= 1;
    // A scalar half that is not below the group order is refused though it is the same value
    // modulo that order: add L to S.
    Bytes non_canonical = signature;
    // Least significant byte first, like the scalar in signature bytes 32 to 63, so the addition
    // runs upward from index 0.
    static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      // In the first example 0x5f + 0xed is 0x14c: 0x4c is stored and 1 carried, then 0xb8 + 0xd3
      // + 1 is 0x18c. No carry is left after the last byte, since S is below L and twice L still
      // fits in 32 bytes.
      const unsigned sum = non_canonical[32 + i] + kOrder[i] + carry;
      non_canonical[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    EXPECT_EQ(ed25519_verify(key, message_text, non_canonical), false);
  }
}

}  // namespace
}  // namespace zelkon::update
