// The page's one desktop command: open a web or mail address with the desktop's handler.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/desktop_shell.h"

namespace zelkon::desktop {

inline constexpr std::string_view kOpenExternalUrlCommand = "open_external_url";

// Accepts `url` only when it begins with "https://", "http://" or "mailto:" (byte for byte,
// case-sensitive), then starts `xdg-open url` through the shell. Errors: "only http(s) and
// mailto: URLs are allowed; got: {url}" and "spawn failed: {cause}".
std::expected<void, std::string> open_external_url(DesktopShell& shell, std::string_view url);

}  // namespace zelkon::desktop
