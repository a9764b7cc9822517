// Lookup of the embedded web files and the two routes that serve them.
#include "web/static_files.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zelkon::web {

std::optional<std::string_view> find_asset(std::span<const StaticAsset> table,
                                           std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  // std::string_view compares with char_traits<char>, which orders as unsigned bytes.
  auto found = std::lower_bound(
      table.begin(), table.end(), std::string_view(wanted),
      [](const StaticAsset& asset, std::string_view key) { return asset.path < key; });
  if (found == table.end() || found->path != wanted) return std::nullopt;
  return found->content;
}

std::optional<std::string> embedded_file_get(std::string_view path) {
  auto content = find_asset(embedded_files(), path);
  if (!content) return std::nullopt;
  return std::string(*content);
}

std::string_view content_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  }};
  for (const auto& [ending, type] : kTypes) {
    if (path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

namespace {

// No page of another origin (nor a file opened from disk) may frame the interface: a frame at
// near-zero opacity turns a visitor's clicks into the interface's own, and requests from inside
// the frame carry the interface's Origin, which the access checks take as its own.
constexpr std::string_view kNoFraming = "frame-ancestors 'none'";

void refuse_framing(api::Response& response, std::string policy) {
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Content-Security-Policy", std::move(policy));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// "127.0.0.1:9400", "localhost:9400", "[::1]:9400", "host.lan:9400": letters, digits and the
// few marks a host and port use. Anything else is not put into a header.
bool is_plain_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string page_security_policy(std::optional<std::string_view> host) {
  // A host-source with a path: the page's modules, its worker and every import() must come
  // from this origin's /static/, so a module served under /api/v1 (a synced file) never runs.
  const std::string scripts =
      host && is_plain_host(*host) ? "http://" + std::string(*host) + "/static/" : "'none'";
  return "script-src " + scripts + "; object-src 'none'; base-uri 'none'; " +
         std::string(kNoFraming);
}

api::Response index_response(std::span<const StaticAsset> table,
                             std::optional<std::string_view> host) {
  api::Response response;
  refuse_framing(response, page_security_policy(host));
  auto content = find_asset(table, "index.html");
  if (!content) {
    response.status = 404;
    response.body = "index.html not found";
    return response;
  }
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  response.body = std::string(*content);
  return response;
}

api::Response static_response(std::span<const StaticAsset> table, std::string_view path) {
  api::Response response;
  refuse_framing(response, std::string(kNoFraming));
  auto content = find_asset(table, path);
  if (!content) {
    response.status = 404;
    response.body = "not found";
    return response;
  }
  response.headers.emplace_back("Content-Type", std::string(content_type_for_path(path)));
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.body = std::string(*content);
  return response;
}

api::Router web_router(std::span<const StaticAsset> table) {
  api::Router router;
  router.add("GET", "/", [table](const api::Request& request) {
    return index_response(table, request.header("Host"));
  });
  router.add("GET", "/static/{*path}", [table](const api::Request& request) {
    return static_response(table, request.param("path"));
  });
  return router;
}

}  // namespace zelkon::web
