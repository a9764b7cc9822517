// A ZIP archive of stored (uncompressed) files, as the stand-in's download route answers a
// selection.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelkon::fake_remote {

// Archive of (name inside the archive, content) pairs, in the order given.
std::string zip_stored(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace zelkon::fake_remote
