// The libcurl transfer loop: request set-up, answer heads and bodies, limits, cancellation.
#include "remote/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "remote/curl_library.h"

namespace zelkon::remote {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running transfer checks its cancel token and stall limit.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Redirects followed before libcurl gives up with CURLE_TOO_MANY_REDIRECTS, which classify reports
// as kRedirect.
constexpr long kMaxRedirects = 10;
// A non-2xx answer is kept in memory for its error text even when a sink was given; this
// bounds what a misbehaving server can make us hold.
constexpr std::size_t kErrorBodyLimit = 1 << 20;
// At most this many multi handles stay idle in a client. It does not limit parallel transfers:
// take_multi makes a new handle when none is idle, and give_back destroys those beyond this
// number.
constexpr std::size_t kMaxIdleCaches = 8;
// Receive or send buffer of a streamed transfer (libcurl's defaults: 16 KiB and 64 KiB): a large
// file moves in a fraction of the system calls and wake-ups, for 256 KiB per transfer.
constexpr long kStreamBufferSize = 256 * 1024;

// Loads libcurl once, on the first transfer rather than when a client is created (the service
// creates its shared one at start); the reason it cannot serve, if any.
std::optional<std::string> curl_unusable() {
  // A function-local static is initialised once even when several threads arrive together, and a
  // failure found here is kept for the life of the process: later transfers get the same reason
  // without another attempt.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (auto loaded = load_curl_library(); !loaded) return loaded.error();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || !(info->features & CURL_VERSION_SSL))
      return std::string("libcurl was built without TLS support");
    return std::nullopt;
  }();
  return reason;
}

// The explicit length 3 makes the NUL part of the set; built from the bare literal, the view would
// end before it. A CR or LF in a header would start a new header line, and a NUL would cut the
// text short where it is handed on as a C string.
bool valid_header_text(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The state of one transfer, reached from libcurl's callbacks.
struct Transfer {
  // Keeps a reference to the request, so the request must outlive the transfer. Progress starts at
  // the creation time, so the stall limit also covers name lookup and connecting, during which no
  // callback moves it.
  explicit Transfer(const HttpRequest& r) : request(r), start(Clock::now()), last_progress(start) {}

  const HttpRequest& request;
  // Base of head_latency, which therefore includes connecting and any followed redirects.
  Clock::time_point start;
  Clock::time_point last_progress;
  // The answer whose head is being read; reset by every status line (interim answers and
  // followed redirects).
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  bool has_location = false;
  // Set once the final answer's head has been handed over. Later header lines are then ignored as
  // trailers, and classify uses it to tell a failure in the body from one before the answer.
  bool head_done = false;
  // This flag and the ones below record why a callback ended the transfer. libcurl reports just a
  // general write or abort error for them, so perform needs the flags to choose the result and the
  // message.
  bool stopped_after_head = false;
  bool sink_refused = false;
  bool too_large = false;
  // An exception thrown inside a callback, kept here: it must not cross libcurl's C frames.
  std::optional<std::string> callback_failure;
  // Doubles as the next file offset in on_upload_read, so it advances only after the observer has
  // accepted the bytes.
  std::uint64_t uploaded = 0;
  // The length announced for a body read from a file; a file that ends before it cannot be
  // sent whole, and waiting for more bytes would only end at the stall limit.
  std::uint64_t upload_size = 0;
  bool upload_shrunk = false;
  // Why a body_reader ended the transfer.
  std::optional<std::string> reader_failure;
  int redirects_seen = 0;
  int upload_fd = -1;
  HttpResponse response;

  // False when the caller's on_head refuses what the head announces.
  bool finish_head() {
    // Set before on_head runs, so that the head is not delivered a second time even if on_head
    // throws. The headers are moved into the response, which leaves the transfer's own list empty.
    head_done = true;
    response.status = status;
    response.headers = std::move(headers);
    response.head_latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return !request.on_head || request.on_head(response.status, response.headers);
  }
};

// Tells whether libcurl will go on to another request after this head, in which case the caller
// must not see it. A 302 with a Location is skipped when following is on; a 302 without one, or a
// 304, is the final answer.
bool is_followed_redirect(const Transfer& t) {
  return t.request.follow_redirects && t.status >= 300 && t.status < 400 && t.status != 304 &&
         t.has_location;
}

// Runs a callback body, turning an exception (bad_alloc, a throwing sink) into `failed`.
template <class F>
size_t guarded(Transfer& t, size_t failed, F&& body) noexcept {
  // `failed` must be a value that libcurl takes as an error for the callback in question: 0 for
  // the header and body callbacks, where it differs from the byte count, but CURL_READFUNC_ABORT
  // for a read callback, where 0 would mean the end of the body.
  try {
    return body();
  } catch (const std::exception& e) {
    t.callback_failure = e.what();
  } catch (...) {
    t.callback_failure = "unknown exception";
  }
  return failed;
}

// Called by libcurl once per header line, including status lines and the blank line that ends a
// head. Returning anything but n makes the transfer fail with CURLE_WRITE_ERROR.
size_t on_header_unguarded(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  t.last_progress = Clock::now();
  if (t.head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    std::uint16_t status = 0;
    // Reads exactly three digits after the first space: in "HTTP/1.1 404 Not Found" the space is
    // at 8, and positions 9 to 11 build 4, 40, 404. A line too short for them leaves the status 0,
    // while a non-digit among them ends the transfer.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (size_t i = space + 1; i < space + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') return 0;
        status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
      }
    }
    // A new status line begins a new answer, so what was gathered from an interim answer or a
    // redirect is dropped here; a Location left over from it would make the next 3xx look
    // followed.
    t.status = status;
    t.headers.clear();
    t.has_location = false;
    return n;
  }
  // The blank line ends a head. Interim answers and followed redirects are passed over without
  // finish_head, so on_head is called for the final answer alone.
  if (trim_http_space(line).empty()) {
    if (t.status >= 100 && t.status < 200) return n;  // interim answer
    if (is_followed_redirect(t)) {
      ++t.redirects_seen;
      return n;
    }
    if (!t.finish_head()) {
      t.sink_refused = true;
      return 0;
    }
    if (t.request.stop_after_head) {
      t.stopped_after_head = true;
      return 0;  // ends the transfer; the body is not read
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  HttpHeader header{ascii_lower(trim_http_space(line.substr(0, colon))),
                    std::string(trim_http_space(line.substr(colon + 1)))};
  if (header.name == "location") t.has_location = true;
  t.headers.push_back(std::move(header));
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, 0, [&] { return on_header_unguarded(data, size, count, user); });
}

// Receives the body in chunks of whatever size libcurl delivers. A successful answer goes to the
// sink if there is one, otherwise to memory up to max_body_bytes; with a sink, a non-2xx body is
// kept as error text unless sink_every_status is set.
size_t on_body_unguarded(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_progress = Clock::now();
  // Covers a body that arrives although no blank line finished its head, so that the status is set
  // before it decides where the bytes go.
  if (!t.head_done && !t.finish_head()) {
    t.sink_refused = true;
    return 0;
  }
  if (t.request.stop_after_head) {
    t.stopped_after_head = true;
    return 0;
  }
  std::string_view chunk(data, n);
  const bool success = t.response.status >= 200 && t.response.status < 300;
  if (t.request.body_sink && (success || t.request.sink_every_status)) {
    if (!t.request.body_sink(chunk)) {
      t.sink_refused = true;
      return 0;
    }
    return n;
  }
  if (t.request.body_sink) {
    // Excess error text is dropped but n is still returned, so the transfer runs on to its normal
    // end. With 1,048,000 bytes held, room is 576, and a chunk of 16,384 adds just its first 576
    // bytes.
    auto room = kErrorBodyLimit - std::min(kErrorBodyLimit, t.response.body.size());
    t.response.body.append(chunk.substr(0, room));
  } else {
    // The room left is computed by subtraction, so no sum can overflow. With a limit of 100 and 90
    // bytes held, a chunk of 10 fits exactly and one of 11 ends the transfer; nothing of the
    // refused chunk is stored.
    if (chunk.size() >
        t.request.max_body_bytes - std::min(t.request.max_body_bytes, t.response.body.size())) {
      t.too_large = true;
      return 0;
    }
    t.response.body.append(chunk);
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, 0, [&] { return on_body_unguarded(data, size, count, user); });
}

// Feeds libcurl from upload_fd. A return of 0 ends the body, so it is given only once the
// announced length has been reached; an earlier end of file aborts instead. An interrupted read is
// simply tried again.
size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  for (;;) {
    // By offset, never by the descriptor's position: a borrowed descriptor is read from its
    // start by every send.
    ssize_t got = ::pread(t.upload_fd, buffer, size * count, static_cast<off_t>(t.uploaded));
    if (got >= 0) {
      if (got > 0) {
        t.last_progress = Clock::now();
        if (t.request.upload_observer) {
          const auto bytes = std::string_view(buffer, static_cast<size_t>(got));
          // The observer has no result to return, so 1 stands for success and guarded's 0 can only
          // mean that it threw. It gets the offset of the bytes as well as the bytes, before they
          // are counted as uploaded.
          const size_t seen = guarded(t, 0, [&] {
            t.request.upload_observer(t.uploaded, bytes);
            return size_t{1};
          });
          if (seen == 0) return CURL_READFUNC_ABORT;
        }
        t.uploaded += static_cast<std::uint64_t>(got);
      } else if (t.uploaded < t.upload_size) {
        t.upload_shrunk = true;
        return CURL_READFUNC_ABORT;
      }
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// Like on_upload_read, but the caller's reader supplies the bytes: it may write at most size *
// count into the buffer, and a result of 0 ends the body. Its error text is saved for perform,
// since libcurl only learns of the abort.
size_t on_reader_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, CURL_READFUNC_ABORT, [&]() -> size_t {
    auto got = t.request.body_reader(buffer, size * count);
    if (!got) {
      t.reader_failure = std::move(got.error());
      return CURL_READFUNC_ABORT;
    }
    t.last_progress = Clock::now();
    t.uploaded += *got;
    return *got;
  });
}

// Maps libcurl's code to the kind the caller sees, using how far the transfer got. perform may
// still replace the kind when a flag in the Transfer gives a more exact cause.
HttpError::Kind classify(CURLcode code, const Transfer& t) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      // The same code has two origins: before any redirect the caller's own URL was bad,
      // afterwards it was a Location that the server sent.
      return t.redirects_seen > 0 ? HttpError::Kind::kRedirect : HttpError::Kind::kBuild;
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpError::Kind::kBuild;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return HttpError::Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::kTimeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::Kind::kRedirect;
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpError::Kind::kBody;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      // A connection lost after the head was delivered is a body failure; lost before it, no
      // answer was received and the request itself failed.
      return t.head_done ? HttpError::Kind::kBody : HttpError::Kind::kRequest;
    default:
      return HttpError::Kind::kRequest;
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// Closes only a descriptor that set_body_and_method opened itself. A caller's body_fd is never
// stored here, so it stays open after the transfer.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const HttpHeader& h) { return ascii_lower(h.name) == ascii_lower(name); });
}

// Chooses one body source in a fixed order: file or descriptor, then reader, then the in-memory
// body. Returning nothing means success. `upload` and `t` belong to perform, because libcurl uses
// the descriptor and the Transfer long after this function has returned.
std::optional<HttpError> set_body_and_method(CURL* easy, const HttpRequest& request, Transfer& t,
                                             FdCloser& upload) {
  const auto method = request.method;
  if (request.body_file || request.body_fd >= 0) {
    int fd = request.body_fd;
    // body_fd wins over body_file when both are given; the path is opened only if the descriptor
    // is negative.
    if (fd < 0) fd = upload.fd = ::open(request.body_file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
      return HttpError{HttpError::Kind::kBuild,
                       fmt::format("cannot open upload body {}: {}",
                                   request.body_file ? request.body_file->string() : "descriptor",
                                   std::strerror(errno))};
    t.upload_fd = fd;
    // The size is taken once and announced to the server. on_upload_read compares against it, so a
    // file that shrinks afterwards is noticed.
    t.upload_size = static_cast<std::uint64_t>(st.st_size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_upload_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    if (method == HttpMethod::kPost) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    } else {
      // CURLOPT_UPLOAD makes the request a PUT, so any other method needs its name set over it.
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
      if (method != HttpMethod::kPut)
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(method).data());
    }
    return std::nullopt;
  }
  if (request.body_reader) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_reader_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    // Without a length the body size stays unknown to libcurl, which then sends it chunked over
    // HTTP/1.1.
    if (request.body_reader_length)
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(*request.body_reader_length));
    if (method != HttpMethod::kPut)
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(method).data());
    return std::nullopt;
  }
  // PUT, POST and PATCH carry a body even when none was given: it is then empty, with a length of
  // 0. A DELETE without one sends none.
  const bool with_body = request.body.has_value() || method == HttpMethod::kPut ||
                         method == HttpMethod::kPost || method == HttpMethod::kPatch;
  switch (method) {
    case HttpMethod::kGet:
      // A GET with a body must not return here: it goes on to the code below, where POSTFIELDS
      // attaches the body and CUSTOMREQUEST keeps the name GET instead of POST.
      if (!request.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        return std::nullopt;
      }
      break;
    case HttpMethod::kHead:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      // Returns before any body is attached, so an in-memory body of a HEAD request is not sent.
      return std::nullopt;
    case HttpMethod::kPost:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    default:
      break;
  }
  if (method != HttpMethod::kPost)
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(method).data());
  if (with_body) {
    // libcurl keeps the pointer: it must be the request's own text (or a literal).
    const char* data = request.body ? request.body->data() : "";
    const size_t size = request.body ? request.body->size() : 0;
    // The size is set explicitly because libcurl would otherwise measure the text with strlen and
    // cut a body at its first NUL.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
  }
  return std::nullopt;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast matters for bytes above 127: where char is signed they would be negative, which
  // std::tolower does not accept.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_http_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Each result views a whole string literal, so its data() is NUL-terminated. set_body_and_method
// depends on that when it passes data() to libcurl.
std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kHead:
      return "HEAD";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kPatch:
      return "PATCH";
    case HttpMethod::kDelete:
      return "DELETE";
  }
  return "GET";
}

// The text is sent as given, without being parsed. Setting the Content-Type here also keeps
// perform from suppressing that header.
HttpRequest HttpRequest::json(HttpMethod method, std::string url, std::string json_text) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(json_text);
  return request;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  // Only the wanted name is lowered, as on_header stored the others that way. With repeated
  // headers the first one wins, and the view points into this response, so it must not outlive it.
  auto wanted = ascii_lower(name);
  for (const auto& h : headers)
    if (h.name == wanted) return std::string_view(h.value);
  return std::nullopt;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    HttpClientOptions options) {
  // Returns no error itself: a libcurl that cannot be loaded or lacks TLS shows up as a kBuild
  // error from perform.
  return std::shared_ptr<HttpClient>(new HttpClient(options));
}

HttpClient::~HttpClient() {
  // Only idle handles are in the list; one in use by a transfer has been taken out of it and comes
  // back through give_back.
  for (void* multi : idle_) curl_multi_cleanup(static_cast<CURLM*>(multi));
}

// A multi handle carries libcurl's connection cache, so reusing one lets a transfer pick up an
// open connection. Taking it out of the list gives the transfer sole use of it, as a multi handle
// must not be used by two threads at once. The one returned last is taken first; null if a new one
// cannot be made.
void* HttpClient::take_multi() const {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      void* multi = idle_.back();
      idle_.pop_back();
      return multi;
    }
  }
  return curl_multi_init();
}

// The caller must have removed its easy handle before this, since another thread may take the
// multi handle as soon as it is in the list. A surplus handle is destroyed after the lock is
// released, so closing its connections holds up no one.
void HttpClient::give_back(void* multi) const {
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < kMaxIdleCaches) {
      idle_.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(static_cast<CURLM*>(multi));
}

// Runs one transfer on the calling thread and returns when it has ended. An HTTP status such as
// 404 is a normal response here; errors are for transfers that could not be built, were aborted or
// failed.
std::expected<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& request) const {
  if (auto reason = curl_unusable()) {
    return std::unexpected(HttpError{HttpError::Kind::kBuild, *reason});
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{HttpError::Kind::kBuild, "curl_easy_init failed"});
  CURL* e = easy.get();
  Transfer t(request);
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is held to the same two schemes, so a Location cannot lead to, say, a file: URL.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Custom Authorization headers stay with the first host (libcurl's default, kept explicit).
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Without this, a proxy's "200" reply to CONNECT would pass through on_header and finish the
  // head before the real answer arrived.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // The request's own timeout replaces the client's default rather than being combined with it;
  // the connect timeout below works the same way.
  auto timeout = request.timeout ? request.timeout : options_.timeout;
  if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  if (request.low_speed) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(request.low_speed->bytes_per_second));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.low_speed->window.count()));
  }
  auto connect = request.connect_timeout ? request.connect_timeout : options_.connect_timeout;
  if (connect) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect->count()));
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  auto proxy = proxy_override(request.url, [](const char* name) { return std::getenv(name); });
  // An empty string is meaningful here: it turns proxies off, whereas leaving the option unset
  // lets libcurl consult the environment.
  if (proxy) curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto append = [&](const std::string& line) {
    list.reset(curl_slist_append(list.release(), line.c_str()));
  };
  for (const auto& h : request.headers) {
    if (!is_sendable_header(h))
      return std::unexpected(
          HttpError{HttpError::Kind::kBuild, fmt::format("invalid header {}", h.name)});
    // "Name;" is libcurl's spelling of a header with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // In contrast to "Name;", a name with a colon and no value tells libcurl to leave the header
  // out.
  append("Expect:");  // no 100-continue round trip before upload bodies
  if ((request.body || request.body_file || request.body_fd >= 0 || request.body_reader ||
       request.method == HttpMethod::kPut || request.method == HttpMethod::kPost ||
       request.method == HttpMethod::kPatch) &&
      !has_header(request, "content-type"))
    append("Content-Type:");  // libcurl would otherwise claim a form body
  // libcurl keeps the list's pointer and does not copy it, so `list` has to live until the
  // transfer is over.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  FdCloser upload;
  if (auto failure = set_body_and_method(e, request, t, upload)) return std::unexpected(*failure);
  if (request.body_sink) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamBufferSize);
  if (request.body_file || request.body_fd >= 0 || request.body_reader)
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kStreamBufferSize);

  // Taken after the set-up checks above, so a request they reject does not hold a multi handle.
  auto* multi = static_cast<CURLM*>(take_multi());
  if (multi == nullptr)
    return std::unexpected(HttpError{HttpError::Kind::kBuild, "curl_multi_init failed"});
  curl_multi_add_handle(multi, e);
  std::optional<HttpError> aborted;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      aborted = HttpError{HttpError::Kind::kRequest, curl_multi_strerror(mc)};
      break;
    }
    // Checked before cancellation and stalling, so a transfer that has already finished keeps its
    // result even if it was cancelled at the last moment.
    if (running == 0) break;
    if (request.cancel && request.cancel->cancelled()) {
      aborted = HttpError{HttpError::Kind::kCancelled,
                          fmt::format("{} {} cancelled", method_name(request.method), request.url)};
      break;
    }
    if (request.stall_limit && Clock::now() - t.last_progress > *request.stall_limit) {
      aborted =
          HttpError{HttpError::Kind::kTimeout, fmt::format("{} {} stalled: nothing moved for {} ms",
                                                           method_name(request.method), request.url,
                                                           request.stall_limit->count())};
      break;
    }
    // Returns early on socket activity and otherwise after 50 ms, so a silent transfer still gets
    // back to the checks above.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
  CURLcode code = CURLE_OK;
  if (!aborted) {
    int left = 0;
    // One handle can leave several messages in the queue, so it is read until empty; the result is
    // taken only from the message for this transfer.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
  }
  // Must come before give_back and before the Transfer and the descriptor go away: for an aborted
  // transfer, this is what stops libcurl from using them.
  curl_multi_remove_handle(multi, e);
  give_back(multi);

  if (aborted) return std::unexpected(std::move(*aborted));
  // Ending the transfer after the head was requested, but libcurl can only report it as a write
  // error, so it is turned back into success.
  if (code == CURLE_WRITE_ERROR && t.stopped_after_head) code = CURLE_OK;
  if (code != CURLE_OK) {
    HttpError error{classify(code, t), {}};
    // The recorded causes are asked before libcurl's own text, as that would only say that a
    // callback failed. The exception comes first because it leaves the other flags unset.
    if (t.callback_failure) {
      error.kind = HttpError::Kind::kBody;
      error.message = fmt::format("{} {}: the answer could not be handled: {}",
                                  method_name(request.method), request.url, *t.callback_failure);
    } else if (t.reader_failure) {
      error.message = fmt::format("{} {}: the body could not be read: {}",
                                  method_name(request.method), request.url, *t.reader_failure);
    } else if (t.upload_shrunk) {
      error.message = fmt::format(
          "{} {}: the file shrank while it was sent (it ended after {} of the {} bytes announced)",
          method_name(request.method), request.url, t.uploaded, t.upload_size);
    } else if (t.too_large) {
      error.kind = HttpError::Kind::kBody;
      error.message = fmt::format("{} {}: the answer is larger than {} bytes",
                                  method_name(request.method), request.url, request.max_body_bytes);
    } else if (code == CURLE_OPERATION_TIMEDOUT && request.low_speed &&
               !(timeout && timeout->count() > 0)) {
      // An overall timeout gives the same libcurl code, so this wording is used only when none
      // applies; a timeout of 0 counts as none.
      error.message = fmt::format(
          "{} {}: slower than {} bytes/s for {} s", method_name(request.method), request.url,
          request.low_speed->bytes_per_second, request.low_speed->window.count());
    } else if (t.sink_refused) {
      error.kind = HttpError::Kind::kBody;
      error.message = fmt::format("{} {}: the body could not be stored",
                                  method_name(request.method), request.url);
    } else {
      error.message = fmt::format("{} {}: {}", method_name(request.method), request.url,
                                  errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code));
    }
    return std::unexpected(std::move(error));
  }
  if (!t.head_done) (void)t.finish_head();  // a bodiless answer: nothing left to refuse
  return std::move(t.response);
}

// The descriptor is borrowed: it must stay open as long as the sink is used, and the sink never
// closes it. A write may accept only part of a chunk, so the loop continues with the rest; false
// makes on_body end the transfer.
std::function<bool(std::string_view)> fd_body_sink(int fd) {
  return [fd](std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t put = ::write(fd, chunk.data(), chunk.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  };
}

// Lets libcurl's own parser find the host, so the answer agrees with where the transfer would
// connect. A URL that cannot be parsed counts as not loopback. The host text is allocated by
// libcurl and must be released with curl_free.
bool is_loopback_url(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  std::string text(url);
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    loopback = is_loopback_host(host);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return loopback;
}

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  // IPv6 hosts come out of a URL in brackets, which inet_pton does not accept: "[::1]" becomes
  // "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  return false;
}

bool is_sendable_header(const HttpHeader& header) {
  // A colon within the name would move the point where name and value are split, so it is refused
  // along with an empty name.
  return !header.name.empty() && valid_header_text(header.name) &&
         valid_header_text(header.value) && header.name.find(':') == std::string::npos;
}

// Three outcomes: an empty string means no proxy, a text is the proxy to use, and nullopt leaves
// the choice to libcurl. The environment is read through `getenv`, so a caller can supply its own
// values.
std::optional<std::string> proxy_override(std::string_view url,
                                          const std::function<const char*(const char*)>& getenv) {
  if (is_loopback_url(url)) return std::string();
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || ascii_lower(url.substr(0, scheme_end)) != "http")
    return std::nullopt;
  // libcurl reads only the lower-case http_proxy for http URLs, so HTTP_PROXY is added here. A set
  // http_proxy, even an empty one, keeps precedence. REQUEST_METHOD indicates a CGI process, where
  // HTTP_PROXY may come from a request's Proxy header and is therefore ignored.
  if (getenv("http_proxy") != nullptr || getenv("REQUEST_METHOD") != nullptr) return std::nullopt;
  const char* upper = getenv("HTTP_PROXY");
  if (upper == nullptr || *upper == '\0') return std::nullopt;
  return std::string(upper);
}

}  // namespace zelkon::remote
