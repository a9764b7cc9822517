// Route matching for the local API: patterns, captures, 404 / 405 and HEAD.
#include "api/http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "model/queries.h"

namespace zelkon::api {
namespace {

// Folds only ASCII letters and ignores the locale; other bytes must be equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The first header of that name wins. The view points into the list and is valid only while that
// entry stays unchanged.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// Segments of a path or pattern: "/" -> {}, "/a//b/" -> {"a", "", "b", ""}.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  // A path without a leading slash yields no segments, just as "/" does.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  if (path.empty()) return out;
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A wrong route table is a programming error, so it stops the process with the pattern on stderr
// instead of returning an error to the caller.
[[noreturn]] void routing_bug(std::string_view what, std::string_view pattern) {
  std::fprintf(stderr, "router: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

// A missing parameter and an empty one both read as an empty view. The view points into params and
// lives only as long as that entry.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

void Response::set_header(std::string_view name, std::string value) {
  // Removes every header of this name in any letter case, so exactly one remains, at the end of
  // the list.
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

Response Response::json(std::uint16_t status, std::string text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(text);
  return r;
}

Response Response::shared_json(std::uint16_t status, KeptBodyPtr text) {
  Response r = json(status, std::string());
  // Points at the kept text and shares ownership of the whole kept answer.
  r.shared_body = std::shared_ptr<const std::string>(text, &text->text());
  // Moved only after shared_body was built from it; the other way round, text would already be
  // null there.
  r.kept = std::move(text);
  return r;
}

Response Response::text(std::uint16_t status, std::string text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response Response::from_error(const ApiError& error) {
  auto answer = error.into_response();
  Response r;
  r.status = answer.status;
  r.headers.emplace_back("Content-Type", std::move(answer.content_type));
  r.body = std::move(answer.body);
  return r;
}

Response Response::from_rejection(const model::BodyRejection& rejection) {
  return text(static_cast<std::uint16_t>(rejection.status()), rejection.body_text());
}

// Carries no answer yet, just the shared object through which complete() delivers it and take()
// collects it.
Response Response::later(std::shared_ptr<DeferredResponse> deferred) {
  Response response;
  response.deferred = std::move(deferred);
  return response;
}

// The lock lets one thread complete while another asks. A second call before take() replaces the
// first answer.
void DeferredResponse::complete(Response response) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(response);
}

std::optional<Response> DeferredResponse::take() {
  std::lock_guard lock(mutex_);
  std::optional<Response> answer = std::move(answer_);
  // A moved-from optional still counts as holding a value; without the reset a second take() would
  // hand out an emptied answer.
  answer_.reset();
  return answer;
}

Response Response::streamed(std::uint16_t status, std::string content_type,
                            std::shared_ptr<BodyStream> stream) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.stream = std::move(stream);
  return r;
}

// Decodes in a single pass and never fails: "%41" becomes 4 * 16 + 1 = 65, "A", while "%2541"
// becomes "%41" and is not decoded again. An incomplete or malformed escape such as "%4G" stays as
// it is, and so does "+". The result may hold any byte, NUL and invalid UTF-8 included, so route()
// checks it afterwards.
std::string percent_decode_path(std::string_view raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both hex digits must lie within the text; a "%" with fewer than two characters after it is
    // copied literally.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex(raw[i + 1]);
      int lo = hex(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The order of the values matters: more_specific compares them, and the lower one is the more
// specific.
enum class SegmentKind : std::uint8_t { kFixed = 0, kParam = 1, kRest = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // the fixed text, or the capture's name
};

// One path shape of the table with all its methods. Each method appears once, which add()
// enforces, and a name in streamed also appears in methods.
struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<std::pair<std::string, Handler>> methods;  // in order of registration
  std::vector<std::string> streamed;  // the methods whose handlers read Request::body_source
};

// Turns "/files/{id}/{*rest}" into a fixed, a parameter and a rest segment. A pattern that breaks
// the rules aborts the process at registration, so no request ever meets it.
std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') routing_bug("pattern must start with /", pattern);
  std::vector<Segment> out;
  auto parts = split_segments(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      bool rest = !name.empty() && name.front() == '*';
      if (rest) name.remove_prefix(1);
      if (name.empty()) routing_bug("capture without a name", pattern);
      // A rest capture takes all that remains of the path, so a segment after it could never
      // match.
      if (rest && i + 1 != parts.size()) routing_bug("{*name} must come last", pattern);
      out.push_back({rest ? SegmentKind::kRest : SegmentKind::kParam, std::string(name)});
    } else {
      if (part.find_first_of("{}") != std::string_view::npos)
        routing_bug("malformed capture", pattern);
      out.push_back({SegmentKind::kFixed, std::string(part)});
    }
  }
  return out;
}

// Two patterns that match exactly the same paths are one path of the table.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    // Capture names are left out on purpose: "/a/{id}" and "/a/{name}" match the same paths.
    if (a[i].kind == SegmentKind::kFixed && a[i].text != b[i].text) return false;
  }
  return true;
}

// Matches the raw (still encoded) path segments; captures are raw too.
bool match(const Route& route, const std::vector<std::string_view>& parts,
           std::vector<std::pair<std::string, std::string>>& captures) {
  // Filled while matching, so after a false return it may hold captures of a partial match and
  // must not be used.
  captures.clear();
  const auto& segs = route.segments;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& seg = segs[i];
    if (seg.kind == SegmentKind::kRest) {
      if (i >= parts.size()) return false;
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest.append(parts[j]);
      }
      // For "/files/{*p}", the path "/files/a//b" captures "a//b", while "/files/" has only an
      // empty rest and does not match.
      if (rest.empty()) return false;
      captures.emplace_back(seg.text, std::move(rest));
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.kind == SegmentKind::kFixed) {
      if (parts[i] != seg.text) return false;
    } else {
      // A parameter needs at least one character: "/users/" does not match "/users/{id}".
      if (parts[i].empty()) return false;
      captures.emplace_back(seg.text, std::string(parts[i]));
    }
  }
  // Refuses leftover segments, so "/a/" with its empty last segment does not match "/a".
  return segs.size() == parts.size();
}

// True when `a` is the more specific of two patterns matching the same path.
bool more_specific(const Route& a, const Route& b) {
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  // The first segment of differing kind decides, from the left. For "/a/b", the pattern "/a/{x}"
  // beats "/{y}/b", because its first segment is fixed. Two different shapes that match the same
  // path always differ in kind somewhere, so the order of registration does not matter.
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  return false;
}

}  // namespace

struct Router::Table {
  std::vector<Route> routes;
};

Router::Router() : table_(std::make_unique<Table>()) {}
// Defined here because destroying the table needs the complete Table type.
Router::~Router() = default;
// A router that was moved from has no table; until it is assigned again it may only be destroyed.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
// Copies the whole table, so routes added to one router later do not appear in the other.
Router::Router(const Router& other) : table_(std::make_unique<Table>(*other.table_)) {}
Router& Router::operator=(const Router& other) {
  if (this != &other) table_ = std::make_unique<Table>(*other.table_);
  return *this;
}

// Adds the method to the route of the same shape, or makes a new route. The first registration's
// pattern and capture names stay: after "/a/{id}", a handler added under "/a/{name}" still finds
// its value as "id".
void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (method.empty()) routing_bug("empty method", pattern);
  auto segments = parse_pattern(pattern);
  auto& routes = table_->routes;
  auto it = std::find_if(routes.begin(), routes.end(),
                         [&](const Route& r) { return same_shape(r.segments, segments); });
  if (it == routes.end()) {
    routes.push_back(Route{std::string(pattern), std::move(segments), {}});
    it = routes.end() - 1;
  }
  // Two handlers for one method and shape would leave the choice open, so this aborts; nest() and
  // merge() come through here and keep the same rule.
  for (const auto& [m, h] : it->methods)
    if (m == method) routing_bug(fmt::format("{} registered twice", method), pattern);
  it->methods.emplace_back(std::string(method), std::move(handler));
}

void Router::add_streamed(std::string_view method, std::string_view pattern, Handler handler) {
  // The route must exist before it can be marked. It is then found again by shape, since add() may
  // have joined it to an earlier pattern; at most one route has that shape.
  add(method, pattern, std::move(handler));
  auto segments = parse_pattern(pattern);
  for (auto& route : table_->routes)
    if (same_shape(route.segments, segments)) route.streamed.emplace_back(method);
}

namespace {

bool is_streamed(const Route& route, std::string_view method) {
  return std::find(route.streamed.begin(), route.streamed.end(), method) != route.streamed.end();
}

}  // namespace

// Registers copies of the inner router's routes under the prefix, so routes added to the inner one
// later are not seen here.
void Router::nest(std::string_view prefix, const Router& inner) {
  std::string base(prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& route : inner.table_->routes) {
    // With the prefix "/api/", the inner "/" becomes "/api" and "/x" becomes "/api/x". With the
    // prefix "/", the inner "/" leaves an empty text, which the next line turns back into "/".
    std::string full = route.pattern == "/" ? base : base + route.pattern;
    if (full.empty()) full = "/";
    for (const auto& [method, handler] : route.methods) {
      // The streamed mark belongs to the pair of route and method, so it has to be carried over
      // one by one.
      if (is_streamed(route, method))
        add_streamed(method, full, handler);
      else
        add(method, full, handler);
    }
  }
}

void Router::merge(const Router& other) {
  for (const auto& route : other.table_->routes)
    for (const auto& [method, handler] : route.methods) {
      if (is_streamed(route, method))
        add_streamed(method, route.pattern, handler);
      else
        add(method, route.pattern, handler);
    }
}

// Counts pairs of method and pattern, not paths; a HEAD answered by a GET handler is not counted.
std::size_t Router::size() const {
  std::size_t n = 0;
  for (const auto& r : table_->routes) n += r.methods.size();
  return n;
}

namespace {

// The route whose pattern matches `parts` best, with its captures, or null.
template <class Routes>
auto best_route(const Routes& routes, const std::vector<std::string_view>& parts,
                std::vector<std::pair<std::string, std::string>>& captures) ->
    typename Routes::const_pointer {
  typename Routes::const_pointer best = nullptr;
  // match() overwrites its output even when it fails, so it works on a scratch list and the best
  // route's captures survive later attempts.
  std::vector<std::pair<std::string, std::string>> scratch;
  for (const auto& route : routes) {
    if (!match(route, parts, scratch)) continue;
    if (best == nullptr || more_specific(route, *best)) {
      best = &route;
      captures = scratch;
    }
  }
  return best;
}

// The pointer leads into the route's own list and is valid until the table changes.
template <class Route>
const Handler* method_handler(const Route& route, std::string_view method) {
  const Handler* handler = nullptr;
  for (const auto& [m, h] : route.methods)
    if (m == method) handler = &h;
  // An explicit HEAD handler wins; otherwise GET's handler answers HEAD.
  if (handler == nullptr && method == "HEAD") {
    for (const auto& [m, h] : route.methods)
      if (m == "GET") handler = &h;
  }
  return handler;
}

}  // namespace

// Chooses by the same steps as route(), so for the same raw path the two agree on whether a
// handler exists.
bool Router::has_handler(std::string_view method, std::string_view raw_path) const {
  auto parts = split_segments(raw_path);
  std::vector<std::pair<std::string, std::string>> captures;
  const auto* best = best_route(table_->routes, parts, captures);
  return best != nullptr && method_handler(*best, method) != nullptr;
}

// Looks for the mark under the exact method: a HEAD that falls back to a streamed GET handler
// gives false.
bool Router::streams_body(std::string_view method, std::string_view raw_path) const {
  auto parts = split_segments(raw_path);
  std::vector<std::pair<std::string, std::string>> captures;
  const auto* best = best_route(table_->routes, parts, captures);
  return best != nullptr && method_handler(*best, method) != nullptr && is_streamed(*best, method);
}

// Picks the best path first and looks at the method afterwards. If the most specific path lacks
// the method, the answer is 405, even when a less specific pattern has it. The handler runs only
// after the query and all captures have passed their checks.
Response Router::route(Request& request) const {
  std::string_view raw = request.raw_path;
  if (raw.empty()) raw = request.path;
  // Splitting comes before decoding, so an encoded slash, "%2F", stays inside its segment and
  // cannot change which route matches.
  auto parts = split_segments(raw);

  std::vector<std::pair<std::string, std::string>> captures;
  const auto* best = best_route(table_->routes, parts, captures);
  if (best == nullptr) return Response{404, {}, {}, nullptr};

  const Handler* handler = method_handler(*best, request.method);
  if (handler == nullptr) {
    std::string allow;
    bool has_head = std::any_of(best->methods.begin(), best->methods.end(),
                                [](const auto& m) { return m.first == "HEAD"; });
    for (const auto& [m, h] : best->methods) {
      if (!allow.empty()) allow += ',';
      allow += m;
      // HEAD is listed where GET's handler would answer it, unless it has an entry of its own: GET
      // and POST give "GET,HEAD,POST".
      if (m == "GET" && !has_head) allow += ",HEAD";
    }
    Response r{405, {}, {}, nullptr};
    r.headers.emplace_back("Allow", std::move(allow));
    return r;
  }

  // Removes parameters left from an earlier routing of the same request, since param() returns the
  // first of a name.
  request.params.clear();
  // A NUL would cut a file name short where it reaches the operating system ("a.txt%00.html"
  // serving a.txt as HTML); no path or parameter of these routes may hold one.
  if (percent_decode_path(request.query).find('\0') != std::string::npos)
    return Response::text(400, "Invalid URL: NUL byte in the query");
  for (auto& [name, value] : captures) {
    // The checks run on the decoded value, because "%00" or a broken UTF-8 sequence shows only
    // after decoding.
    std::string decoded = percent_decode_path(value);
    if (!model::is_valid_utf8(decoded))
      return Response::text(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name));
    if (decoded.find('\0') != std::string::npos)
      return Response::text(400, fmt::format("Invalid URL: NUL byte in `{}`", name));
    request.params.emplace_back(std::move(name), std::move(decoded));
  }
  return (*handler)(request);
}

}  // namespace zelkon::api
