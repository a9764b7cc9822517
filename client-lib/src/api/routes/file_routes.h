// The routes on a relationship's files at its remote server: browse, download, upload, delete,
// open locally, rename, symbolic link, new folder, deleted files, restore, copy, history and
// snapshots.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/client_state.h"
#include "api/http/router.h"
#include "api/routes/files_foundation.h"
#include "model/record.h"

namespace zelkon::api {

// GET, PUT, DELETE /files/{relationship_id}/{*path}.
void add_file_routes(Router& routes, std::shared_ptr<ClientState> state,
                     const RemoteRouteLimits& limits);

// GET /browse/{relationship_id} and /browse/{relationship_id}/{*path}.
void add_browse_routes(Router& routes, std::shared_ptr<ClientState> state);

// POST /files/{relationship_id}/open, /rename, /symlink, /mkdir.
void add_file_action_routes(Router& routes, std::shared_ptr<ClientState> state);

// GET /browse/{relationship_id}/deleted, POST /files/{relationship_id}/restore and /copy,
// GET /versions/{relationship_id}/history/{*path}, GET and POST /snapshots/{relationship_id},
// POST /snapshots/{relationship_id}/{snapshot_id}/restore.
void add_recovery_routes(Router& routes, std::shared_ptr<ClientState> state);

// The text without the relationship root (trailing "/" of the root ignored; a text prefix, not
// a path component): "/" when it is the root, unchanged when it does not start with it or the
// root is empty.
std::string strip_remote_root(std::string_view root, std::string_view text);

// Rewrites every "path" text member and every text in a "paths" array, at any depth, with
// strip_remote_root; other "path" or "paths" values are searched further.
void relativize_remote_paths(model::JsonValue& value, std::string_view root);

}  // namespace zelkon::api
