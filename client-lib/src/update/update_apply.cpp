// The apply: proof, download with progress and digest, staging and the relauncher.
#include "update/update_apply.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "logging/log.h"
#include "model/json.h"
#include "remote/http_status.h"
#include "support/own_executable.h"
#include "support/unique_fd.h"
#include "update/signed_manifest.h"
#include "update/staged_writer.h"
#include "update/strict_codecs.h"
#include "update/update_endpoint.h"

// Installs a signed update over the running client. apply_update() verifies the manifest, picks
// this platform's entry, downloads the file into a temporary file beside the executable, compares
// its SHA-256 with the signed one and renames it to the staged name. It then spawns a detached
// shell that waits for this process to exit, moves the staged file over the executable and starts
// it again. Download connects the HTTP callbacks to StagedWriter and the progress events. The
// order matters: nothing gets the staged name before its digest has matched.
extern char** environ;

namespace zelkon::update {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCancelledMessage = "update cancelled: the client is shutting down";

std::string errno_text(int error) { return std::strerror(error); }

bool is_single_segment(std::string_view name) {
  // The length 3 is given because the literal contains a NUL, which would otherwise end the set
  // after the backslash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Arguments in /proc/self/cmdline each end with a NUL. Splitting there keeps empty arguments:
// "a\0\0b\0" gives "a", "" and "b". The first entry is dropped because the relaunch script names
// the executable itself.
std::optional<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    // Text without a final NUL: substr has already taken everything up to the end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program itself
  return args;
}

// The download into an open temporary file: progress, the signed size and the digest.
class Download {
 public:
  Download(int fd, ProgressSender& progress, std::optional<std::int64_t> signed_size,
           std::chrono::milliseconds interval)
      : writer_(fd), progress_(progress), signed_size_(signed_size), interval_(interval) {}

  // Returning false refuses the response; apply_update() then reports failure_ in place of the
  // HTTP client's own error.
  bool on_head(std::uint16_t status, const std::vector<remote::HttpHeader>& headers) {
    if (status < 200 || status > 299) return true;  // reported from the status afterwards
    for (const auto& header : headers) {
      if (header.name == "content-length")
        total_ = std::strtoull(header.value.c_str(), nullptr, 10);
    }
    // Without a content-length total_ is 0 and passes, so on_body() has to enforce the limit too.
    if (signed_size_ && total_ > static_cast<std::uint64_t>(*signed_size_)) {
      failure_ =
          fmt::format("announced length {} exceeds the signed size {}", total_, *signed_size_);
      return false;
    }
    started_ = true;
    // Starts the interval at the head, so the first event from on_body() comes at least one
    // interval after the zero event.
    last_event_ = Clock::now();
    progress_.send(model::UpdateProgress::downloading(0, total_));
    return true;
  }

  bool on_body(std::string_view chunk) {
    // Checked before the append, so no byte past the signed size reaches the writer. With a signed
    // size of 100 and 90 bytes received, a chunk of 11 is refused whole.
    if (signed_size_ && bytes_ + chunk.size() > static_cast<std::uint64_t>(*signed_size_)) {
      failure_ = fmt::format("body longer than the signed size {}", *signed_size_);
      return false;
    }
    if (!writer_.append(chunk)) {
      failure_ = writer_.failure();
      return false;
    }
    bytes_ += chunk.size();
    // Limits events to one per interval however small the chunks are; the last bytes may go
    // unreported until finish().
    if (const auto now = Clock::now(); now - last_event_ >= interval_) {
      progress_.send(model::UpdateProgress::downloading(bytes_, total_));
      last_event_ = now;
    }
    return true;
  }

  // Writes what is left and ends the digest: the lower-case hex SHA-256 of exactly the bytes
  // on disk, or false with failure() set.
  bool finish() {
    auto digest = writer_.finish();
    if (!digest) {
      failure_ = digest.error();
      return false;
    }
    digest_ = std::move(*digest);
    // When on_head() did not send the opening zero event, it is sent now, so listeners see a start
    // before the final count.
    if (!started_) progress_.send(model::UpdateProgress::downloading(0, total_));
    progress_.send(model::UpdateProgress::downloading(bytes_, total_));
    return true;
  }

  const std::string& hex_digest() const { return digest_; }
  const std::string& failure() const { return failure_; }

 private:
  // Holds the descriptor without owning it, so the file must stay open as long as this object
  // lives.
  StagedWriter writer_;
  ProgressSender& progress_;
  std::optional<std::int64_t> signed_size_;
  std::chrono::milliseconds interval_;
  std::uint64_t bytes_ = 0;
  // The announced length, or 0 when the response gave none.
  std::uint64_t total_ = 0;
  bool started_ = false;
  Clock::time_point last_event_{};
  std::string digest_;
  std::string failure_;
};

// Folds A to Z only, whatever the locale, which is enough for hex digits.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string staged_file_name() { return "zelkon-client.new"; }

ApplyError platform_entry_missing(std::string_view platform) {
  return {fmt::format("signed envelope has no entry for platform {}", platform)};
}

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Keeps the unreserved URL characters and writes each other byte as % and two hex digits: "a b+"
// becomes "a%20b%2B".
std::string encode_url_segment(std::string_view text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up format as two digits and not as a negative number.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// `kill -0` sends no signal and only tests whether the process exists, so the script polls every
// 0.2 seconds until `pid` is gone. Only then does it move the file, set the execute bit and start
// the client in the background. Paths and arguments are quoted, as they may contain spaces or
// shell characters.
std::string relaunch_script(pid_t pid, const fs::path& executable, const fs::path& staged,
                            const std::vector<std::string>& arguments) {
  const std::string exe = shell_quote(executable.string());
  std::string command = exe;
  for (const auto& argument : arguments) command += " " + shell_quote(argument);
  return fmt::format(
      "while kill -0 {} 2>/dev/null; do sleep 0.2; done; mv {} {}; chmod +x {}; {} &", pid,
      shell_quote(staged.string()), exe, exe, command);
}

std::expected<void, ApplyError> spawn_relauncher(pid_t pid, const fs::path& executable,
                                                 const fs::path& staged,
                                                 const std::vector<std::string>& arguments) {
  std::string script = relaunch_script(pid, executable, staged, arguments);
  // argv needs writable char pointers, so these are named strings that stay alive across the spawn
  // call.
  std::string sh = "/bin/sh", dash_c = "-c";
  char* argv[] = {sh.data(), dash_c.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Standard input, output and error go to /dev/null, and the restarted client inherits them from
  // the shell.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A session of its own: the relauncher outlives this process and its terminal's signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  // posix_spawn returns the error number itself, so errno is not consulted. The child is not
  // waited for: it runs until this process exits, and waiting here would block both.
  const int error = ::posix_spawn(&child, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0)
    return std::unexpected(ApplyError{"failed to spawn relauncher", errno_text(error)});
  return {};
}

std::expected<void, ApplyError> apply_update(const model::UpdateStatus& status,
                                             ProgressSender& progress,
                                             const ApplyOptions& options) {
  using std::unexpected;
  if (!status.latest_version) return unexpected(ApplyError{"no latest_version in update info"});
  // Comes before the manifest is parsed, so no file name, size or digest is used until the
  // signature has been verified.
  auto proof = verify_signed_manifest(status.signed_manifest, status.key_id, status.signature,
                                      *status.latest_version);
  if (!proof) {
    return unexpected(ApplyError{"manifest signature verify failed at apply time", proof.error()});
  }
  auto envelope = model::from_json_value<model::SignedManifest>(*status.signed_manifest);
  if (!envelope) return unexpected(ApplyError{"parse signed envelope", envelope.error().message});
  const std::string platform = platform_key();
  auto entry_at = envelope->platforms.find(platform);
  if (entry_at == envelope->platforms.end()) return unexpected(platform_entry_missing(platform));
  const model::SignedPlatformEntry& entry = entry_at->second;
  // The name goes into a URL: a second segment or a dot segment would reach another file.
  if (!is_single_segment(entry.file)) {
    return unexpected(
        ApplyError{fmt::format("signed file name {} is not a single path segment", entry.file)});
  }
  const std::string url = update_endpoint() + encode_url_segment(entry.file);

  fs::path executable;
  // The options can replace both the executable and the arguments; otherwise they come from the
  // running process.
  if (options.executable) {
    executable = *options.executable;
  } else {
    // Where the program lives now: after a package upgrade the link names the old file with
    // a deletion mark, and the staged file would be renamed to that name beside it.
    auto own = support::own_executable();
    if (!own) return unexpected(ApplyError{"failed to determine current exe path", own.error()});
    executable = std::move(*own);
  }
  std::vector<std::string> arguments;
  if (options.arguments) {
    arguments = *options.arguments;
  } else if (auto own = own_arguments()) {
    arguments = std::move(*own);
  } else {
    return unexpected(ApplyError{"failed to determine current exe path", "cannot read arguments"});
  }
  const pid_t pid = ::getpid();
  if (!executable.has_parent_path()) return unexpected(ApplyError{"current_exe has no parent"});
  const fs::path directory = executable.parent_path();
  // Staging in the executable's own directory keeps both the rename below and the script's mv
  // within one directory.
  const fs::path staged = directory / staged_file_name();
  const std::string download_message = fmt::format("download {} -> {}", url, staged.string());

  // A new file of its own, so a failed or concurrent download never leaves a half file under
  // the staged name.
  std::string temp_name = (directory / ".zelkon-client.new.XXXXXX").string();
  UniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (fd.get() < 0)
    return unexpected(ApplyError{download_message, "create staged file: " + errno_text(errno)});
  // Copied only after mkostemp has replaced the X's; the guard below refers to this path.
  const fs::path temp_path = temp_name;
  // Deletes the temporary file on each early return until `keep` is set.
  struct RemoveUnlessKept {
    const fs::path& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_temp{temp_path};

  auto client = remote::HttpClient::create(
      {.timeout = options.timeout, .connect_timeout = options.connect_timeout});
  if (!client) return unexpected(ApplyError{download_message, client.error()});
  // Declared after `fd`, so it is destroyed first and its writer's hashing thread has ended before
  // the file is closed.
  Download download(fd.get(), progress, entry.size, options.progress_interval);
  remote::HttpRequest request;
  request.url = url;
  request.cancel = options.cancel;
  request.on_head = [&](std::uint16_t code, const std::vector<remote::HttpHeader>& headers) {
    return download.on_head(code, headers);
  };
  request.body_sink = [&](std::string_view chunk) { return download.on_body(chunk); };
  auto response = (*client)->perform(request);
  // A refusal by a callback also ends up here, and its text says more than the client's error, so
  // it is preferred.
  if (!response) {
    const std::string cause =
        download.failure().empty() ? response.error().message : download.failure();
    return unexpected(ApplyError{download_message, cause});
  }
  // Checked before finish(), so an error page is reported by its status and not as a digest
  // mismatch.
  if (response->status < 200 || response->status > 299) {
    return unexpected(
        ApplyError{download_message,
                   fmt::format("download returned {}", remote::status_text(response->status))});
  }
  // Must come before the digest is read: it writes the last partial block and waits for the hash.
  if (!download.finish()) return unexpected(ApplyError{download_message, download.failure()});

  progress.send(model::UpdateProgress::verifying());
  const std::string& digest = download.hex_digest();
  if (!equal_ignoring_ascii_case(digest, entry.sha256)) {
    return unexpected(
        ApplyError{fmt::format("sha256 verify failed for {}", staged.string()),
                   fmt::format("sha256 mismatch: expected {}, got {}", entry.sha256, digest)});
  }
  // mkostemp creates the file readable and writable by its owner only, hence the chmod. The sync
  // comes before the rename so that the staged name does not point at data still missing from the
  // disk. If fchmod fails, fsync is skipped and errno still belongs to the failed call.
  if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) {
    return unexpected(ApplyError{errno_text(errno)});
  }
  // A shutdown that arrives once the download is in must not stage the file and start the
  // relauncher: the client would come back after being told to stop.
  const auto shutting_down = [&] { return options.cancel && options.cancel->cancelled(); };
  if (shutting_down()) return unexpected(ApplyError{kCancelledMessage});
  // Replaces an older staged file in one step. On failure the guard still removes the temporary
  // file.
  if (::rename(temp_path.c_str(), staged.c_str()) != 0)
    return unexpected(ApplyError{errno_text(errno)});
  remove_temp.keep = true;
  // Syncs the directory so that the rename itself survives a crash. This is best effort: a failure
  // here does not stop the update.
  if (UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
    ::fsync(dir.get());
  }
  progress.send(model::UpdateProgress::staging());

  // Asked again because a shutdown may have arrived during the rename and sync. The guard no
  // longer covers the file under its new name, so it is removed by hand.
  if (shutting_down()) {
    ::unlink(staged.c_str());
    return unexpected(ApplyError{kCancelledMessage});
  }
  auto relauncher = spawn_relauncher(pid, executable, staged, arguments);
  if (!relauncher) return unexpected(relauncher.error());
  // Complete means that the relauncher is running; the executable is replaced only after this
  // process has exited.
  progress.send(model::UpdateProgress::complete());
  return {};
}

}  // namespace zelkon::update
