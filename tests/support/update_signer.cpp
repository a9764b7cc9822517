// Signing manifests for the stand-in update service with the openssl and python3 programs.
#include "update_signer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "process_util.h"

namespace zelkon::update_service {
namespace fs = std::filesystem;

namespace {

// Makes Ed25519 signatures by running external programs that exchange data through files in a
// private temporary directory. Creating a signer generates the key there and extracts the public
// half as hex. Signing a manifest first rewrites it with this script, which turns {"b": 1, "a": 2}
// into {"a":2,"b":1}, then signs those bytes and encodes the result as Base64. The signer owns the
// directory and removes it, key included, when destroyed.
constexpr std::string_view kCanonicalScript =
    "import json, sys\n"
    "value = json.load(open(sys.argv[1], encoding='utf-8'))\n"
    "text = json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
    "open(sys.argv[2], 'wb').write(text.encode('utf-8'))\n";

// A file that cannot be opened reads as an empty string, so callers rely on the program's exit
// status or a size check to detect failure.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file name that no other call of this process uses at the same time.
fs::path scratch(const fs::path& dir, std::string_view stem) {
  // One counter serves every stem and signer, and the atomic increment keeps names distinct across
  // threads. A first sign_manifest call uses manifest-0, canonical-1, message-2, signature-3 and
  // base64-4.
  static std::atomic<unsigned> counter{0};
  return dir / fmt::format("{}-{}", stem, counter.fetch_add(1));
}

}  // namespace

bool run_program(const std::vector<std::string>& args, const fs::path& out) {
  const int out_fd = ::open(out.empty() ? "/dev/null" : out.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid =
      test_support::spawn_process(args, test_support::current_environment(), out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  if (pid <= 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR retries; otherwise status
  // would not hold its result.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal counts as failure, as does a nonzero exit status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::expected<std::unique_ptr<UpdateSigner>, std::string> UpdateSigner::create(std::string key_id) {
  std::string pattern = (fs::temp_directory_path() / "zelkon-signer-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp failed");
  // Owned from here on, so the error returns below also delete the directory through the
  // destructor.
  std::unique_ptr<UpdateSigner> signer(new UpdateSigner(pattern, std::move(key_id)));
  const fs::path key = signer->dir_ / "key.pem";
  const fs::path der = signer->dir_ / "public.der";
  if (!run_program({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}))
    return std::unexpected("openssl genpkey failed");
  if (!run_program({"/usr/bin/openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER",
                    "-out", der.string()}))
    return std::unexpected("openssl pkey failed");
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes.
  const std::string bytes = read_all(der);
  if (bytes.size() < 32) return std::unexpected("public key too short");
  // The DER form is 44 bytes long, so this takes bytes 12 to 43. The unsigned type matters: a byte
  // such as 0xf0 must format as "f0", not as a negative number.
  for (unsigned char c : bytes.substr(bytes.size() - 32)) {
    signer->public_key_hex_ += fmt::format("{:02x}", c);
  }
  return signer;
}

UpdateSigner::~UpdateSigner() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::expected<std::string, std::string> UpdateSigner::canonical_form(
    std::string_view manifest_json) const {
  const fs::path in = scratch(dir_, "manifest");
  const fs::path out = scratch(dir_, "canonical");
  write_all(in, manifest_json);
  const bool ok = run_program(
      {"/usr/bin/python3", "-c", std::string(kCanonicalScript), in.string(), out.string()});
  // The result is read and both files are removed before ok is checked, so a rejected manifest
  // leaves nothing behind.
  std::string text = read_all(out);
  std::error_code ignored;
  fs::remove(in, ignored);
  fs::remove(out, ignored);
  if (!ok) return std::unexpected("python3 could not read the manifest");
  return text;
}

std::expected<std::string, std::string> UpdateSigner::sign_manifest(
    std::string_view manifest_json) const {
  auto canonical = canonical_form(manifest_json);
  if (!canonical) return std::unexpected(canonical.error());
  return sign_bytes(*canonical);
}

std::expected<std::string, std::string> UpdateSigner::sign_bytes(std::string_view bytes) const {
  const fs::path in = scratch(dir_, "message");
  const fs::path signature = scratch(dir_, "signature");
  const fs::path base64 = scratch(dir_, "base64");
  write_all(in, bytes);
  // Ed25519 signs the message itself rather than a digest made beforehand, hence -rawin. The
  // encoding step runs only if signing worked; it turns the 64-byte signature into 88 characters,
  // on one line because of -A.
  const bool ok =
      run_program({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                   (dir_ / "key.pem").string(), "-in", in.string(), "-out", signature.string()}) &&
      run_program({"/usr/bin/openssl", "base64", "-A", "-in", signature.string()}, base64);
  std::string text = read_all(base64);
  std::error_code ignored;
  for (const auto& path : {in, signature, base64}) fs::remove(path, ignored);
  if (!ok) return std::unexpected("openssl pkeyutl could not sign");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace zelkon::update_service
