// Relationship resolution, remote paths and URLs, served content types and transfer limits.
#include "api/routes/files_foundation.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "config/lookups.h"
#include "remote/remote_errors.h"

namespace zelkon::api {
namespace {

// Supplies the file routes with what they need before they touch a file: a relationship with a
// client for its remote server, a checked path, and the URL built from it. A handler resolves the
// relationship, runs the refusals on the raw request path, then joins that path to the root and
// has it encoded. The joining does not remove ".." itself, so the traversal check has to come
// first. Splitting at "/" is done in one place, which keeps the checks and the joining in
// agreement about what a piece is.
std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  std::uint64_t value = 0;
  std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The number must fill the whole text: "250" gives 250 ms, while "250ms" stops at the "m" and
  // "-5" does not parse, so both keep the fallback. Zero and numbers too large for 64 bits keep it
  // too.
  if (ec != std::errc{} || end != view.data() + view.size() || value == 0) return fallback;
  return std::chrono::milliseconds(value);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

RemoteRouteLimits RemoteRouteLimits::from_environment() {
  RemoteRouteLimits limits;
  // Each limit's own default is the fallback, so an unset or malformed variable changes nothing.
  // The connect timeout is not read from the environment.
  limits.stall_limit = env_millis("ZELKON_STALL_LIMIT_MS", limits.stall_limit);
  limits.connection_test_timeout =
      env_millis("ZELKON_CONNECTION_TEST_TIMEOUT_MS", limits.connection_test_timeout);
  return limits;
}

std::expected<ResolvedRelationship, ApiError> resolve_relationship_remote(const ClientState& state,
                                                                          std::string_view id) {
  auto relationship = config::find_relationship(*state.config, id);
  if (!relationship)
    return std::unexpected(ApiError::not_found(fmt::format("relationship not found: {}", id)));
  auto connection = config::find_connection(*state.config, relationship->remote_connection_id);
  if (!connection)
    return std::unexpected(ApiError::not_found(
        fmt::format("connection not found: {}", relationship->remote_connection_id)));
  // The client gets the cache's entry for this connection id, which is how a token dropped through
  // one request's client matters to later requests.
  remote::RemoteClient client(*connection, state.http_client, state.jwt_cache.get(connection->id));
  return ResolvedRelationship{std::move(*relationship), std::move(client)};
}

namespace {

// Calls `piece` with every "/"-separated piece of the path, empty ones included.
template <class Piece>
void for_each_piece(std::string_view path, Piece piece) {
  std::size_t start = 0;
  // With "<=", a trailing empty piece is delivered too: "a/" yields "a" and then "", and an empty
  // path yields one empty piece. The step past the slash ends the loop after the last piece.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    piece(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Shared by join_remote_path and refuse_root: if they differed, a path could pass the refusal and
// still join to the root folder.
bool names_nothing(std::string_view piece) { return piece.empty() || piece == "."; }

}  // namespace

std::string join_remote_path(std::string_view root, std::string_view request_path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // The root gets no leading "/" here, so "photos" and "a" give "photos/a"; remote_files_url adds
  // the missing one.
  std::string joined(root);
  joined += '/';
  bool first = true;
  for_each_piece(request_path, [&](std::string_view piece) {
    if (names_nothing(piece)) return;
    // The slash after the root is already written, so only later pieces bring their own: "/photos"
    // with "a//b" becomes "/photos/a/b".
    if (!first) joined += '/';
    joined += piece;
    first = false;
  });
  return joined;
}

std::expected<void, ApiError> refuse_traversal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(ApiError::bad_request("path contains a NUL byte"));
  bool climbs = false;
  // Whole pieces are compared, so "a/../b" is refused while "a..b" and "..." pass as ordinary
  // names.
  for_each_piece(path, [&](std::string_view piece) { climbs = climbs || piece == ".."; });
  if (climbs) return std::unexpected(ApiError::forbidden(std::string(kTraversalDenied)));
  return {};
}

std::expected<void, ApiError> refuse_root(std::string_view request_path) {
  bool names_root = true;
  // One piece that names something is enough to clear the flag: "a/." is accepted, "./" is
  // refused.
  for_each_piece(request_path,
                 [&](std::string_view piece) { names_root = names_root && names_nothing(piece); });
  if (!names_root) return {};
  return std::unexpected(
      ApiError::bad_request("the path names the relationship's root folder, not a file in it"));
}

bool is_plain_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find('/') == std::string_view::npos;
}

std::string remote_files_url(const remote::RemoteClient& client, std::string_view remote_path) {
  std::string encoded = remote::encode_remote_path(remote_path);
  if (!encoded.starts_with('/')) encoded.insert(encoded.begin(), '/');
  return client.base_url() + "/files" + encoded;
}

std::string encode_path_segment(std::string_view segment) {
  std::string encoded;
  // The shared encoder keeps "/", so it is replaced afterwards. Replacing it beforehand would get
  // the new "%" encoded again, as "%252F".
  for (char c : remote::encode_remote_path(segment)) {
    if (c == '/')
      encoded += "%2F";
    else
      encoded += c;
  }
  return encoded;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto pair = query.substr(start, amp - start);
    // Advanced before the name is compared, so that "continue" moves on to the next pair.
    start = amp + 1;
    auto eq = pair.find('=');
    // Without "=", the whole pair is the name and the value is empty. Names are compared as sent,
    // not decoded.
    if (pair.substr(0, eq) != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Plus signs are replaced before decoding, so an encoded one survives: "a%2Bb+c" becomes "a+b
    // c".
    for (char& c : value)
      if (c == '+') c = ' ';
    return percent_decode_path(value);
  }
  return std::nullopt;
}

std::string_view content_type_for_served_file(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"htm", "text/html"},         {"html", "text/html"},
      {"css", "text/css"},          {"js", "application/javascript"},
      {"json", "application/json"}, {"md", "text/markdown"},
      {"txt", "text/plain"},        {"csv", "text/csv"},
      {"xml", "application/xml"},   {"yml", "application/yaml"},
      {"yaml", "application/yaml"}, {"toml", "application/toml"},
      {"pdf", "application/pdf"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"},
      {"webp", "image/webp"},       {"zip", "application/zip"},
      {"tar", "application/x-tar"}, {"gz", "application/gzip"},
      {"gzip", "application/gzip"}, {"wasm", "application/wasm"},
  }};
  const std::size_t dot = path.rfind('.');
  // Without a dot the whole path is looked up: "md" counts as Markdown, but "docs/md" matches no
  // entry.
  std::string extension(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : extension) c = ascii_lower(c);
  for (const auto& [name, type] : kTypes)
    if (name == extension) return type;
  return "application/octet-stream";
}

bool is_plain_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Refusing control characters keeps CR and LF out, so a relayed value cannot begin another
    // header line. Empty text passes.
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

void add_untrusted_content_headers(Response& response) {
  response.set_header("X-Content-Type-Options", "nosniff");
  // With no allowances listed, "sandbox" blocks scripts and gives the document an opaque origin.
  response.set_header("Content-Security-Policy", "sandbox");
}

}  // namespace zelkon::api
