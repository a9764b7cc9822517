// The stand-in server's lifecycle, request record, scripting hooks and authentication.
#include "fake_remote.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "fake_remote_impl.h"

namespace zelkon::fake_remote {

namespace {

std::string base64url(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kDigits[(bits >> count) & 0x3f];
    }
  }
  if (count > 0) out += kDigits[(bits << (6 - count)) & 0x3f];
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Handlers occupy a thread each while they wait (delays, event streams), so the pool is
// larger than httplib's default.
constexpr std::size_t kWorkerThreads = 32;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

bool RouteMatch::matches(std::string_view request_method, std::string_view request_path) const {
  if (!method.empty() && method != request_method) return false;
  return prefix ? request_path.starts_with(path) : request_path == path;
}

void answer_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void answer_error(httplib::Response& res, int status, const std::string& message) {
  answer_json(res, status, nlohmann::json{{"error", message}});
}

void answer_tree_error(httplib::Response& res, const TreeError& error) {
  answer_error(res, error.status, error.message);
}

std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res) {
  auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    answer_error(res, 400, "request body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

std::optional<std::string> string_member(const nlohmann::json& body, const char* name,
                                         httplib::Response& res) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) {
    answer_error(res, 400, fmt::format("member '{}' must be a string", name));
    return std::nullopt;
  }
  return it->get<std::string>();
}

FakeRemoteImpl::FakeRemoteImpl(Options options)
    : options_(std::move(options)), tree_(options_.root, random_hex(8)) {
  if (options_.api_key) keys_.add_server_key(*options_.api_key);
}

FakeRemoteImpl::~FakeRemoteImpl() { stop(); }

std::expected<void, std::string> FakeRemoteImpl::start() {
  if (options_.root.empty()) return std::unexpected("no root directory given");
  std::error_code ec;
  if (!std::filesystem::is_directory(tree_.root(), ec)) {
    return std::unexpected(fmt::format("root {} is not a directory", options_.root.string()));
  }
  if (options_.tls_cert_file.has_value() != options_.tls_key_file.has_value()) {
    return std::unexpected("TLS needs both a certificate and a key file");
  }
  if (options_.tls_cert_file) {
    server_ = std::make_unique<httplib::SSLServer>(options_.tls_cert_file->c_str(),
                                                   options_.tls_key_file->c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return std::unexpected("cannot set up the server (TLS files?)");
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Idle keep-alive connections hold a worker; a short limit keeps stop() prompt.
  server_->set_keep_alive_timeout(1);
  // httplib closes a connection after five requests by default, which made every fifth
  // request of a sync pass open a new one; servers keep a connection for many more.
  server_->set_keep_alive_max_count(1000);
  // An answer goes out in several writes; without this, Nagle's algorithm holds the second
  // one back until the client's delayed ACK, some 40 ms per request on a reused connection.
  server_->set_tcp_nodelay(true);
  // httplib's default also sets SO_REUSEPORT, which would let a second server share a
  // port that is already taken instead of failing to start.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    return std::unexpected(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
  }
  // The socket listens from here on, so requests made before the thread runs just queue.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_ended_ = true;
  });
  // httplib's stop() does nothing until the accept loop runs, so a stop right after start
  // would leave the loop running forever; wait for it to begin.
  while (!server_->is_running() && !listen_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (listen_ended_) return std::unexpected("the server stopped at once");
  return {};
}

void FakeRemoteImpl::stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  events_.shutdown();
  // Let open streams write their last chunk: once httplib is stopping it drops them
  // mid-stream, and a stop should look like a clean end to the client.
  events_.wait_for_subscribers(0, std::chrono::seconds(2));
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool FakeRemoteImpl::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

namespace {

// The bearer credential of a request; the event stream takes it from the query instead, since
// a browser's event source cannot send headers.
std::optional<std::string> credential_of(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (value.starts_with(kBearer)) return value.substr(kBearer.size());
  if (req.method == "GET" && req.path == "/system/events" && req.has_param("token")) {
    return req.get_param_value("token");
  }
  return std::nullopt;
}

bool serves_static(const Options& options, const httplib::Request& req) {
  if (req.method != "GET") return false;
  return std::any_of(options.static_roots.begin(), options.static_roots.end(),
                     [&](const auto& root) { return req.path.starts_with(root.first); });
}

}  // namespace

bool FakeRemoteImpl::authorized(const httplib::Request& req) {
  if (!options_.api_key || serves_static(options_, req)) return true;
  // The server has no client API: a page that looks for one (the preferences) is told it is
  // not there, whoever asks, and keeps its settings in the browser instead.
  if (req.path.starts_with("/api/")) return true;
  auto credential = credential_of(req);
  if (!credential) return false;
  // A key itself is accepted as well as the tokens exchanged for it, as on the real server's
  // key-authenticated routes; a revoked or expired key ends its tokens too.
  if (keys_.usable_key(*credential)) return true;
  std::string key_id;
  {
    std::lock_guard lock(script_mu_);
    auto token = tokens_.find(*credential);
    if (token == tokens_.end()) return false;
    key_id = token->second;
  }
  return key_id.empty() || keys_.usable(key_id);
}

std::string FakeRemoteImpl::caller(const httplib::Request& req) {
  std::string root(kRootUserId);
  auto credential = credential_of(req);
  if (!credential) return root;
  std::optional<std::string> key_id = keys_.usable_key(*credential);
  if (!key_id) {
    std::lock_guard lock(script_mu_);
    if (auto token = tokens_.find(*credential); token != tokens_.end()) key_id = token->second;
  }
  if (!key_id || key_id->empty()) return root;
  return keys_.owner_of(*key_id).value_or(root);
}

void FakeRemoteImpl::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record{req.method, req.path, {}, {}, req.body};
  if (auto q = req.target.find('?'); q != std::string::npos)
    record.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) record.headers.emplace(lower(name), value);

  std::chrono::milliseconds delay{0};
  std::optional<Queued> queued;
  std::optional<BodyScript> body_script;
  std::function<void()> after_answer;
  {
    std::lock_guard lock(script_mu_);
    requests_.push_back(std::move(record));
    for (const auto& [route, d] : delays_) {
      if (route.matches(req.method, req.path)) delay = std::max(delay, d);
    }
    auto q = std::find_if(queued_.begin(), queued_.end(),
                          [&](const Queued& e) { return e.route.matches(req.method, req.path); });
    if (q != queued_.end()) {
      queued = std::move(*q);
      queued_.erase(q);
    } else {
      auto f = std::find_if(fixed_statuses_.begin(), fixed_statuses_.end(),
                            [&](const auto& e) { return e.first.matches(req.method, req.path); });
      if (f != fixed_statuses_.end()) queued = Queued{f->first, f->second, {}, "text/plain"};
    }
    auto b = std::find_if(body_scripts_.begin(), body_scripts_.end(),
                          [&](const auto& e) { return e.first.matches(req.method, req.path); });
    if (b != body_scripts_.end()) {
      body_script = b->second;
      body_scripts_.erase(b);
    }
    auto a = std::find_if(after_answers_.begin(), after_answers_.end(),
                          [&](const auto& e) { return e.first.matches(req.method, req.path); });
    if (a != after_answers_.end()) {
      after_answer = std::move(a->second);
      after_answers_.erase(a);
    }
  }
  requests_cv_.notify_all();

  if (delay.count() > 0 && !pause(delay)) {
    answer_error(res, 503, "server stopping");
    return;
  }
  if (queued) {
    res.status = queued->status;
    res.set_content(queued->body, queued->content_type);
  } else if (req.path != "/auth/token" && !authorized(req)) {
    answer_error(res, 401, "missing or invalid credentials");
  } else {
    try {
      route(req, res);
    } catch (const std::exception& e) {
      // A handler bug must show as an answer the test can see, not a dropped connection.
      answer_error(res, 500, fmt::format("internal error: {}", e.what()));
    }
  }
  if (after_answer) after_answer();
  if (body_script) apply_body_script(res, *body_script);
}

void FakeRemoteImpl::apply_body_script(httplib::Response& res, BodyScript script) {
  if (res.content_provider_) return;  // event streams have their own break and close
  struct State {
    std::string body;
    BodyScript script;
    bool stalled = false;
  };
  auto state = std::make_shared<State>(State{std::move(res.body), script});
  std::string content_type = res.get_header_value("Content-Type");
  std::size_t size = state->body.size();
  res.body.clear();
  res.set_content_provider(
      size, content_type,
      [this, state](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::size_t end = std::min(offset + length, state->body.size());
        if (!state->stalled) {
          if (offset >= state->script.after_bytes) {
            if (state->script.kind == BodyScript::Kind::kBreak) return false;
            state->stalled = true;
            if (!pause(state->script.stall)) return false;
          } else {
            end = std::min(end, state->script.after_bytes);
          }
        }
        return end <= offset || sink.write(state->body.data() + offset, end - offset);
      });
}

// ---- FakeRemote: the public face ----

FakeRemote::FakeRemote(std::unique_ptr<FakeRemoteImpl> impl) : impl_(std::move(impl)) {}
FakeRemote::~FakeRemote() = default;

std::expected<std::unique_ptr<FakeRemote>, std::string> FakeRemote::start(Options options) {
  auto impl = std::make_unique<FakeRemoteImpl>(std::move(options));
  if (auto started = impl->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<FakeRemote>(new FakeRemote(std::move(impl)));
}

void FakeRemote::stop() { impl_->stop(); }
int FakeRemote::port() const { return impl_->port_; }
const std::filesystem::path& FakeRemote::root() const { return impl_->tree_.root(); }

std::string FakeRemote::base_url() const {
  return fmt::format("{}://{}:{}", impl_->options_.tls_cert_file ? "https" : "http",
                     impl_->options_.host, impl_->port_);
}

void FakeRemote::queue_status(RouteMatch route, int status, std::string body,
                              std::string content_type) {
  std::lock_guard lock(impl_->script_mu_);
  impl_->queued_.push_back({std::move(route), status, std::move(body), std::move(content_type)});
}

namespace {

// Replaces the setting for exactly this route (same method, path and prefix flag); a zero
// value clears it.
template <typename Value>
void set_route_setting(std::vector<std::pair<RouteMatch, Value>>& settings, RouteMatch route,
                       Value value, bool clear) {
  std::erase_if(settings, [&](const auto& s) {
    return s.first.method == route.method && s.first.path == route.path &&
           s.first.prefix == route.prefix;
  });
  if (!clear) settings.emplace_back(std::move(route), value);
}

}  // namespace

void FakeRemote::set_status(RouteMatch route, int status) {
  std::lock_guard lock(impl_->script_mu_);
  set_route_setting(impl_->fixed_statuses_, std::move(route), status, status == 0);
}

void FakeRemote::set_delay(RouteMatch route, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->script_mu_);
  set_route_setting(impl_->delays_, std::move(route), delay, delay.count() <= 0);
}

void FakeRemote::script_body(RouteMatch route, BodyScript script) {
  std::lock_guard lock(impl_->script_mu_);
  impl_->body_scripts_.emplace_back(std::move(route), script);
}

void FakeRemote::after_answer(RouteMatch route, std::function<void()> action) {
  std::lock_guard lock(impl_->script_mu_);
  impl_->after_answers_.emplace_back(std::move(route), std::move(action));
}

void FakeRemote::clear_scripts() {
  std::lock_guard lock(impl_->script_mu_);
  impl_->after_answers_.clear();
  impl_->queued_.clear();
  impl_->delays_.clear();
  impl_->fixed_statuses_.clear();
  impl_->body_scripts_.clear();
}

void FakeRemote::revoke_tokens() {
  std::lock_guard lock(impl_->script_mu_);
  impl_->tokens_.clear();
}

std::size_t FakeRemote::tokens_issued() const {
  std::lock_guard lock(impl_->script_mu_);
  return impl_->tokens_issued_;
}

std::vector<RecordedRequest> FakeRemote::requests() const {
  std::lock_guard lock(impl_->script_mu_);
  return impl_->requests_;
}

std::vector<RecordedRequest> FakeRemote::requests_to(std::string_view method,
                                                     std::string_view path) const {
  std::lock_guard lock(impl_->script_mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeRemote::clear_requests() {
  std::lock_guard lock(impl_->script_mu_);
  impl_->requests_.clear();
}

bool FakeRemote::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout,
                                   std::function<bool(const RecordedRequest&)> filter) const {
  std::unique_lock lock(impl_->script_mu_);
  return impl_->requests_cv_.wait_for(lock, timeout, [&] {
    if (!filter) return impl_->requests_.size() >= count;
    return static_cast<std::size_t>(
               std::count_if(impl_->requests_.begin(), impl_->requests_.end(), filter)) >= count;
  });
}

void FakeRemote::publish_event(std::string event_type, std::vector<std::string> paths) {
  impl_->events_.publish(event_type, paths);
}

void FakeRemote::publish_raw(std::string bytes) { impl_->events_.publish_raw(bytes); }
std::size_t FakeRemote::event_subscribers() const { return impl_->events_.subscribers(); }

bool FakeRemote::wait_for_event_subscribers(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  return impl_->events_.wait_for_subscribers(count, timeout);
}

void FakeRemote::close_event_streams() { impl_->events_.close_all(); }
void FakeRemote::break_event_streams() { impl_->events_.break_all(); }

std::string FakeRemote::current_root_hash() {
  std::lock_guard lock(impl_->tree_mu_);
  return impl_->tree_.root_hash();
}

// Token issue lives here beside the token set it fills.
void FakeRemoteImpl::token_exchange(const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto key = string_member(*body, "api_key", res);
  if (!key) return;
  std::optional<std::string> key_id = keys_.usable_key(*key);
  if (options_.api_key && !key_id) {
    answer_error(res, 401, "invalid API key");
    return;
  }
  // Shaped as a JWT whose claims name the user and the key, which a portal page reads to know
  // who it is signed in as; nothing checks a signature.
  nlohmann::json claims = {{"key_id", key_id.value_or("")}, {"jti", random_hex(8)}};
  claims["sub"] = key_id ? keys_.owner_of(*key_id).value_or("") : std::string(kRootUserId);
  std::string token = fmt::format("{}.{}.{}", base64url(R"({"alg":"none","typ":"JWT"})"),
                                  base64url(claims.dump()), random_hex(12));
  {
    std::lock_guard lock(script_mu_);
    ++tokens_issued_;
    tokens_.emplace(token, key_id.value_or(""));
  }
  answer_json(res, 200, nlohmann::json{{"token", token}, {"expires_in", 3600}});
}

}  // namespace zelkon::fake_remote
