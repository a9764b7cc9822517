// Local folders of relationships that nest: refused when made by the API and at load.
#include "config/folder_nesting.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace zelkon::config {
namespace {

namespace fs = std::filesystem;

// The folder a local path names, links and "." and ".." resolved as far as it exists.
fs::path folder_of(const std::string& local_path) {
  std::error_code error;
  fs::path folder = fs::weakly_canonical(fs::absolute(local_path, error), error);
  if (error) folder = fs::absolute(local_path, error).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // "a/b/" names "a/b"
  return folder;
}

// True when `inner` is `outer` or lies below it.
bool lies_in(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

}  // namespace

std::expected<void, ApiError> refuse_nested(std::span<const model::SyncRelationship> others,
                                            std::string_view id, const std::string& local_path) {
  const fs::path folder = folder_of(local_path);
  for (const auto& other : others) {
    if (other.id == id || other.local_path.empty()) continue;
    const fs::path theirs = folder_of(other.local_path);
    const bool inside = lies_in(folder, theirs);
    const bool contains = lies_in(theirs, folder);
    if (!inside && !contains) continue;
    const std::string_view how = inside && contains ? "is" : inside ? "lies inside" : "contains";
    return std::unexpected(ApiError::bad_request(
        fmt::format("local path {} {} the local path {} of sync relationship '{}' ({})", local_path,
                    how, other.local_path, other.name, other.id)));
  }
  return {};
}

std::expected<void, ApiError> refuse_nested_relationships(const model::ClientConfig& config) {
  const std::span<const model::SyncRelationship> all(config.relationships);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].local_path.empty()) continue;
    if (auto apart = refuse_nested(all.first(i), all[i].id, all[i].local_path); !apart) {
      return std::unexpected(ApiError::configuration(
          fmt::format("sync relationship '{}' ({}) is refused: its {}; remove one of the two or "
                      "give it another local path",
                      all[i].name, all[i].id, apart.error().message())));
    }
  }
  return {};
}

}  // namespace zelkon::config
