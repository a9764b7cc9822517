// Forming remote paths from local relative paths.
#include "sync/remote_paths.h"

#include "state/state_store.h"

namespace zelkon::sync {

std::string remote_path_for(const std::filesystem::path& relative, std::string_view remote_path) {
  while (!remote_path.empty() && remote_path.back() == '/') remote_path.remove_suffix(1);
  std::string out(remote_path);
  out += '/';
  out += state::replace_invalid_utf8(relative.native());
  return out;
}

}  // namespace zelkon::sync
