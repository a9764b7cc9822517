// The rule that keeps the local folders of sync relationships apart: none lies inside another.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "error/api_error.h"
#include "model/config.h"

namespace zelkon::config {

// Two relationships whose folders nest would both sync the inner files, and each would take
// the other's deletions for its own. Refuses (bad request) a local path that is, lies inside or
// contains the local path of one of `others` (the relationship `id` itself passed over),
// naming that relationship. Links and "." and ".." are resolved as far as the folders exist.
std::expected<void, ApiError> refuse_nested(std::span<const model::SyncRelationship> others,
                                            std::string_view id, const std::string& local_path);

// The same rule over a whole configuration as written by hand: the first relationship whose
// folder nests with one before it in the file is refused (configuration error), naming both.
std::expected<void, ApiError> refuse_nested_relationships(const model::ClientConfig& config);

}  // namespace zelkon::config
