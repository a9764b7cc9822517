// Self-update end to end: the update check's outcomes at start-up and on request, forged and
// damaged updates that are never installed, and a good apply that relaunches the new build
// with the original arguments.
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "update_e2e_util.h"

namespace zelkon::e2e {
namespace {

// A hanging version answer keeps the start-up check open, so the record from before the check can
// be read over HTTP. Replacing the answer then lets that same check finish, and polling sees its
// result.
TEST_F(UpdateE2E, StartUpCheckFillsTheStatusAndAsksForThisPlatform) {
  // Must come before start_client: the client checks as it starts, and the service's default 404
  // could otherwise be stored before the initial record is read.
  service_->set_version_answer({.hang = true});
  const int port = start_client();
  ASSERT_GT(port, 0) << client_->log();
  // While the start-up check waits for its answer the status is the initial record.
  ASSERT_TRUE(wait_until([&] { return !service_->version_queries().empty(); }, kStartDeadline));
  httplib::Client http("127.0.0.1", port);
  auto initial = http.Get("/api/v1/update/status");
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->get_header_value("Content-Type"), "application/json");
  // The body is compared as text, not as parsed JSON, because parsing would lose the order of the
  // members. It also pins that unknown values appear as null and that key_id and signed_manifest
  // are absent.
  EXPECT_EQ(initial->body,
            R"({"available":false,"current_version":"0.1.0","latest_version":null,)"
            R"("release_notes_url":null,"download_url":null,"size":null,"sha256":null,)"
            R"("platform":"linux-x86_64","last_checked":null,"error":null})");
  // The answer arrives: the start-up check stores a verified newer version.
  answer(200, signed_answer("0.2.0", manifest("0.2.0", "zelkon-client-0.2.0", "ab", 3)));
  Json status;
  // last_checked turns non-null only when the check has stored its result, so it marks the end of
  // the wait. The is_object test comes first because get_json gives a null or discarded value when
  // the request or the parse fails.
  ASSERT_TRUE(wait_until(
      [&] {
        status = get_json(port, "/api/v1/update/status");
        return status.is_object() && !status["last_checked"].is_null();
      },
      kStartDeadline));
  // The manifest's digest "ab" is no real SHA-256, yet the update counts as available: a check
  // verifies the signature and compares versions, while the file itself is tested only by an
  // apply.
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["latest_version"], "0.2.0");
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(status["key_id"], signer_->key_id());
  EXPECT_EQ(service_->version_queries().front(), "os=linux&arch=x86_64");
}

// Runs one client through a table of answers, so each row also shows that a check replaces the
// whole record of the row before. The start-up check must be over first, or its late result could
// overwrite a row's.
TEST_F(UpdateE2E, CheckOutcomesOnRequest) {
  const int port = start_client_after_startup_check();
  ASSERT_GT(port, 0) << client_->log();
  const std::string good = manifest("0.2.0", "zelkon-client-0.2.0", "ab", 3);
  Json bad_signature = signed_answer("0.2.0", good);
  // A well-formed signature from the trusted key, but over other text. It decodes and has the
  // right length, so only the verification itself can refuse it.
  bad_signature["signature"] = signer_->sign_bytes("something else").value();
  // The same signed data as a bare array, where position takes the place of member names. The row
  // expects the same result as the named form.
  Json array_form =
      Json::array({"0.2.0", nullptr, "n", "linux-x86_64", "d", 3, "00", Json::parse(good),
                   signer_->key_id(), signer_->sign_manifest(good).value()});
  Json empty_platform = signed_answer("0.2.0", good);
  empty_platform["platform"] = "";
  // Two outcomes look alike but differ in last_checked. 404 and 503 count as completed checks that
  // found nothing, while 500, 204 and unreadable bodies give an error and leave last_checked null.
  // A bad signature sits between: it is checked and names the version, but does not offer it.
  const struct {
    std::string_view name;
    update_service::VersionAnswer answer;
    Json error;  // null or the exact text
    bool checked;
    bool available;
    Json latest;
  } cases[] = {
      {"404", {.status = 404}, nullptr, true, false, nullptr},
      {"503", {.status = 503}, nullptr, true, false, nullptr},
      {"500", {.status = 500}, "server returned 500 Internal Server Error", false, false, nullptr},
      {"204", {.status = 204}, "server returned 204 No Content", false, false, nullptr},
      {"malformed",
       {.status = 200, .body = "{\"version\":"},
       "parse: error decoding response body",
       false,
       false,
       nullptr},
      {"no version",
       {.status = 200, .body = "{}"},
       "parse: error decoding response body",
       false,
       false,
       nullptr},
      {"bad signature",
       {.status = 200, .body = bad_signature.dump()},
       "signature: ed25519 verification failed",
       true,
       false,
       "0.2.0"},
      {"verified older",
       {.status = 200, .body = signed_answer("0.0.9", manifest("0.0.9", "f", "ab", 3)).dump()},
       nullptr,
       true,
       false,
       "0.0.9"},
      {"verified equal",
       {.status = 200, .body = signed_answer("0.1.0", manifest("0.1.0", "f", "ab", 3)).dump()},
       nullptr,
       true,
       false,
       "0.1.0"},
      {"verified newer",
       {.status = 200, .body = signed_answer("0.2.0", good).dump()},
       nullptr,
       true,
       true,
       "0.2.0"},
      {"array form", {.status = 200, .body = array_form.dump()}, nullptr, true, true, "0.2.0"},
      {"404 after newer clears", {.status = 404}, nullptr, true, false, nullptr},
      {"empty platform",
       {.status = 200, .body = empty_platform.dump()},
       nullptr,
       true,
       true,
       "0.2.0"},
  };
  // The order of the rows matters. "500" follows "503", which set last_checked, and still expects
  // null; "404 after newer clears" needs the newer version stored by the row before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->set_version_answer(c.answer);
    const Json status = post_check(port);
    // The status is const, and operator[] on a const Json has no defined result for a missing
    // member, so a failed request has to stop the test here.
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["error"], c.error);
    EXPECT_EQ(!status["last_checked"].is_null(), c.checked);
    EXPECT_EQ(status["available"], c.available);
    EXPECT_EQ(status["latest_version"], c.latest);
    EXPECT_EQ(status["current_version"], "0.1.0");
    EXPECT_EQ(status["platform"], "linux-x86_64");
    // Without a version, signed_manifest is left out altogether while download_url stays as null,
    // hence contains for one and is_null for the other.
    EXPECT_EQ(status.contains("signed_manifest"), !c.latest.is_null());
    EXPECT_EQ(status["download_url"].is_null(), c.latest.is_null());
    // The status route reads back what the check stored.
    EXPECT_EQ(get_json(port, "/api/v1/update/status"), status);
  }
}

TEST_F(UpdateE2E, NetworkFailureAtStartUp) {
  const int dead = test_support::free_loopback_port();
  // Replaces the endpoint chosen in SetUp. It has to happen before start_client, since the client
  // process gets its environment when it is launched.
  sandbox_.set_env("ZELKON_UPDATE_ENDPOINT", "http://127.0.0.1:" + std::to_string(dead));
  const int port = start_client();
  ASSERT_GT(port, 0) << client_->log();
  Json status;
  // Waits for the error instead of last_checked, because a network failure leaves last_checked
  // null and that wait would run to its deadline.
  ASSERT_TRUE(wait_until(
      [&] {
        status = get_json(port, "/api/v1/update/status");
        return status.is_object() && !status["error"].is_null();
      },
      kStartDeadline));
  // Only the part up to the colon is fixed; what follows is the connection error's own text and is
  // not compared.
  const std::string prefix =
      "network: error sending request for url (http://127.0.0.1:" + std::to_string(dead) +
      "/api/version?os=linux&arch=x86_64): ";
  EXPECT_TRUE(status["error"].get<std::string>().starts_with(prefix)) << status.dump();
  EXPECT_TRUE(status["last_checked"].is_null());
}

// A check waits on the update service for up to its time-out: with eight of them waiting on
// a service that does not answer, the status route still answers before any has finished.
TEST_F(UpdateE2E, ChecksDoNotHoldTheServersWorkers) {
  const int port = start_client_after_startup_check();
  ASSERT_GT(port, 0) << client_->log();
  // Taken after the start-up check has settled, so the growth counts only the eight callers. If
  // one query came before, the wait below ends at nine.
  const std::size_t before = service_->version_queries().size();
  service_->set_version_answer({.hang = true});
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      post_check(port);
      ++finished;
    });
  }
  ASSERT_TRUE(wait_until([&] { return service_->version_queries().size() >= before + 8; },
                         kStartDeadline));
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(std::chrono::seconds(5));
  auto status = http.Get("/api/v1/status");
  // Read before the answer below is set, since that answer releases the callers and they would
  // then start to count themselves as finished.
  const int finished_when_answered = finished.load();
  answer(404, Json::object());
  for (auto& c : callers) c.join();
  // Checked only after the joins: leaving the test with a joinable thread in the vector would end
  // the whole process through std::terminate.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(finished_when_answered, 0);
  EXPECT_EQ(finished.load(), 8);
}

TEST_F(UpdateE2E, ApplyBeforeAnyCheckIsRefused) {
  // Keeps the start-up check from storing a result, so the apply finds no record of an update at
  // all.
  service_->set_version_answer({.hang = true});
  const int port = start_client();
  ASSERT_GT(port, 0) << client_->log();
  const ApplyAnswer apply = post_apply(port);
  EXPECT_EQ(apply.status, 409);
  EXPECT_EQ(apply.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(apply.body, "no update available");
}

// Every case is announced as 0.2.0; none may leave anything but the old executable.
TEST_F(UpdateE2E, ForgedOrDamagedUpdatesAreNeverInstalled) {
  const int port = start_client_after_startup_check();
  ASSERT_GT(port, 0) << client_->log();
  const fs::path record = sandbox_.root() / "relaunched";
  // If this script ever ran, it would create the record file, so the record's absence at the end
  // shows that no row got as far as starting a new build.
  const fs::path build = new_build(record);
  const std::string build_bytes = read_file(build);
  // sha256sum prints the digest before the file name; its first 64 characters are the 32 bytes in
  // hex.
  const std::string digest = [&] {
    fs::path out = sandbox_.root() / "digest";
    update_service::run_program({"/usr/bin/sha256sum", build.string()}, out);
    return read_file(out).substr(0, 64);
  }();
  const std::uint64_t size = build_bytes.size();
  const fs::path truncated = sandbox_.root() / "truncated";
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is served.
  std::ofstream(truncated, std::ios::binary) << build_bytes.substr(0, size / 2);
  const fs::path longer = sandbox_.root() / "longer";
  std::ofstream(longer, std::ios::binary) << build_bytes << "# more\n";
  const std::string staged = (bin() / "zelkon-client.new").string();
  auto download_error = [&](std::string_view file) {
    return "download " + service_->base_url() + "/downloads/" + std::string(file) + " -> " + staged;
  };
  const std::string good = manifest("0.2.0", "build", digest, size);
  // Starts from a correctly signed answer and applies one change without signing again, so each
  // row built this way differs from a good update in a single point.
  auto with = [&](auto change) {
    Json answer = signed_answer("0.2.0", good);
    change(answer);
    return answer;
  };
  // Carries the trusted key's id but another key, so the lookup by id succeeds and the refusal has
  // to come from the verification.
  auto other_key = update_service::UpdateSigner::create(signer_->key_id()).value();
  const std::string signature = signer_->sign_manifest(good).value();
  std::string url_safe = signature;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // The number is exactly 2^53. From there on a double no longer tells neighbouring integers
  // apart: 2^53 + 1 rounds to 2^53.
  const std::string big = R"({"version":"0.2.0","n":9007199254740992})";
  // Correctly signed, but only for another architecture. The check accepts it and the apply is
  // what fails.
  const std::string no_entry =
      R"({"version":"0.2.0","platforms":{"linux-aarch64":{"file":"build","sha256":"00"}}})";

  struct Case {
    std::string name;
    Json answer;
    std::optional<update_service::ServedFile> served;
    // The check's error when the answer is refused there (apply then answers 409), else the
    // stream's last line.
    std::string check_error;
    std::string stream_error;
  };
  // A 64-byte signature takes 88 base64 characters, the last two of them padding; cutting at the
  // first '=' leaves 86, which is no multiple of 4. The 84 letters of the next row decode to 84 /
  // 4 * 3 = 63 bytes, one too few. The rows with an empty check_error pass the check and fail in
  // the apply: on the digest, during the download or for want of a platform entry.
  std::vector<Case> cases = {
      {"unknown key id",
       with([](Json& a) { a["key_id"] = "zelk-000000000000"; }),
       {},
       "signature: unknown key_id: zelk-000000000000",
       ""},
      {"another key",
       with([&](Json& a) { a["signature"] = other_key->sign_manifest(good).value(); }),
       {},
       "signature: ed25519 verification failed",
       ""},
      {"envelope version differs",
       signed_answer("0.2.0", manifest("0.2.1", "build", digest, size)),
       {},
       "signature: envelope version 0.2.1 != announced 0.2.0",
       ""},
      {"changed after signing",
       with([](Json& a) { a["signed_manifest"]["platforms"]["linux-x86_64"]["file"] = "evil"; }),
       {},
       "signature: ed25519 verification failed",
       ""},
      {"unpadded",
       with([&](Json& a) { a["signature"] = signature.substr(0, signature.find('=')); }),
       {},
       "signature: decode signature: invalid base64 length 86 (not a multiple of 4)",
       ""},
      {"63-byte signature",
       with([](Json& a) { a["signature"] = std::string(84, 'A'); }),
       {},
       "signature: signature wrong length: expected 64, got 63",
       ""},
      {"2^53",
       signed_answer("0.2.0", big),
       {},
       "signature: canonicalize envelope: integer 9007199254740992 has a magnitude of 2^53 or more",
       ""},
      {"wrong sha256",
       signed_answer("0.2.0", manifest("0.2.0", "build", std::string(64, 'a'), size)),
       update_service::ServedFile{.content = build}, "", "sha256 verify failed for " + staged},
      {"cut mid-body", signed_answer("0.2.0", good),
       update_service::ServedFile{.content = build, .cut_after = size / 2}, "",
       download_error("build")},
      {"truncated", signed_answer("0.2.0", good), update_service::ServedFile{.content = truncated},
       "", "sha256 verify failed for " + staged},
      {"longer than signed", signed_answer("0.2.0", good),
       update_service::ServedFile{.content = longer, .content_length = false}, "",
       download_error("build")},
      {"download 404", signed_answer("0.2.0", manifest("0.2.0", "missing file", digest, size)),
       std::nullopt, "", download_error("missing%20file")},
      {"no platform entry",
       signed_answer("0.2.0", no_entry),
       {},
       "",
       "signed envelope has no entry for platform linux-x86_64"},
  };
  // A signature containing neither '+' nor '/' reads the same in both alphabets. The row would
  // then hold a valid answer and be accepted, so it is added only when the texts differ.
  if (url_safe != signature) {
    cases.push_back(
        {"url-safe base64", with([&](Json& a) { a["signature"] = url_safe; }), {}, "", ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.served) service_->serve_file("build", *c.served);
    service_->set_version_answer({.status = 200, .body = c.answer.dump()});
    const Json status = post_check(port);
    ASSERT_TRUE(status.is_object());
    // Posted even when the check refused the answer, to show that the refusal left nothing behind
    // that an apply could use.
    const ApplyAnswer apply = post_apply(port);
    // This message goes on with details that depend on the signature, so only its beginning is
    // compared.
    if (c.name == "url-safe base64") {
      EXPECT_TRUE(status["error"].get<std::string>().starts_with(
          "signature: decode signature: invalid base64 character"));
      EXPECT_EQ(apply.status, 409);
    } else if (!c.check_error.empty()) {
      EXPECT_EQ(status["error"], c.check_error);
      EXPECT_EQ(status["available"], false);
      EXPECT_EQ(apply.status, 409);
      EXPECT_EQ(apply.body, "no update available");
    } else {
      EXPECT_EQ(status["available"], true) << status.dump();
      // A failing apply still answers 200, because the status goes out before the download has an
      // outcome. The last line of the stream tells how it ended.
      EXPECT_EQ(apply.status, 200);
      EXPECT_EQ(apply.content_type, "application/x-ndjson");
      ASSERT_FALSE(apply.lines.empty());
      EXPECT_EQ(apply.lines.back().second,
                R"({"phase":"error","message":)" + Json(c.stream_error).dump() + "}");
    }
    // The cheap test of time and size runs for each row; the comparison byte by byte follows once,
    // after the loop.
    EXPECT_TRUE(executable_untouched());
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(get_json(port, "/api/v1/status").is_object()) << "the client still answers";
  }
  // Nothing but the executable is left in its directory: failed downloads remove their files.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(bin())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(client_->process().running());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(executable_unchanged());
}

TEST_F(UpdateE2E, GoodApplyRelaunchesTheNewBuildWithTheOriginalArguments) {
  const fs::path record = sandbox_.root() / "relaunched";
  const fs::path build = new_build(record);
  // Padding makes the download take several progress intervals when served slowly.
  {
    // Appended as a shell comment, so the script still runs as before. The scope closes the
    // stream, so the digest and the size below are taken from the whole file.
    std::ofstream out(build, std::ios::binary | std::ios::app);
    out << "# " << std::string(2 * 1024 * 1024, 'x') << "\n";
  }
  const fs::path digest_out = sandbox_.root() / "digest";
  update_service::run_program({"/usr/bin/sha256sum", build.string()}, digest_out);
  std::string digest = read_file(digest_out).substr(0, 64);
  // The digest is signed in upper case, so the apply succeeds only if it compares hex digits
  // without regard to case.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::uint64_t size = fs::file_size(build);
  // The spaces must arrive percent-encoded in the download request, which is checked against the
  // recorded target further down.
  const std::string file = "zelkon client 0.2.0";
  // Two MiB in pieces of 128 KiB make about 17 pieces, so at 20 ms each the download lasts roughly
  // a third of a second.
  service_->serve_file(
      file,
      {.content = build, .chunk_delay = std::chrono::milliseconds(20), .chunk_size = 128 * 1024});
  // Set before the client starts, so the start-up check and the requested one get the same answer,
  // and it does not matter which of them stores its result last.
  answer(200, signed_answer("0.2.0", manifest("0.2.0", file, digest, size)));
  const int port = start_client();
  ASSERT_GT(port, 0) << client_->log();
  ASSERT_EQ(post_check(port)["available"], true);

  ApplyAnswer second;
  std::thread racer([&] {
    // Starts once the first apply is downloading.
    wait_until([&] { return !service_->download_targets().empty(); }, kStartDeadline);
    second = post_apply(port);
  });
  const ApplyAnswer apply = post_apply(port);
  // The racer writes second, so it may be read only after the join.
  racer.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "update already in progress");

  ASSERT_EQ(apply.status, 200) << client_->log();
  EXPECT_EQ(apply.content_type, "application/x-ndjson");
  // The shortest good stream has five lines: the first and last download events, verifying,
  // staging and complete.
  ASSERT_GE(apply.lines.size(), 5u) << apply.body;
  const std::size_t n = apply.lines.size();
  EXPECT_EQ(apply.lines[0].second,
            R"({"phase":"downloading","bytes":0,"total":)" + std::to_string(size) + "}");
  EXPECT_EQ(apply.lines[n - 4].second, R"({"phase":"downloading","bytes":)" + std::to_string(size) +
                                           R"(,"total":)" + std::to_string(size) + "}");
  EXPECT_EQ(apply.lines[n - 3].second, R"({"phase":"verifying"})");
  EXPECT_EQ(apply.lines[n - 2].second, R"({"phase":"staging"})");
  EXPECT_EQ(apply.lines[n - 1].second, R"({"phase":"complete"})");
  EXPECT_GT(n, 5u) << "a slow download reports progress between its first and last event";
  std::uint64_t last_bytes = 0;
  for (std::size_t i = 1; i + 4 < n; ++i) {
    const Json line = Json::parse(apply.lines[i].second);
    EXPECT_EQ(line["phase"], "downloading");
    EXPECT_GE(line["bytes"].get<std::uint64_t>(), last_bytes);
    last_bytes = line["bytes"].get<std::uint64_t>();
  }
  EXPECT_EQ(service_->download_targets().front(), "/downloads/zelkon%20client%200.2.0");

  // The client leaves through its ordinary shutdown and exits 0.
  const auto exit = client_->process().wait_exit(kExitDeadline);
  ASSERT_TRUE(exit.has_value());
  // WEXITSTATUS means something only when WIFEXITED holds; a client killed by a signal fails here
  // too.
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << client_->log();
  EXPECT_TRUE(client_->wait_for_log("stopping all sync runners", std::chrono::seconds(1)));
  EXPECT_TRUE(client_->wait_for_log("zelkon-client shut down gracefully", std::chrono::seconds(1)));
  // The relauncher swaps the new build in and starts it with the original arguments.
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, kStartDeadline));
  EXPECT_EQ(read_file(executable()), read_file(build));
  EXPECT_FALSE(fs::exists(bin() / "zelkon-client.new"));
  // The script writes to a temporary name and renames it, so a record that exists is complete. Its
  // first line is the script's own path, which shows that the new build ran from the old
  // executable's place.
  EXPECT_EQ(read_file(record),
            executable().string() + "\nstart\n--headless\n--port\n0\n--config\n" +
                config().string() + "\n--database\n" + database().string() + "\n");
}

// A shutdown while the download runs ends it: the client exits 0 within its bound and leaves
// neither a half download nor a staged file, also when nobody reads the progress any more.
TEST_F(UpdateE2E, ShutdownDuringAnApplyEndsItAndLeavesNothingBehind) {
  const fs::path build = sandbox_.root() / "served-build";
  {
    std::ofstream out(build, std::ios::binary);
    out << "#!/bin/sh\n# " << std::string(4 * 1024 * 1024, 'x') << "\n";
  }
  // At 64 KiB each 50 ms the download would take over three seconds.
  service_->serve_file(
      "slow-build",
      {.content = build, .chunk_delay = std::chrono::milliseconds(50), .chunk_size = 64 * 1024});
  const std::string digest(64, '0');  // never reached
  answer(200,
         signed_answer("0.2.0", manifest("0.2.0", "slow-build", digest, fs::file_size(build))));
  const int port = start_client();
  ASSERT_GT(port, 0) << client_->log();
  ASSERT_EQ(post_check(port)["available"], true);

  // The reader takes the first progress line and leaves.
  std::atomic<bool> first_line{false};
  std::thread reader([&] {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(std::chrono::seconds(30));
    httplib::Request request;
    request.method = "POST";
    request.path = "/api/v1/update/apply";
    // Returning false makes httplib abandon the request, so from here on the apply has no reader.
    request.content_receiver = [&](const char*, std::size_t, std::uint64_t, std::uint64_t) {
      first_line = true;
      return false;
    };
    http.send(request);
  });
  ASSERT_TRUE(wait_until([&] { return first_line.load(); }, kStartDeadline));
  reader.join();
  // The first progress line reports zero bytes and can arrive before the service has seen the
  // download request. Waiting for the request as well makes sure the signal falls into a running
  // download.
  ASSERT_TRUE(wait_until([&] { return !service_->download_targets().empty(); }, kStartDeadline));

  const auto signalled = Clock::now();
  client_->process().signal(SIGTERM);
  const auto exit = client_->process().wait_exit(kExitDeadline);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << client_->log();
  // Measured from just before the signal, as a bound of its own; kExitDeadline only limits how
  // long the test waits.
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(10));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(bin())) left.push_back(entry.path().filename());
  // Comparing names instead of a count makes a failure show which file was left behind.
  EXPECT_EQ(left, std::vector<std::string>{"zelkon-client"});
  EXPECT_TRUE(executable_unchanged());
  // Shows that the shutdown ended the apply as a failure, and that it had not already finished by
  // itself.
  EXPECT_TRUE(client_->wait_for_log("update apply failed", std::chrono::seconds(1)))
      << client_->log();
}

}  // namespace
}  // namespace zelkon::e2e
