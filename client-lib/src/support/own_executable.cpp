// own_executable: /proc/self/exe read once per call, its deletion mark dropped.
#include "support/own_executable.h"

#include <system_error>

namespace zelkon::support {
namespace fs = std::filesystem;

fs::path executable_from_link(std::string_view target) {
  constexpr std::string_view kDeletedMark = " (deleted)";
  if (!target.ends_with(kDeletedMark)) return fs::path(target);
  std::error_code error;
  // An error from the lookup also counts as no file, so the mark is then dropped.
  if (fs::exists(fs::path(target), error)) return fs::path(target);
  // Cuts one mark only: a target ending in " (deleted) (deleted)" keeps the first, which belongs
  // to the file's own name.
  return fs::path(target.substr(0, target.size() - kDeletedMark.size()));
}

std::expected<fs::path, std::string> own_executable() {
  std::error_code error;
  const fs::path link = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return executable_from_link(link.string());
}

}  // namespace zelkon::support
