// Self-update benchmark: an apply of a large build from the stand-in update service by the
// real executable, beside curl downloading the same file (rate ratio, the apply's digest
// included, and the client's peak memory), and verifying signed manifests of many platform
// entries (time per size, to show it stays linear).
//
// Environment: ZELKON_BENCH_UPDATE_MIB (size of the build, default 512),
// ZELKON_BENCH_MANIFEST_ENTRIES (largest manifest, default 10000).
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "model/json.h"
#include "model/update_records.h"
#include "sync_bench_util.h"
#include "update/canonical_json.h"
#include "update/signed_manifest.h"
#include "update/strict_codecs.h"
#include "update_service.h"
#include "update_signer.h"

namespace zelkon::bench {
namespace {

using Json = nlohmann::json;
using update_service::UpdateService;
using update_service::UpdateSigner;

// Counts the calling thread alone, so only the difference between two calls on the same thread
// means anything.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// User plus system CPU time of the waited-for children, in milliseconds.
double children_cpu_ms() {
  // A running total over children that have ended and been reaped. It takes in curl once
  // run_command has closed its pipe, but not a client that is still running.
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long thread_minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A build of `mib` MiB that, if ever started, does nothing: a script line, then filler.
std::string write_build(const fs::path& path, int mib) {
  std::ofstream out(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string block(1 << 20, '\0');
  // Must not be zero: the shifts and xors below would then give zero forever. The state carries
  // over from block to block, so the filler does not repeat with each MiB.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j < block.size(); j += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(block.data() + j, &state, 8);
    }
    // Has to come before both the write and the digest update, so that the file and its digest
    // agree on these 12 bytes.
    if (i == 0) std::memcpy(block.data(), "#!/bin/true\n", 12);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    EVP_DigestUpdate(md.get(), block.data(), block.size());
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  return update::encode_hex(digest, length);
}

// verify_manifests leaves ZELKON_UPDATE_ENDPOINT set in this process, and Child appends its extra
// variables after the current environment. Without clearing it first, the client would be handed
// two values. Each failed step prints what it got and returns, leaving the clean-up to the
// destructors.
void apply_beside_curl(int mib) {
  ::unsetenv("ZELKON_UPDATE_ENDPOINT");  // the client gets the stand-in's address instead
  Scratch scratch("zelkon-update-bench");
  const fs::path build = scratch.root() / "build";
  const std::string digest = write_build(build, mib);
  // The size is complete here because write_build's stream was closed when that function returned.
  const std::uint64_t size = fs::file_size(build);
  auto signer = UpdateSigner::create("zelk-900000000009").value();
  auto service = UpdateService::start().value();
  service->serve_file("build", {.content = build, .chunk_size = 1 << 20});
  // Digest and size are taken from the file just written, so the manifest describes the very bytes
  // served as `build`.
  const std::string manifest =
      Json{{"version", "9.0.0"},
           {"platforms",
            {{"linux-x86_64", {{"file", "build"}, {"sha256", digest}, {"size", size}}}}}}
          .dump();
  service->set_version_answer({.status = 200,
                               .body = Json{{"version", "9.0.0"},
                                            {"signed_manifest", Json::parse(manifest)},
                                            {"key_id", signer->key_id()},
                                            {"signature", signer->sign_manifest(manifest).value()}}
                                           .dump()});
  const std::string url = service->base_url() + "/downloads/build";

  // curl into a file in the same folder, as the apply does.
  const fs::path curl_out = scratch.root() / "curl-out";
  const double children_before = children_cpu_ms();
  auto start = Clock::now();
  // The body goes to the file, so a good run returns an empty string. That still counts as
  // success, since the test is on the optional and not on its text; --fail turns an HTTP error
  // status into a failed command.
  if (!run_command(fmt::format("curl -sS --fail -o '{}' '{}'", curl_out.string(), url))) {
    fmt::print("curl failed\n");
    return;
  }
  const double curl_seconds = seconds_since(start);
  const double curl_cpu_ms = children_cpu_ms() - children_before;
  fs::remove(curl_out);

  const fs::path bin = scratch.root() / "bin";
  fs::create_directories(bin);
  // The client runs from a copy, so an apply that replaces its own executable leaves the built
  // binary untouched.
  fs::copy_file(ZELKON_CLIENT_BINARY, bin / "zelkon-client");
  // Declared after the scratch folder and the service, so it is destroyed before them: the client
  // is stopped while its files and its server still exist.
  Child client({(bin / "zelkon-client").string(), "start", "--headless", "--port", "0", "--config",
                (scratch.root() / "config.yaml").string(), "--database",
                (scratch.root() / "state.zelkon").string()},
               {"ZELKON_UPDATE_ENDPOINT=" + service->base_url(),
                "ZELKON_TEST_PUBLIC_KEY=" + signer->test_public_key()});
  const std::string marker = "listening on 127.0.0.1:";
  if (!client.wait_for_output(marker, std::chrono::seconds(30))) {
    fmt::print("client did not start:\n{}\n", client.output());
    return;
  }
  const std::string out = client.output();
  // The port is read back from the output because the client was started with port 0. stoi stops
  // at the first non-digit after the marker.
  const int port = std::stoi(out.substr(out.find(marker) + marker.size()));
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(std::chrono::seconds(600));
  auto check = http.Post("/api/v1/update/check", "", "application/json");
  if (!check || Json::parse(check->body)["available"] != true) {
    fmt::print("check failed: {}\n", check ? check->body : "no answer");
    return;
  }
  const std::string pid = std::to_string(client.pid());
  // VmHWM is a high-water mark, so this already includes the start-up peak, and later readings of
  // it start from there.
  const long rss_before = status_kib(pid, "VmHWM");
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  // The figure disappears with the process, so it is sampled while the client lives. Once it is
  // gone status_kib gives -1, which max() discards.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), status_kib(pid, "VmHWM"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const double cpu_before = cpu_ms(client.pid());
  start = Clock::now();
  std::string lines;
  double apply_seconds = 0;
  double apply_cpu_ms = 0;
  httplib::Request request;
  request.method = "POST";
  request.path = "/api/v1/update/apply";
  // The word may be split between two pieces, so the search runs over all text received so far. An
  // `apply_seconds` of 0 means "not seen yet", which keeps later pieces from moving the end time.
  // CPU time and peak are read right here, as the client may be gone by the next sample.
  request.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
    lines.append(data, n);
    if (apply_seconds == 0 && lines.find("\"complete\"") != std::string::npos) {
      apply_seconds = seconds_since(start);
      apply_cpu_ms = cpu_ms(client.pid()) - cpu_before;
      peak = std::max(peak.load(), status_kib(pid, "VmHWM"));
    }
    return true;
  };
  http.send(request);
  // The sampler must be stopped and joined before any return below, since destroying a joinable
  // thread ends the program.
  done = true;
  sampler.join();
  // Relies on the client ending by itself: wait() sends no signal and has no time limit.
  const int exit_status = client.wait();
  if (apply_seconds == 0) {
    fmt::print("apply did not complete:\n{}\n",
               lines.substr(lines.size() > 400 ? lines.size() - 400 : 0));
    return;
  }
  // Both sides moved the same size, so the ratio of rates is curl's time over the apply's: 2.0 s
  // against 2.5 s gives 0.80.
  const double mib_total = static_cast<double>(size) / (1 << 20);
  fmt::print(
      "apply of a {} MiB build: {:.2f} s ({:.0f} MiB/s, digest included); curl: {:.2f} s "
      "({:.0f} MiB/s); ratio {:.2f} (goal >= 0.8)\n",
      mib, apply_seconds, mib_total / apply_seconds, curl_seconds, mib_total / curl_seconds,
      curl_seconds / apply_seconds);
  fmt::print("CPU time: the client {:.0f} ms during the apply, curl {:.0f} ms\n", apply_cpu_ms,
             curl_cpu_ms);
  fmt::print(
      "client peak RSS: {:.1f} MiB before the apply, {:.1f} MiB at its end (goal flat, "
      "< 64 MiB); exit status {}\n",
      rss_before / 1024.0, peak.load() / 1024.0, exit_status);
}

// Signs generated manifests with a fresh key that it first registers as trusted, then times the
// whole verification and after that its growing steps one by one.
void verify_manifests(int largest) {
  auto signer = UpdateSigner::create("zelk-900000000010").value();
  ::setenv("ZELKON_UPDATE_ENDPOINT", "http://127.0.0.1:9", 1);
  update::PublicKey key{};
  auto bytes = update::decode_hex(signer->public_key_hex()).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  update::add_test_trust_key(signer->key_id(), key);
  // With 10000 this gives 1000, 5000 and 10000 entries, enough to see whether the time grows in
  // proportion.
  for (int entries : {largest / 10, largest / 2, largest}) {
    Json platforms = Json::object();
    for (int i = 0; i < entries; ++i) {
      // The running number makes each key unique, so no entry overwrites another: 10 gives
      // "os10-arch3", with a digest of 64 times "a".
      platforms[fmt::format("os{}-arch{}", i, i % 7)] = {
          {"file", fmt::format("zelkon-client-{}", i)},
          {"sha256", std::string(64, "0123456789abcdef"[i % 16])},
          {"size", 1000000 + i}};
    }
    const std::string text = Json{{"version", "9.0.0"}, {"platforms", platforms}}.dump();
    platforms = Json();
    const std::string signature = signer->sign_manifest(text).value();
    // Read from its text, as the update check reads an answer.
    const std::optional<Json> value = model::from_json_bytes<model::JsonValue>(text).value();
    const Json& manifest = *value;
    const std::optional<std::string> key_id = signer->key_id();
    const std::optional<std::string> sig = signature;
    constexpr int kRounds = 20;
    // Wall time, and this thread's CPU time and page faults, which other load on the machine
    // does not inflate.
    double best = 1e9, best_cpu = 1e9;
    long faults = 0;
    for (int round = 0; round < kRounds; ++round) {
      // The wall clock is started last and read first, so the calls that read the other counters
      // stay out of its figure. `result` is destroyed at the end of the round, after all readings.
      const long faults_before = thread_minor_faults();
      const double cpu_before = thread_cpu_seconds();
      const auto start = Clock::now();
      auto result = update::verify_signed_manifest(value, key_id, sig, "9.0.0");
      best = std::min(best, seconds_since(start));
      best_cpu = std::min(best_cpu, thread_cpu_seconds() - cpu_before);
      faults += thread_minor_faults() - faults_before;
      if (!result) {
        fmt::print("verification failed: {}\n", result.error());
        return;
      }
    }
    // Where the time goes: the steps that grow with the manifest, each on its own.
    double canonical = 1e9, ed25519 = 1e9, parse = 1e9;
    // Decoded once outside the loop, so base64 is in none of the step figures.
    const auto signature_bytes = update::decode_base64_strict(signature).value();
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      auto message = update::canonical_json(manifest);
      canonical = std::min(canonical, seconds_since(start));
      start = Clock::now();
      auto verdict = update::ed25519_verify(key, message.value(), signature_bytes);
      ed25519 = std::min(ed25519, seconds_since(start));
      start = Clock::now();
      auto envelope = model::from_json_value<model::SignedManifest>(manifest);
      parse = std::min(parse, seconds_since(start));
      // Checked after the three timings; value_or(false) treats an error and a negative verdict
      // alike.
      if (!verdict.value_or(false) || !envelope) {
        fmt::print("a verification step failed\n");
        return;
      }
    }
    // Each step time is the minimum of its own rounds, so the three need not add up to the total.
    // Page faults are an average over the rounds instead.
    fmt::print(
        "verify a manifest of {:>6} platform entries ({:.1f} KiB): {:.2f} ms (best of {}; "
        "goal < 10 ms at 10,000), CPU {:.2f} ms, {} page faults; canonical form {:.2f} ms, "
        "Ed25519 {:.2f} ms, envelope read {:.2f} ms\n",
        entries, text.size() / 1024.0, best * 1000, kRounds, best_cpu * 1000, faults / kRounds,
        canonical * 1000, ed25519 * 1000, parse * 1000);
  }
}

}  // namespace
}  // namespace zelkon::bench

int main() {
  // env_int turns text that is no number into 0. The floor of 10 keeps the smallest manifest, a
  // tenth of the largest, at one entry or more.
  zelkon::bench::verify_manifests(
      std::max(10, zelkon::bench::env_int("ZELKON_BENCH_MANIFEST_ENTRIES", 10000)));
  zelkon::bench::apply_beside_curl(
      std::max(1, zelkon::bench::env_int("ZELKON_BENCH_UPDATE_MIB", 512)));
  return 0;
}
