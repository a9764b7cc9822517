// The remote path that addresses a local entry on the server.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelkon::sync {

// The relationship's remote path without its trailing "/", then "/", then the relative path as
// text (invalid UTF-8 replaced by U+FFFD): "sub/a.txt" under "/docs/" gives "/docs/sub/a.txt",
// "a.txt" under "/" gives "/a.txt".
std::string remote_path_for(const std::filesystem::path& relative, std::string_view remote_path);

}  // namespace zelkon::sync
