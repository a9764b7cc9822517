// The outgoing HTTP client over libcurl: blocking requests with time-outs, a stall limit,
// cancellation, and bodies streamed to a sink or from a file.
//
// Only http and https are spoken, also on redirects (at most 10 are followed); libcurl does
// not carry a custom Authorization header to another host, port or scheme on a redirect.
// Certificates are checked against SSL_CERT_FILE / SSL_CERT_DIR when set, else the system
// store. Proxies come from the environment (http_proxy, HTTP_PROXY, https_proxy, all_proxy,
// no_proxy); requests to a loopback host never go through one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkon::remote {

// A shared flag that ends the transfers it is given to, within a poll interval (50 ms).
// Copies share the flag.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool cancelled() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

enum class HttpMethod { kGet, kHead, kPost, kPut, kPatch, kDelete };
std::string_view method_name(HttpMethod method);

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// What an answer read whole may hold unless its request says otherwise: far more than any
// listing, token or error text, far less than a hostile server could send.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;

// One request, described so that it can be sent again unchanged (the resend after a 401).
struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;                 // sent as it is
  std::optional<std::filesystem::path> body_file;  // streamed from the file (opened per send)
  // Streamed from this open file instead (borrowed: it must stay open until send returns),
  // read from its start on every send. For a file that cannot be named by one path (a folder
  // deeper than PATH_MAX) or must not be looked up again through its folders.
  int body_fd = -1;
  // Streamed from this reader instead, read once (a request with it is never resent): each call
  // fills up to `capacity` bytes and returns how many, 0 at the end of the body, or an error
  // text that ends the transfer. The reader may block, within its own time limit.
  std::function<std::expected<std::size_t, std::string>(char* into, std::size_t capacity)>
      body_reader;
  // The reader's whole length when known (sent as Content-Length; else the body is chunked).
  std::optional<std::uint64_t> body_reader_length;

  // Receives the body of a 2xx answer chunk by chunk instead of HttpResponse::body; returning
  // false ends the transfer with a kBody error. Other answers are kept in HttpResponse::body.
  std::function<bool(std::string_view)> body_sink;
  // With a body_sink: every answer's body goes to it, whatever the status (a pass-through).
  bool sink_every_status = false;
  // Called once the final answer's status and headers are in (header names in lower case),
  // before any of its body: a streaming caller learns what it is passing on. Returning false
  // ends the transfer with a kBody error (a download that refuses what the head announces).
  std::function<bool(std::uint16_t status, const std::vector<HttpHeader>& headers)> on_head;
  // The most an answer read whole into HttpResponse::body may hold: a server that sends more
  // ends the transfer with a kBody error instead of taking the memory.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Sees every byte of body_file (or body_fd) as it is read for sending, with its offset in the
  // file (a resend starts again at 0), so that the caller knows what the server was given.
  std::function<void(std::uint64_t offset, std::string_view bytes)> upload_observer;
  // The answer's body is not read: the exchange ends once the final status and headers are in.
  bool stop_after_head = false;
  // Off for requests whose body carries a secret: libcurl re-sends a POST body on a 307 or 308
  // redirect, to any host, so such a request answers with the redirect itself instead.
  bool follow_redirects = true;

  // Replaces the client's whole-request limit for this request; zero means none.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Ends the transfer when no byte has moved either way for this long (file transfers use this
  // instead of a whole-request limit).
  std::optional<std::chrono::milliseconds> stall_limit;
  // Ends the transfer when fewer than `bytes_per_second` move on average over `window`: a
  // server that drips a byte now and then never stalls, yet holds the transfer forever.
  struct LowSpeed {
    std::uint32_t bytes_per_second = 0;
    std::chrono::seconds window{0};
  };
  std::optional<LowSpeed> low_speed;
  std::optional<CancelToken> cancel;

  // A request with a JSON text as its body and "Content-Type: application/json".
  static HttpRequest json(HttpMethod method, std::string url, std::string json_text);
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, names in lower case, in order
  std::string body;                 // empty when streamed to a sink or not read
  // From the start of the request until the final answer's status and headers were in.
  std::chrono::milliseconds head_latency{0};

  // The first header of that name (any case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    kBuild,      // the request could not be built: bad URL, scheme other than http(s), file
    kConnect,    // no connection: refused, name not resolved, proxy or TLS failure
    kTimeout,    // a time-out or the stall limit
    kRequest,    // the request failed while being sent, or the peer closed without answer
    kRedirect,   // too many redirects
    kBody,       // the answer's body failed: cut short, undecodable, refused by the sink
    kCancelled,  // the cancel token was set
  };
  Kind kind = Kind::kRequest;
  std::string message;

  bool is_connect() const { return kind == Kind::kConnect; }
  bool is_timeout() const { return kind == Kind::kTimeout; }
};

struct HttpClientOptions {
  // From the start of connecting until the body has been read; none: unlimited.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
};

// The whole-request limit of the client shared by the remote requests of routes and passes.
inline constexpr std::chrono::milliseconds kSharedClientTimeout{30'000};

// Safe for concurrent use. Keeps a few idle connection caches for reuse between requests.
class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the whole answer (or its head, see stop_after_head).
  std::expected<HttpResponse, HttpError> perform(const HttpRequest& request) const;

 private:
  explicit HttpClient(HttpClientOptions options) : options_(options) {}
  void* take_multi() const;
  void give_back(void* multi) const;

  HttpClientOptions options_;
  mutable std::mutex idle_mutex_;    // guards idle_
  mutable std::vector<void*> idle_;  // CURLM* handles, each with its own connection cache
};

// A sink that writes the body to an open descriptor, all of each chunk.
std::function<bool(std::string_view)> fd_body_sink(int fd);

// The proxy to hand libcurl for a URL, when it must differ from libcurl's own choice from the
// environment: "" (none) for a loopback host; the value of HTTP_PROXY for an http URL when
// http_proxy is unset (libcurl reads only the lower-case name) and the process is not a CGI
// script (REQUEST_METHOD unset, where HTTP_PROXY comes from a request header). `getenv`
// reads the environment.
std::optional<std::string> proxy_override(std::string_view url,
                                          const std::function<const char*(const char*)>& getenv);

// True when the URL's host is localhost, a name under .localhost, 127.0.0.0/8 or ::1.
bool is_loopback_url(std::string_view url);
// The same test for a host alone, as a URL names it (an IPv6 address in brackets or bare).
bool is_loopback_host(std::string_view host);

// A header that can be sent as one line: a name without a colon, and neither part holding a
// line end or a NUL that would end the line early or start a header of the sender's choosing.
bool is_sendable_header(const HttpHeader& header);

// ASCII lower case, for header names, schemes and header parameter names.
std::string ascii_lower(std::string_view text);
// The text without the spaces, tabs and line ends around it.
std::string_view trim_http_space(std::string_view text);

}  // namespace zelkon::remote
