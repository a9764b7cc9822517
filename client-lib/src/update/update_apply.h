// Installing an announced update: prove the cached manifest again, download the platform's
// file beside the running executable, check its SHA-256, stage it as "zelkon-client.new" and
// start the relauncher that swaps it in once this process has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/update_records.h"
#include "remote/http_client.h"
#include "update/progress_channel.h"

namespace zelkon::update {

// An apply's failure: `message` is what the user sees (the outermost text of the chain),
// `cause` what lies beneath it, for the log.
struct ApplyError {
  std::string message;
  std::string cause{};
};

struct ApplyOptions {
  // The executable to replace and the arguments to start it with again; by default this
  // process's own (/proc/self/exe and /proc/self/cmdline).
  std::optional<std::filesystem::path> executable{};
  std::optional<std::vector<std::string>> arguments{};
  // Progress during the download: at most one event per interval besides the first and last.
  std::chrono::milliseconds progress_interval{100};
  // The whole download, from the request until the last body byte.
  std::chrono::milliseconds timeout{600'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<remote::CancelToken> cancel{};
};

// The steps, each failure ending the apply with its own message:
//   "no latest_version in update info"
//   "manifest signature verify failed at apply time"   (cause: the verification's message)
//   "parse signed envelope"                            (cause: the reader's message)
//   "signed envelope has no entry for platform {key}"
//   "signed file name {name} is not a single path segment"
//   "failed to determine current exe path" / "current_exe has no parent"
//   "download {url} -> {staged path}"                  (transport, status, length, disk)
//   "sha256 verify failed for {staged path}"           (cause: "sha256 mismatch: ...")
//   the operating system's text                        (permission change, rename)
//   "failed to spawn relauncher"
//   "update cancelled: the client is shutting down"    (the cancel token, once downloaded)
// The download goes to a new temporary file in the executable's directory, which is renamed
// to "zelkon-client.new" only once its digest matched; a failure removes it. Progress goes
// to `progress`: downloading (first, throttled, last), verifying, staging, complete.
std::expected<void, ApplyError> apply_update(const model::UpdateStatus& status,
                                             ProgressSender& progress,
                                             const ApplyOptions& options = {});

// "zelkon-client.new".
std::string staged_file_name();
// The error of a manifest without an entry for `platform`.
ApplyError platform_entry_missing(std::string_view platform);
// The text in apostrophes, each apostrophe inside written as '\'' : one word for sh.
std::string shell_quote(std::string_view text);
// One path segment percent-encoded for a URL (unreserved characters kept).
std::string encode_url_segment(std::string_view text);

// The script that waits for `pid` to end, moves `staged` over `executable`, makes it
// executable and starts it in the background with `arguments`, each quoted.
std::string relaunch_script(pid_t pid, const std::filesystem::path& executable,
                            const std::filesystem::path& staged,
                            const std::vector<std::string>& arguments);
// Starts `sh -c <relaunch_script>` in a session of its own with its standard streams on
// /dev/null, without waiting for it.
std::expected<void, ApplyError> spawn_relauncher(pid_t pid, const std::filesystem::path& executable,
                                                 const std::filesystem::path& staged,
                                                 const std::vector<std::string>& arguments);

}  // namespace zelkon::update
