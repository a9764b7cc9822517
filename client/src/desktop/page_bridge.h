// The page's bridge to the program: one command, open_external_url, for the main frame of the
// UI origin only.
//
// The native handler lives in a script world of its own, so page scripts cannot see it. A
// script in that world, injected into the top frame, carries calls from the page to the
// handler only while the top frame shows the UI origin; a small script in the page's own world
// offers `window.zelkonDesktop.invoke(command, args)` (a promise) and talks to it through DOM
// events on the top document. Frames of other origins have neither script and cannot reach the
// top document, so a synced HTML file shown in a frame cannot call the program.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/desktop_shell.h"

namespace zelkon::desktop {

inline constexpr std::string_view kBridgeHandlerName = "zelkonBridge";
inline constexpr std::string_view kBridgeWorldName = "zelkon-bridge";

// "scheme://host[:port]" of an http(s) address, the port left out when it is the scheme's
// default (80, 443); "" for any other address.
std::string origin_of(std::string_view uri);

// The script for the page's own world and the one for the bridge's world, both bound to
// `ui_origin` ("http://127.0.0.1:9400").
std::string page_world_script(std::string_view ui_origin);
std::string bridge_world_script(std::string_view ui_origin);

// Answers one message of the bridge world's script: `message` is the JSON text {"command":
// ..., "args": {...}}, `page_uri` the address the window's top frame shows. Refused unless the
// page is of `ui_origin`; runs open_external_url for its one argument "url" (a text).
std::expected<void, std::string> handle_bridge_message(DesktopShell& shell,
                                                       std::string_view ui_origin,
                                                       std::string_view page_uri,
                                                       std::string_view message);

}  // namespace zelkon::desktop
