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

api::Response index_response(std::span<const StaticAsset> table) {
  api::Response response;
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
  router.add("GET", "/", [table](const api::Request&) { return index_response(table); });
  router.add("GET", "/static/{*path}", [table](const api::Request& request) {
    return static_response(table, request.param("path"));
  });
  return router;
}

}  // namespace zelkon::web
