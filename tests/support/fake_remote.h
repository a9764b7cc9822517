// A stand-in remote Zelkon server on a real file tree, scriptable from tests.
//
// It answers the requests the client sends (token exchange, sync diff, file download and
// upload, move, delete, links, listings, the event stream, health, shares, versions and
// snapshots) over real HTTP on loopback, optionally over TLS. Tests can queue a status for a
// route, delay a route, break or stall a body mid-stream, revoke tokens, and read back every
// request the server received.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkon::fake_remote {

// One request as the server received it. Header names are lower-case; the path is
// percent-decoded and without the query, which is kept raw.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::multimap<std::string, std::string> headers;
  std::string body;

  // The first value of a header (name in any case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// Which requests a script applies to: a method ("" = any) and a decoded path, matched
// exactly or, with `prefix`, as a leading text.
struct RouteMatch {
  std::string method;
  std::string path;
  bool prefix = false;

  bool matches(std::string_view request_method, std::string_view request_path) const;
};

// What happens to an answer's body after `after_bytes` bytes: the connection is cut
// (the client sees a truncated body), or the server pauses for `stall` and then goes on.
struct BodyScript {
  std::size_t after_bytes = 0;
  enum class Kind { kBreak, kStall } kind = Kind::kBreak;
  std::chrono::milliseconds stall{0};
};

struct Options {
  std::filesystem::path root{};  // created when missing; every served path stays inside it
  std::string host = "127.0.0.1";
  int port = 0;                          // 0 picks a free port
  std::optional<std::string> api_key{};  // none: every request is accepted without credentials
  // Both set: serve HTTPS with this certificate chain and private key (PEM files).
  std::optional<std::filesystem::path> tls_cert_file{};
  std::optional<std::filesystem::path> tls_key_file{};
  // URL prefix (ending in "/") -> directory whose files GET serves without credentials: a
  // page there calls the server's API from the server's own origin, as the portal does.
  std::vector<std::pair<std::string, std::filesystem::path>> static_roots{};
};

class FakeRemoteImpl;

class FakeRemote {
 public:
  // Binds, starts serving on a background thread and returns once requests are accepted.
  static std::expected<std::unique_ptr<FakeRemote>, std::string> start(Options options);
  ~FakeRemote();
  FakeRemote(const FakeRemote&) = delete;
  FakeRemote& operator=(const FakeRemote&) = delete;

  // Stops accepting, ends open event streams and waits for running handlers. Idempotent.
  void stop();

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" (https with TLS)
  const std::filesystem::path& root() const;

  // Scripting. A queued answer is used once, by the first request that matches it, in
  // queue order, before authentication and routing.
  void queue_status(RouteMatch route, int status, std::string body = {},
                    std::string content_type = "text/plain");
  // Every matching request is answered with this status and an empty body, after the queued
  // answers, until cleared with 0: for routes that a background loop of the client calls too,
  // where a one-shot answer could be taken by the loop instead of the request under test.
  void set_status(RouteMatch route, int status);
  // Every matching request waits this long before it is answered (until cleared with 0).
  void set_delay(RouteMatch route, std::chrono::milliseconds delay);
  // The next matching answer's body is broken or stalled as the script says (used once).
  void script_body(RouteMatch route, BodyScript script);
  // Runs `action` once, for the next matching request, after its answer is made and before it
  // is sent: a change "behind the server's back" that the answer does not show yet (a file
  // edited right after the sync diff was computed, for example).
  void after_answer(RouteMatch route, std::function<void()> action);
  void clear_scripts();

  // Tokens: every token issued so far stops being accepted (401); the API key itself
  // still is, as for the real server's key-authenticated routes.
  void revoke_tokens();
  std::size_t tokens_issued() const;

  // Requests received so far, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Waits until at least `count` requests satisfy `filter` (or the time-out passes).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout,
                         std::function<bool(const RecordedRequest&)> filter = {}) const;

  // Event stream. Changes the server makes itself are announced automatically; these add
  // announcements of changes made behind its back, or raw bytes for parser tests.
  void publish_event(std::string event_type, std::vector<std::string> paths);
  void publish_raw(std::string bytes);
  std::size_t event_subscribers() const;
  // Waits until exactly `count` streams are open (0: every client has gone). A client that
  // hangs up is noticed when the server next writes to its stream.
  bool wait_for_event_subscribers(std::size_t count, std::chrono::milliseconds timeout) const;
  void close_event_streams();  // ends every open stream cleanly
  void break_event_streams();  // cuts every open stream without its final chunk

  // The root hash the next sync diff would answer with (rescans the tree).
  std::string current_root_hash();

 private:
  explicit FakeRemote(std::unique_ptr<FakeRemoteImpl> impl);
  std::unique_ptr<FakeRemoteImpl> impl_;
};

}  // namespace zelkon::fake_remote
