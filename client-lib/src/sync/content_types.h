// The content type an upload carries, chosen by the file's extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelkon::sync {

// The type for the extension of the path's last component (the text after its last "."):
// none for a name without extension (no ".", or only a leading one as in ".profile") or with an
// extension that is not UTF-8; a known extension (any case) gives its type, any other
// extension, the empty one of "notes." included, "application/octet-stream".
std::optional<std::string> content_type_for_path(const std::filesystem::path& path);

}  // namespace zelkon::sync
