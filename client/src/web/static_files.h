// The web user interface's files, compiled into the executable, and the two routes that serve
// them: "/" (the page) and "/static/{*path}" (any file by its path).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/http/router.h"

namespace zelkon::web {

// One embedded file: its path relative to the web directory ("/" separators, no leading "/")
// and its bytes, which live in the executable image.
struct StaticAsset {
  std::string_view path;
  std::string_view content;
};

// Every file of the source tree's web/ directory, sorted by path in byte order; generated at
// build time.
std::span<const StaticAsset> embedded_files();

// The content of the file at `path` in a table sorted by path (backslashes count as "/"; no
// other normalisation: no case folding, no "." or ".." removal, no leading "/" stripping).
std::optional<std::string_view> find_asset(std::span<const StaticAsset> table,
                                           std::string_view path);

// An owned copy of the embedded file at `path`, or nothing.
std::optional<std::string> embedded_file_get(std::string_view path);

// The Content-Type of a served file, by the ending of the path as requested (case-sensitive).
std::string_view content_type_for_path(std::string_view path);

// The policy of the page at "/" when it was asked for with this Host header: scripts only
// from "/static/" of the page's own origin, no plugins, no <base>, and no framing by any page.
// A Host that is missing or not a plain host[:port] allows no script at all.
std::string page_security_policy(std::optional<std::string_view> host);

// GET "/": the table's index.html, under page_security_policy(host). Every answer of the web
// files, a 404 included, refuses to be framed.
api::Response index_response(std::span<const StaticAsset> table,
                             std::optional<std::string_view> host = std::nullopt);
// GET "/static/{*path}" for the captured (percent-decoded) path.
api::Response static_response(std::span<const StaticAsset> table, std::string_view path);

// The two routes, for GET only, over `table` (the embedded files by default). They take no
// state.
api::Router web_router(std::span<const StaticAsset> table = embedded_files());

}  // namespace zelkon::web
