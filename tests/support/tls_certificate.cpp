// Makes a self-signed loopback certificate with OpenSSL for TLS tests.
#include "tls_certificate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zelkon::fake_remote {

namespace {

// Builds a P-256 key and a certificate signed with that same key, then writes both as PEM files.
// The steps depend on their order: the public key and names go in before the extensions, the
// signature comes after every field, and no file is opened until signing has worked. One deleter
// type covers the OpenSSL handles and the output streams, so an early error return releases
// whatever was made so far.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};

// The certificate is passed as both issuer and subject, since it signs itself. X509_add_ext stores
// a copy, so the local extension is still freed here.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Opens for writing, close-on-exec, with the given mode for a new file.
std::unique_ptr<FILE, Deleter> open_for_writing(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "w");
  // Without a stream nothing owns the descriptor, so it has to be closed by hand.
  if (!file) ::close(fd);
  return std::unique_ptr<FILE, Deleter>(file);
}

}  // namespace

std::expected<TlsFiles, std::string> write_self_signed_certificate(
    const std::filesystem::path& dir) {
  std::unique_ptr<EVP_PKEY, Deleter> key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("key generation failed");
  std::unique_ptr<X509, Deleter> cert(X509_new());
  if (!cert) return std::unexpected("certificate allocation failed");
  // The field counts from zero: 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one hour ago, so a slightly slow clock still accepts it, until 604800 seconds (7
  // days) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // The "hash" key identifier is computed from the public key, so X509_set_pubkey must have run
  // before this.
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
      !add_extension(cert.get(), NID_subject_key_identifier, "hash")) {
    return std::unexpected("certificate extensions failed");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected("certificate signing failed");
  }
  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  auto key_out = open_for_writing(files.key_file, 0600);
  if (!key_out ||
      PEM_write_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected("cannot write " + files.key_file.string());
  }
  auto cert_out = open_for_writing(files.cert_file, 0644);
  if (!cert_out || PEM_write_X509(cert_out.get(), cert.get()) != 1) {
    return std::unexpected("cannot write " + files.cert_file.string());
  }
  return files;
}

}  // namespace zelkon::fake_remote
