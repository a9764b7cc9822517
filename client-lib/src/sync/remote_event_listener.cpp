// The remote event listener: the event stream over libcurl, frame cutting and parsing, back-off.
#include "sync/remote_event_listener.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/text_rules.h"
#include "error/api_error.h"
#include "logging/log.h"
#include "model/json.h"
#include "model/remote_listing.h"
#include "remote/http_client.h"
#include "remote/http_status.h"
#include "remote/remote_errors.h"
#include "state/state_store.h"

namespace zelkon::sync {
namespace {

// A quiet stream's wait has no deadline of ours: the stream's bytes, curl's own timers (which
// shorten the wait) and a stop request (curl_multi_wakeup) are all that give the thread
// anything to do, so an idle relationship never wakes it. (curl takes the wait in int
// milliseconds: this is about 24 days.)
constexpr int kLongestWaitMillis = std::numeric_limits<int>::max();
// Bounds a redirect loop. Past it libcurl gives up before a final head has arrived, so attempt
// reports a failed connect.
constexpr long kMaxRedirects = 10;

// on_stream_header relies on this to turn the bare CRLF that ends a response head into an empty
// line.
std::string_view trim_ascii_right(std::string_view text) {
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// The type comes from the frame's event line, not from the event_type inside the JSON, and the
// paths come from payload.entries. One malformed entry is skipped, while a malformed event drops
// the whole frame.
std::optional<std::vector<RemoteChange>> parse_sse_frame(std::string_view frame,
                                                         const std::vector<std::string>& prefixes) {
  std::optional<std::string> event_type;
  std::optional<std::string> data;
  std::size_t start = 0;
  // The bound is inclusive so that a last line without a line feed is still read. For "a\nb" (size
  // 3) start goes 0, 2, 4, and the line at 2 ends at the frame's end.
  while (start <= frame.size()) {
    auto end = frame.find('\n', start);
    if (end == std::string_view::npos) end = frame.size();
    std::string_view line = frame.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The space after the colon is required, so "event:x" is ignored. A later line of the same
    // kind overwrites an earlier one; data lines are not joined.
    if (line.starts_with("event: ")) {
      event_type = std::string(config::trim_unicode_space(line.substr(7)));
    } else if (line.starts_with("data: ")) {
      data = std::string(config::trim_unicode_space(line.substr(6)));
    }
    start = end + 1;
  }
  if (!event_type || !data) return std::nullopt;
  auto event = model::from_json_bytes<model::RemoteEvent>(*data);
  if (!event) return std::nullopt;
  const auto& payload = event->payload;
  if (!payload.is_object()) return std::nullopt;
  const auto entries = payload.find("entries");
  if (entries == payload.end() || !entries->is_array()) return std::nullopt;
  std::vector<RemoteChange> changes;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    const auto& text = path->get_ref<const std::string&>();
    // The prefix is compared byte by byte, not by folder: "/docs" also lets "/docsarchive/b.txt"
    // through. An empty list watches everything.
    const bool watched = prefixes.empty() ||
                         std::any_of(prefixes.begin(), prefixes.end(),
                                     [&](const auto& prefix) { return text.starts_with(prefix); });
    if (watched) changes.push_back({*event_type, text});
  }
  // An empty result becomes nullopt, so the caller has a single case to skip.
  if (changes.empty()) return std::nullopt;
  return changes;
}

// A hit at `at` counts up to and including its two line feeds, a miss counts the rest of the
// buffer. Expects `from` to be no larger than the buffer.
std::size_t SseFramer::find_separator(std::size_t from) {
  const std::size_t at = buffer_.find("\n\n", from);
  // Every search goes through here, so the count is of the bytes really looked at.
  searched_total_ += (at == std::string::npos ? buffer_.size() : at + 2) - from;
  return at;
}

// Appends the decoded chunk, cuts off every finished frame and keeps the rest for the next call.
// With "ab\n" buffered searched_ is 2, so a chunk starting with "\n" finds the separator at 2
// without looking at "ab" again.
std::vector<std::string> SseFramer::feed(std::string_view chunk) {
  std::vector<std::string> frames;
  if (overflowed_) return frames;
  buffer_ += state::replace_invalid_utf8(chunk);
  std::size_t start = 0;
  // A separator may straddle the old end: one byte before it is searched again.
  for (auto end = find_separator(searched_); end != std::string::npos;
       end = find_separator(start)) {
    // A finished frame over the bound is not handed out. It stays at the front of the buffer,
    // where the check below finds it and overflows the framer.
    if (end - start > max_frame_bytes_) break;
    frames.push_back(buffer_.substr(start, end - start));
    start = end + 2;
  }
  // Erasing once after the loop moves the remaining bytes a single time, however many frames the
  // chunk completed.
  buffer_.erase(0, start);
  searched_ = buffer_.empty() ? 0 : buffer_.size() - 1;
  // npos compares greater than any bound, so a rest without a separator and a finished frame that
  // is too long both end here.
  if (buffer_.size() > max_frame_bytes_ && find_separator(0) > max_frame_bytes_) {
    // This state is final: feed returns at once from now on, so the other fields need no reset. A
    // new attempt starts with a new framer.
    overflowed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  return frames;
}

// With no prefix or several, the query names none and the server is asked for every entry;
// parse_sse_frame then does the filtering.
std::string sse_events_url(std::string_view base_url, const std::vector<std::string>& prefixes) {
  std::string url =
      fmt::format("{}/system/events?events=entries_created,entries_deleted", base_url);
  // The prefix is percent-encoded: unescaped, a "&" or "#" in a folder name would cut the query.
  if (prefixes.size() == 1) url += "&path_prefix=" + remote::encode_remote_path(prefixes[0]);
  return url;
}

// Only whole seconds are shortened: 60000 ms gives "60s", 1500 ms gives "1500ms".
std::string format_delay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

namespace {

// What the libcurl callbacks of one attempt share.
struct Stream {
  // This pointer and the two below borrow from the listener's State, which outlives the attempt.
  const std::string* name = nullptr;  // the connection's, for the log
  const std::vector<std::string>* prefixes = nullptr;
  const RemoteChangeSink* sink = nullptr;
  std::stop_token stop{};
  SseFramer framer;
  long status = 0;
  // Belongs to the response being read; each new status line resets it.
  bool has_location = false;
  bool head_done = false;
  bool ok = false;                       // head done with a 2xx status
  bool receiver_gone = false;            // the sink refused: the loop has ended
  // Set before a callback returns 0, so that attempt can report the real cause instead of
  // libcurl's general write error.
  std::optional<std::string> failure{};  // why the stream was dropped from a callback
};

// libcurl calls this once per header line, for interim and redirect responses too. Returning
// anything but n aborts the transfer.
size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<Stream*>(user);
  const size_t n = size * count;
  std::string_view line = trim_ascii_right(std::string_view(data, n));
  // Trailer lines may follow a chunked body; they must not change the status already settled.
  if (s.head_done) return n;
  // Another response begins, after a redirect for instance, so what the previous one left is
  // dropped.
  if (line.starts_with("HTTP/")) {
    s.status = 0;
    s.has_location = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // Reads at most three digits after the first space: in "HTTP/1.1 200 OK" the space is at 8
      // and the digits are at 9 to 11.
      for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        s.status = s.status * 10 + (line[i] - '0');
      }
    }
    return n;
  }
  if (line.empty()) {
    // An interim 1xx response is followed by another head, which decides.
    if (s.status >= 100 && s.status < 200) return n;
    // libcurl follows this redirect itself, so the head that counts is still to come. A 304, or a
    // redirect without a Location, is final and ends as a refusal.
    if (s.status >= 300 && s.status < 400 && s.status != 304 && s.has_location) return n;
    s.head_done = true;
    s.ok = s.status >= 200 && s.status < 300;
    if (!s.ok) return 0;  // the body of a refusal is not needed
    logging::info(kSseLogTarget, "SSE connected to '{}'", *s.name);
    return n;
  }
  // Header names are case-insensitive, so the line is lowered character by character before the
  // comparison.
  if (line.size() >= 9 &&
      std::equal(line.begin(), line.begin() + 9, "location:", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    s.has_location = true;
  return n;
}

// Takes body bytes through the framer and the parser to the sink, all on the listener's thread.
// While the sink blocks, nothing more is read from the stream.
size_t on_stream_body_unguarded(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<Stream*>(user);
  const size_t n = size * count;
  if (!s.ok) return 0;
  auto frames = s.framer.feed(std::string_view(data, n));
  if (s.framer.overflowed()) {
    s.failure = fmt::format("SSE frame longer than {} bytes", s.framer.max_frame_bytes());
    return 0;
  }
  for (auto& frame : frames) {
    auto changes = parse_sse_frame(frame, *s.prefixes);
    if (!changes) continue;
    for (auto& change : *changes) {
      // The first refusal ends the stream at once; the remaining entries of this chunk are not
      // offered.
      if (!(*s.sink)(std::move(change), s.stop)) {
        s.receiver_gone = true;
        return 0;
      }
    }
  }
  return n;
}

// No exception may cross libcurl's C frames.
size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  try {
    return on_stream_body_unguarded(data, size, count, user);
  } catch (const std::exception& e) {
    static_cast<Stream*>(user)->failure = fmt::format("SSE read error: {}", e.what());
  }
  return 0;
}

}  // namespace

// Shared by the listener object and its thread. All but `running` and the wait members is filled
// before the thread starts and only read afterwards, so it needs no lock.
struct RemoteEventListener::State {
  model::RemoteConnection connection;
  std::vector<std::string> prefixes;
  ListenerBackoff backoff;
  RemoteChangeSink sink;
  // True from construction on, before the thread has run; atomic because running() reads it from
  // other threads.
  std::atomic<bool> running{true};

  std::mutex wait_mutex;  // only for the back-off wait
  std::condition_variable_any wait_cv;

  // How one attempt ended.
  enum class End { kClean, kFailed, kFinished };
  struct Attempt {
    End end = End::kClean;
    std::string error;  // the message of a failure
  };

  Attempt attempt(std::stop_token stop);
  void run(std::stop_token stop);
};

// Makes one connection and stays in it until the stream ends, fails or is stopped. It does not
// retry or log failures; run does both.
RemoteEventListener::State::Attempt RemoteEventListener::State::attempt(std::stop_token stop) {
  const std::string url = sse_events_url(config::base_url(connection), prefixes);
  // The callbacks run inside curl_multi_perform on this same thread, so the stream needs no lock.
  // It and errbuf are declared before the handles, which hold pointers to them, and so outlive
  // them.
  Stream stream{.framer = SseFramer(backoff.max_frame_bytes)};
  stream.name = &connection.name;
  stream.prefixes = &prefixes;
  stream.sink = &sink;
  stream.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) return {End::kFailed, "SSE connect failed: libcurl could not start"};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Without this libcurl may use signals for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // The key is a credential: it stays with the first host on a redirect.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &stream);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &stream);
  // An empty variable counts as unset, here and for the directory below.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  auto proxy = remote::proxy_override(url, [](const char* name) { return std::getenv(name); });
  if (proxy) curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
  // libcurl keeps only a pointer to this list, so it must live until the transfer is over. The
  // text of `line` is copied into it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (connection.auth_type == model::AuthType::kApiKey && connection.api_key) {
    const std::string line = "Authorization: Bearer " + *connection.api_key;
    headers.reset(curl_slist_append(nullptr, line.c_str()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  }

  curl_multi_add_handle(multi.get(), e);
  CURLcode code = CURLE_OK;
  bool stopped = false;
  // Wakes the wait below when a stop is asked; gone (and no longer called) before the multi
  // handle is cleaned up, as it is declared after it.
  CURLM* const waker = multi.get();
  std::stop_callback wake_on_stop(stop, [waker] { curl_multi_wakeup(waker); });
  // Each round lets libcurl work, then looks for the end, then for a stop, then sleeps. A wake-up
  // sent between the stop check and the poll is kept by libcurl and ends that poll at once.
  for (;;) {
    int running_handles = 0;
    if (curl_multi_perform(multi.get(), &running_handles) != CURLM_OK) {
      // The multi handle's error has no CURLcode of its own; this one makes the attempt count as
      // failed.
      code = CURLE_RECV_ERROR;
      break;
    }
    if (running_handles == 0) {
      int left = 0;
      // The transfer's result arrives only as a message here, and must be copied before the handle
      // is removed.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
      break;
    }
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kLongestWaitMillis, nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);

  // Comes first because a stop or a refusing sink also leaves an aborted transfer, which would
  // otherwise pass for a failure and be retried.
  if (stopped || stream.receiver_gone || stop.stop_requested()) return {End::kFinished, {}};
  // errbuf holds the more specific text, but libcurl may leave it empty.
  const std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  // The order from here on matters: a refused status or a failure set in a callback also gives a
  // write error in `code`, so the more exact causes are tested before it.
  if (!stream.head_done) {
    return {End::kFailed, fmt::format("SSE connect failed: {}", cause)};
  }
  if (!stream.ok) {
    return {End::kFailed,
            fmt::format("SSE returned HTTP {}", remote::status_text(static_cast<std::uint16_t>(
                                                    std::clamp(stream.status, 0L, 65535L))))};
  }
  if (stream.failure) return {End::kFailed, *stream.failure};
  if (code != CURLE_OK) return {End::kFailed, fmt::format("SSE read error: {}", cause)};
  return {End::kClean, {}};
}

// With the default back-off, failures in a row wait 1s, 2s, 4s and so on up to 32s, then 60s each
// time.
void RemoteEventListener::State::run(std::stop_token stop) {
  auto delay = backoff.first_delay;
  std::uint32_t failures = 0;
  std::set<std::string> told_causes;  // of the failures since the last clean end
  while (!stop.stop_requested()) {
    auto result = attempt(stop);
    if (result.end == End::kFinished) break;
    if (result.end == End::kClean) {
      // An attempt returns only when its stream is over, so a recovery is logged at the clean end
      // and not on connecting.
      if (failures > 0) {
        logging::info(kSseLogTarget, "SSE connection to '{}' recovered after {} failures",
                      connection.name, failures);
      }
      logging::info(kSseLogTarget, "SSE stream closed for '{}', reconnecting...", connection.name);
      // The wait below uses first_delay and then doubles it, so a failure right after a clean end
      // waits twice first_delay.
      delay = backoff.first_delay;
      failures = 0;
      told_causes.clear();
    } else {
      ++failures;
      // Each cause is told once: a new cause (the server up again but refusing, say) is news,
      // one told already is not.
      if (told_causes.insert(result.error).second) {
        logging::warn(kSseLogTarget, "SSE connection to '{}' failed: {}. Retrying in {}",
                      connection.name, ApiError::server(result.error).text(), format_delay(delay));
      } else {
        logging::debug(kSseLogTarget,
                       "SSE connection to '{}' still failing (attempt {}). Retrying in {}",
                       connection.name, failures, format_delay(delay));
      }
    }
    std::unique_lock lock(wait_mutex);
    // The predicate stays false, so a spurious wake-up does not shorten the wait. wait_for
    // therefore returns false even on a stop, and the second test is what ends the loop.
    if (wait_cv.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested()) break;
    delay = std::min(delay * 2, backoff.longest_delay);
  }
  running = false;
}

RemoteEventListener::RemoteEventListener(model::RemoteConnection connection,
                                         std::vector<std::string> prefixes, ListenerBackoff backoff,
                                         RemoteChangeSink sink)
    : state_(std::make_shared<State>()) {
  state_->connection = std::move(connection);
  state_->prefixes = std::move(prefixes);
  state_->backoff = backoff;
  state_->sink = std::move(sink);
  // Started last, when the state is complete. The thread holds its own reference to the state.
  thread_ = std::jthread([state = state_](std::stop_token stop) { state->run(std::move(stop)); });
}

// The stop request wakes either the curl wait or the back-off wait. A sink that blocks without
// watching its stop token would hold up the join.
RemoteEventListener::~RemoteEventListener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool RemoteEventListener::running() const { return state_->running; }

}  // namespace zelkon::sync
