// A self-signed certificate for loopback TLS tests: valid for localhost and 127.0.0.1 and
// usable as its own trust anchor (through SSL_CERT_FILE or a client's CA file).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zelkon::fake_remote {

struct TlsFiles {
  std::filesystem::path cert_file;  // PEM certificate, also the CA file to trust
  std::filesystem::path key_file;   // PEM private key, mode 0600
};

// Writes cert.pem and key.pem into `dir` (which must exist).
std::expected<TlsFiles, std::string> write_self_signed_certificate(
    const std::filesystem::path& dir);

}  // namespace zelkon::fake_remote
