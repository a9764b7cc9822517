// Tests of the apply's parts that the end-to-end tests cannot reach: quoting, the relaunch
// script, progress forms, and failures before and during the download.
#include "update/update_apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "model/json.h"
#include "update/strict_codecs.h"
#include "update/trust_keys.h"
#include "update_service.h"
#include "update_signer.h"

namespace zelkon::update {
namespace {
namespace fs = std::filesystem;
using update_service::ServedFile;
using update_service::UpdateService;
using update_service::UpdateSigner;

// Each text is checked twice: against the expected quoting, and by letting a real sh read the
// quoted form back. An apostrophe ends the quoted run, is written escaped outside it and opens a
// new run, so it's becomes 'it'\''s'. Everything else, line breaks included, stands unchanged
// between the apostrophes.
TEST(ShellQuote, EveryTextIsOneWord) {
  const struct {
    std::string_view text, quoted;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"$HOME `x` \"q\" \\ ; & |", "'$HOME `x` \"q\" \\ ; & |'"},
      {"''", "''\\'''\\'''"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell_quote(c.text), c.quoted);
    // sh reads it back as the same single word.
    const fs::path out = fs::temp_directory_path() / ("zelkon-quote-" + std::to_string(::getpid()));
    // The script first writes the argument count and the text, then makes the quoted text its
    // positional parameters and appends the new count. No arguments follow the script, so for it's
    // the file holds "0|it's1". A text that split into several words, or an empty one that
    // vanished, would change the last digit.
    ASSERT_TRUE(update_service::run_program(
        {"/bin/sh", "-c",
         "printf '%s|%s' \"$#\" " + shell_quote(c.text) + " > " + out.string() + "; set -- " +
             shell_quote(c.text) + "; printf '%s' \"$#\" >> " + out.string()}));
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    fs::remove(out);
    EXPECT_EQ(got, "0|" + std::string(c.text) + "1");
  }
}

// The directory holds an apostrophe and one argument a space, so a path or argument left unquoted
// would show. The order matters: kill -0 sends no signal and only asks whether process 42 still
// exists, and the move must wait until it does not. The closing & lets the shell end without
// waiting for the restarted client.
TEST(RelaunchScript, WaitsMovesAndStartsWithTheArguments) {
  EXPECT_EQ(relaunch_script(42, "/opt/it's/zelkon-client", "/opt/it's/zelkon-client.new",
                            {"start", "--config", "/a b/c.yaml"}),
            "while kill -0 42 2>/dev/null; do sleep 0.2; done; "
            "mv '/opt/it'\\''s/zelkon-client.new' '/opt/it'\\''s/zelkon-client'; "
            "chmod +x '/opt/it'\\''s/zelkon-client'; "
            "'/opt/it'\\''s/zelkon-client' 'start' '--config' '/a b/c.yaml' &");
  EXPECT_EQ(staged_file_name(), "zelkon-client.new");
  EXPECT_EQ(platform_entry_missing("linux-x86_64").message,
            "signed envelope has no entry for platform linux-x86_64");
  // Encoding works on bytes: the two UTF-8 bytes of ü become %C3 and %BC, while the dot and the
  // tilde are unreserved and stay.
  EXPECT_EQ(encode_url_segment("zelkon client+1.0~ü"), "zelkon%20client%2B1.0~%C3%BC");
}

class ApplyTest : public ::testing::Test {
 protected:
  // One signer serves the whole suite. release() hands its ownership to the static raw pointer, so
  // TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { signer_ = UpdateSigner::create("zelk-900000000003")->release(); }
  static void TearDownTestSuite() { delete signer_; }

  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, which is why it gets a mutable string.
    std::string pattern = (fs::temp_directory_path() / "zelkon-apply-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    service_ = std::move(*UpdateService::start());
    ::setenv("ZELKON_UPDATE_ENDPOINT", service_->base_url().c_str(), 1);
    PublicKey key{};
    auto bytes = decode_hex(signer_->public_key_hex()).value();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    // Without this the manifests signed by signer_ would name a key that the verification does not
    // know.
    add_test_trust_key(signer_->key_id(), key);
    fs::create_directories(dir_ / "bin");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement;
    // the same holds for the build file below.
    std::ofstream(dir_ / "bin" / "zelkon-client") << "old";
    // 307200 bytes, far more than the 1000 at which later tests cut the body or set the signed
    // size.
    content_ = std::string(300 * 1024, 'n');
    std::ofstream(dir_ / "build", std::ios::binary) << content_;
  }
  void TearDown() override {
    ::unsetenv("ZELKON_UPDATE_ENDPOINT");
    std::error_code ignored;
    // The overload with an error code does not throw when the removal fails, so cleaning up cannot
    // fail a test.
    fs::remove_all(dir_, ignored);
  }

  // A status as a verified check of `manifest_json` stores it.
  model::UpdateStatus status(const std::string& manifest_json) {
    model::UpdateStatus s;
    s.available = true;
    s.latest_version = "0.2.0";
    s.signed_manifest = model::json_value_from_bytes(manifest_json).value();
    s.key_id = signer_->key_id();
    // The signature is made from the text passed in. A test that changes signed_manifest
    // afterwards therefore keeps a signature that no longer fits, which is how the tampered case
    // is built.
    s.signature = signer_->sign_manifest(manifest_json).value();
    return s;
  }
  // Both values are pasted in without JSON escaping, so callers must pass text that needs none.
  // The version is the same 0.2.0 that status() announces.
  std::string manifest(std::string_view file, std::string_view sha256) {
    return R"({"version":"0.2.0","platforms":{"linux-x86_64":{"file":")" + std::string(file) +
           R"(","sha256":")" + std::string(sha256) + R"("}}})";
  }
  // The digest comes from the sha256sum program, so the client's own hashing is not checked
  // against itself. The program prints the digest and then the file name; reading one word keeps
  // the digest only. The output lies beside bin, not in it, because a test counts the entries of
  // bin.
  std::string content_digest() {
    const fs::path out = dir_ / "digest";
    update_service::run_program({"/usr/bin/sha256sum", (dir_ / "build").string()}, out);
    std::ifstream in(out);
    std::string text;
    in >> text;
    return text;
  }

  struct Outcome {
    std::string error;  // "ok" or the message
    std::vector<model::UpdateProgress> events;
  };
  Outcome apply(const model::UpdateStatus& s, fs::path executable = {}) {
    // An executable is passed in every case, since the default would be the running test program
    // itself.
    if (executable.empty()) executable = dir_ / "bin" / "zelkon-client";
    auto channel = std::make_shared<ProgressChannel>(1024);
    Outcome outcome;
    {
      ProgressSender sender(channel);
      // No progress between the first and last downloading event, however slow the machine:
      // the throttle itself is measured end to end.
      ApplyOptions options{.executable = executable,
                           .arguments = std::vector<std::string>{},
                           .progress_interval = std::chrono::hours(1)};
      auto result = apply_update(s, sender, options);
      // Only the outermost message is kept; the tests do not look at the cause.
      outcome.error = result ? "ok" : result.error().message;
    }
    // The channel is read only after the apply has returned and the sender is gone. A wait of zero
    // takes what is queued and ends at the first result that is not an event.
    for (;;) {
      auto received = channel->receive_for(std::chrono::milliseconds(0));
      if (received.status != ProgressChannel::Received::Status::kEvent) break;
      outcome.events.push_back(received.event);
    }
    return outcome;
  }

  static UpdateSigner* signer_;
  fs::path dir_;
  std::unique_ptr<UpdateService> service_;
  // The bytes of the build file, kept to compare with the staged file.
  std::string content_;
};
UpdateSigner* ApplyTest::signer_ = nullptr;

TEST_F(ApplyTest, FailuresBeforeTheDownload) {
  model::UpdateStatus no_version = status(manifest("build", "00"));
  no_version.latest_version.reset();
  // Changed after signing, so the signature belongs to the manifest that named "build".
  model::UpdateStatus tampered = status(manifest("build", "00"));
  (*tampered.signed_manifest)["platforms"]["linux-x86_64"]["file"] = "other";
  // The bad file names are signed correctly, so these cases show that a valid signature alone does
  // not get a name accepted. The digest "00" is never compared, as each case ends earlier.
  const struct {
    std::string_view name;
    model::UpdateStatus status;
    std::string error;
  } cases[] = {
      {"no version", no_version, "no latest_version in update info"},
      {"tampered", tampered, "manifest signature verify failed at apply time"},
      {"no entry", status(R"({"version":"0.2.0"})"),
       "signed envelope has no entry for platform linux-x86_64"},
      {"two segments", status(manifest("../zelkon-client", "00")),
       "signed file name ../zelkon-client is not a single path segment"},
      {"dot dot", status(manifest("..", "00")), "signed file name .. is not a single path segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = apply(c.status);
    EXPECT_EQ(outcome.error, c.error);
    // Not even the first downloading event may be sent before these checks have passed.
    EXPECT_TRUE(outcome.events.empty());
  }
  // Looked at once after the loop, this covers all the cases: none of them asked the service for a
  // file.
  EXPECT_TRUE(service_->download_targets().empty());
}

TEST_F(ApplyTest, DownloadWithoutLengthReportsTotalZeroAndUpperCaseDigestMatches) {
  service_->serve_file("build", {.content = dir_ / "build", .content_length = false});
  std::string digest = content_digest();
  // The cast is needed because toupper is undefined for negative char values.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Outcome outcome = apply(status(manifest("build", digest)));
  EXPECT_EQ(outcome.error, "ok");
  // An assertion that stops the test, because the lines below index the events. The one-hour
  // interval suppresses everything between the first and last downloading event, which leaves two
  // of those and one each for verifying, staging and complete.
  ASSERT_EQ(outcome.events.size(), 5u) << "a download sends two downloading events";
  EXPECT_EQ(outcome.events[0], model::UpdateProgress::downloading(0, 0));
  // The last event carries all 307200 bytes, while the total stays 0 because the answer named no
  // length.
  EXPECT_EQ(outcome.events[1], model::UpdateProgress::downloading(content_.size(), 0));
  EXPECT_EQ(outcome.events[2], model::UpdateProgress::verifying());
  EXPECT_EQ(outcome.events[3], model::UpdateProgress::staging());
  EXPECT_EQ(outcome.events[4], model::UpdateProgress::complete());
  // The staged file is still there after a successful apply because the relauncher moves it only
  // once this process has ended.
  const fs::path staged = dir_ / "bin" / "zelkon-client.new";
  std::ifstream in(staged, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), content_);
  struct stat info {};
  ASSERT_EQ(::stat(staged.c_str(), &info), 0);
  // The mask drops the file type bits. The staged file is executable already, before the relaunch
  // script runs its chmod.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(ApplyTest, DownloadFailuresLeaveNothingBehind) {
  const std::string staged = (dir_ / "bin" / "zelkon-client.new").string();
  const std::string download = "download " + service_->base_url() + "/downloads/build -> " + staged;
  // The staged file of an earlier apply is never mistaken for a new one.
  const struct {
    std::string_view name;
    ServedFile served;
    // The cut and status cases carry the right digest and still expect the download message, so
    // they show that the transfer itself failed and not the comparison. An empty digest counts as
    // a mismatch, not as a reason to skip the check.
    std::string sha256;
    std::string error;
  } cases[] = {
      {"empty sha256", {.content = dir_ / "build"}, "", "sha256 verify failed for " + staged},
      {"wrong sha256",
       {.content = dir_ / "build"},
       std::string(64, '0'),
       "sha256 verify failed for " + staged},
      {"cut with length",
       {.content = dir_ / "build", .cut_after = 1000},
       content_digest(),
       download},
      {"cut without length",
       {.content = dir_ / "build", .content_length = false, .cut_after = 1000},
       content_digest(),
       download},
      {"500", {.content = dir_ / "build", .status = 500}, content_digest(), download},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->serve_file("build", c.served);
    const Outcome outcome = apply(status(manifest("build", c.sha256)));
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(fs::exists(staged));
    // Counting entries also finds a leftover temporary file whose name the test does not know; the
    // one entry allowed is the old executable.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "bin")) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left";
  }
}

TEST_F(ApplyTest, ABodyLongerThanTheSignedSizeIsRefused) {
  const std::string staged = (dir_ / "bin" / "zelkon-client.new").string();
  const std::string download = "download " + service_->base_url() + "/downloads/build -> " + staged;
  // The digest is right for the whole file, so only the signed size of 1000 against 307200 served
  // bytes can make the apply fail.
  const std::string sized = R"({"version":"0.2.0","platforms":{"linux-x86_64":{"file":"build",)"
                            R"("size":1000,"sha256":")" +
                            content_digest() + R"("}}})";
  // With a length the excess can be seen from the answer's head; without one it shows only as the
  // body arrives.
  for (bool length : {true, false}) {
    SCOPED_TRACE(length);
    service_->serve_file("build", {.content = dir_ / "build", .content_length = length});
    const Outcome outcome = apply(status(sized));
    EXPECT_EQ(outcome.error, download);
    EXPECT_FALSE(fs::exists(staged));
  }
}

TEST_F(ApplyTest, AnExecutableDirectoryThatCannotHoldTheFileFailsTheDownload) {
  // A file where the directory should be: refused for root too.
  service_->serve_file("build", {.content = dir_ / "build"});
  // The parent of this path is the regular file written by SetUp, so the staged path lies beneath
  // a file and cannot be created.
  const fs::path executable = dir_ / "bin" / "zelkon-client" / "inner";
  const Outcome outcome = apply(status(manifest("build", content_digest())), executable);
  EXPECT_EQ(outcome.error, "download " + service_->base_url() + "/downloads/build -> " +
                               (executable.parent_path() / "zelkon-client.new").string());
}

}  // namespace
}  // namespace zelkon::update
