// What the rename, move and copy routes do before they write onto a name: find out whether the
// remote server already holds it, refuse with 409 unless the request says how to proceed, and
// pick a free "name (2).ext" when both are to be kept. Nothing is replaced without consent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/router.h"
#include "error/api_error.h"
#include "remote/http_client.h"
#include "remote/remote_client.h"

namespace zelkon::api {

// What a request wants done when its destination exists.
enum class OnConflict {
  kRefuse,    // answer 409 and change nothing (the default)
  kReplace,   // delete the destination first (the server keeps it among its deleted files)
  kKeepBoth,  // write to the first free "name (n).ext" beside it instead
};

// "refuse" or absent, "replace", "keep_both"; anything else is a bad request.
std::expected<OnConflict, ApiError> on_conflict_of(const std::optional<std::string>& text);

// Whether the server holds a file, folder or link at the path (a HEAD-like GET whose body is
// never read). Failures: BadGateway "failed to look up {path}: ..." or "remote returned HTTP
// {status} for {path}: {the server's text}".
std::expected<bool, ApiError> remote_path_exists(const remote::RemoteClient& client,
                                                 std::string_view remote_path);

// The name with " (n)" before its last extension: "photo (2).jpg", "notes (2)", ".env (2)",
// "archive.tar (2).gz". A leading dot does not start an extension.
std::string numbered_name(std::string_view name, int number);

// The first of "{folder}/{numbered_name(leaf, 2..)}" the server does not hold. BadGateway as
// remote_path_exists, or when a hundred numbers are all taken.
std::expected<std::string, ApiError> free_remote_path(const remote::RemoteClient& client,
                                                      std::string_view remote_path);

// 409 {"category":"conflict","error":"destination exists: {first}[ and n more]",
// "conflicts":[paths]}: the paths as the request named them, so that the page can ask once.
Response conflict_answer(const std::vector<std::string>& paths);

// The server's own words for a refusal: the "error" (or "message") member of a JSON answer,
// else the body's first 200 characters; empty when it sent nothing readable.
std::string remote_reason(const remote::HttpResponse& answer);

// "{what}: {remote_reason}", or `what` alone when the server said nothing readable.
std::string with_remote_reason(std::string what, const remote::HttpResponse& answer);

}  // namespace zelkon::api
