// update-stand-in: runs the stand-in update service with one signed release until interrupted,
// for the web interface's tests of the update flow.
//   update-stand-in --serve FILE --version V [--chunk-delay-ms N] [--chunk-size N]
// Prints the service's base URL, then the value for ZELKON_TEST_PUBLIC_KEY, one a line.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "update_service.h"
#include "update_signer.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace us = zelkon::update_service;

// Publishes one file as a signed release and serves it until SIGINT or SIGTERM. The order in main
// matters: arguments are checked, signals are blocked before the service starts its threads, and
// the file's digest and size go into a manifest that is signed. The service then starts, since its
// port is needed for the URLs in the version answer. The URL and public key are printed last, when
// requests can already be answered. Usage errors return 2 and later failures 1.
constexpr std::string_view kPlatform = "linux-x86_64";

int usage(std::string_view problem) {
  fmt::print(stderr,
             "update-stand-in: {}\nusage: update-stand-in --serve FILE --version V "
             "[--chunk-delay-ms N] [--chunk-size N]\n",
             problem);
  return 2;
}

// The SHA-256 of a file as hex, through the system's own tool.
std::string sha256_of(const fs::path& file, const fs::path& scratch) {
  // An empty result stands for failure; main catches it by requiring 64 characters.
  if (!us::run_program({"/usr/bin/sha256sum", file.string()}, scratch)) return "";
  std::ifstream in(scratch);
  // sha256sum prints the digest followed by the file name, and extraction stops at the first
  // space.
  std::string digest;
  in >> digest;
  return digest;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path served;
  std::string version;
  long delay_ms = 0;
  long chunk_size = 64 * 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Every option takes a value, so a flag in last place is an error, and the loop moves two
    // arguments at a time.
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", flag));
    const std::string value = argv[++i];
    try {
      if (flag == "--serve")
        served = value;
      else if (flag == "--version")
        version = value;
      else if (flag == "--chunk-delay-ms")
        delay_ms = std::stol(value);
      else if (flag == "--chunk-size")
        chunk_size = std::stol(value);
      else
        return usage(fmt::format("unknown option {}", flag));
    } catch (const std::exception&) {
      // Reached when std::stol finds no number or one that does not fit a long.
      return usage(fmt::format("bad value for {}: {}", flag, value));
    }
  }
  if (served.empty() || version.empty()) return usage("--serve and --version are required");
  if (delay_ms < 0 || chunk_size <= 0) return usage("bad chunk settings");
  std::error_code error;
  const auto size = fs::file_size(served, error);
  if (error) return usage(fmt::format("cannot read {}: {}", served.string(), error.message()));

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them. Blocked here, the signals stay
  // pending for sigwait instead of ending the process at once, which would skip the destructors
  // and leave the signer's directory and key behind.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto signer = us::UpdateSigner::create("zelk-900000000003");
  if (!signer) return fmt::print(stderr, "update-stand-in: {}\n", signer.error()), 1;
  // The tool's output goes to a file beside the served one, so that folder must be writable.
  const std::string digest = sha256_of(served, served.string() + ".sha256");
  if (digest.size() != 64) return fmt::print(stderr, "update-stand-in: no digest\n"), 1;

  // The same name is used in the manifest, the served route and the download URL; version 1.2.0
  // gives zelkon-client-1.2.0.
  const std::string file = "zelkon-client-" + version;
  const std::string manifest =
      Json{{"version", version},
           {"platforms", {{kPlatform, {{"file", file}, {"sha256", digest}, {"size", size}}}}}}
          .dump();
  auto signature = (*signer)->sign_manifest(manifest);
  if (!signature) return fmt::print(stderr, "update-stand-in: {}\n", signature.error()), 1;

  auto service = us::UpdateService::start();
  if (!service) return fmt::print(stderr, "update-stand-in: {}\n", service.error()), 1;
  (*service)->serve_file(file, {.content = served,
                                .chunk_delay = std::chrono::milliseconds(delay_ms),
                                .chunk_size = static_cast<std::size_t>(chunk_size)});
  // The manifest is embedded as a JSON object, not as a string. Its key order and spacing may
  // change on the way, because the signature covers the canonical form.
  const Json answer = {{"version", version},
                       {"release_notes_url", (*service)->base_url() + "/notes"},
                       {"download_url", (*service)->base_url() + "/downloads/" + file},
                       {"sha256", digest},
                       {"size", size},
                       {"platform", kPlatform},
                       {"signed_manifest", Json::parse(manifest)},
                       {"key_id", (*signer)->key_id()},
                       {"signature", *signature}};
  (*service)->set_version_answer({.status = 200, .body = answer.dump()});

  fmt::print("{}\n{}\n", (*service)->base_url(), (*signer)->test_public_key());
  // Output to a pipe is buffered, and the process now blocks; without the flush a parent reading
  // the two lines would wait in vain.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  // Returning destroys the service first, which joins its threads, and then the signer, which
  // deletes its key directory.
  return 0;
}
