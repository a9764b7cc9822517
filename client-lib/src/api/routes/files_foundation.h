// What every route on a relationship's remote files shares: finding the relationship and its
// connection, forming remote paths and URLs, refusing paths that climb, the served content
// types, and the limits of remote transfers.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/client_state.h"
#include "api/http/router.h"
#include "error/api_error.h"
#include "model/config.h"
#include "remote/remote_client.h"

namespace zelkon::api {

inline constexpr std::string_view kFilesLogTarget = "zelkon_client_lib::api::routes::files";
inline constexpr std::string_view kTraversalDenied = "path traversal denied";

// Limits of the remote calls these routes make. Transfers have no whole-request limit: they end
// when they cannot connect in time or when nothing moves for the stall limit. The environment
// can shorten them (ZELKON_STALL_LIMIT_MS, ZELKON_CONNECTION_TEST_TIMEOUT_MS), which tests of
// the executable use.
struct RemoteRouteLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_limit{30'000};
  std::chrono::milliseconds connection_test_timeout{10'000};

  static RemoteRouteLimits from_environment();
};

// A relationship with a client for its connection's server, for one request.
struct ResolvedRelationship {
  model::SyncRelationship relationship;
  remote::RemoteClient client;
};

// NotFound "relationship not found: {id}" or "connection not found: {connection id}".
std::expected<ResolvedRelationship, ApiError> resolve_relationship_remote(const ClientState& state,
                                                                          std::string_view id);

// The root without trailing "/", one "/", then the request path's pieces joined by "/" (the
// root and "/" alone when none is left). Empty and "." pieces of the request path are
// dropped: libcurl folds "/." in a URL away, so "a/." would reach the folder "a" itself.
std::string join_remote_path(std::string_view root, std::string_view request_path);

// Forbidden "path traversal denied" when any "/"-separated piece of the path is "..": such a
// path could reach another folder, or with an encoded form another route, of the server.
// Bad request "path contains a NUL byte" for a NUL, which would cut a local file name short.
std::expected<void, ApiError> refuse_traversal(std::string_view path);

// Bad request when the request path names the relationship's root folder itself (it has no
// piece but empty and "." ones): one request would delete, replace or move every file of the
// relationship, and the sync would carry that to the other side.
std::expected<void, ApiError> refuse_root(std::string_view request_path);

// True for text that stays one segment of a remote URL: not empty, not "." or ".." (which the
// remote's path handling folds away) and without "/" (which would reach another route).
bool is_plain_segment(std::string_view segment);

// "{base}/files{encoded path}", the path percent-encoded (its "/" kept) and starting with "/".
std::string remote_files_url(const remote::RemoteClient& client, std::string_view remote_path);

// One URL segment: every byte but the unreserved ones percent-encoded, "/" included.
std::string encode_path_segment(std::string_view segment);

// The first value of a query member, "+" read as a space and percent-decoded; none when the
// member is absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The type of a served local file by the extension after the last "." of the whole path,
// "application/octet-stream" when it is not in the table.
std::string_view content_type_for_served_file(std::string_view path);

// The content type of a passed-through answer when it is visible ASCII and tabs only.
bool is_plain_header_value(std::string_view value);

// Served file content may be HTML or SVG from anyone: the browser must neither guess another
// type nor run it with this origin's rights.
void add_untrusted_content_headers(Response& response);

}  // namespace zelkon::api
