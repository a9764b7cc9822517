// open_external_url: the scheme check and the start of xdg-open.
#include "desktop/external_url.h"

#include <array>

#include <fmt/format.h>

namespace zelkon::desktop {

// Compares the start of the address with the allowed schemes and starts xdg-open only on a match,
// so a refused address never reaches the shell.
std::expected<void, std::string> open_external_url(DesktopShell& shell, std::string_view url) {
  static constexpr std::array<std::string_view, 3> kAllowed = {"https://", "http://", "mailto:"};
  bool allowed = false;
  for (std::string_view prefix : kAllowed) allowed = allowed || url.starts_with(prefix);
  if (!allowed) {
    return std::unexpected(fmt::format("only http(s) and mailto: URLs are allowed; got: {}", url));
  }
  // An accepted address starts with a scheme, so xdg-open cannot take it for an option.
  auto started = shell.spawn({"xdg-open", std::string(url)});
  if (!started) return std::unexpected(fmt::format("spawn failed: {}", started.error()));
  return {};
}

}  // namespace zelkon::desktop
