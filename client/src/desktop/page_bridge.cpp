// The bridge's two scripts and the check of each call.
#include "desktop/page_bridge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/external_url.h"

namespace zelkon::desktop {

std::string origin_of(std::string_view uri) {
  std::string_view scheme;
  if (uri.starts_with("http://")) {
    scheme = "http://";
  } else if (uri.starts_with("https://")) {
    scheme = "https://";
  } else {
    return "";
  }
  const std::string_view rest = uri.substr(scheme.size());
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return "";
  // As a browser writes an origin: the scheme's own port is left out, so that the window's
  // address with ":80" and the page WebKit shows without it are one origin.
  const std::string_view default_port = scheme == "http://" ? ":80" : ":443";
  if (authority.ends_with(default_port) && authority.size() > default_port.size()) {
    authority.remove_suffix(default_port.size());
  }
  return std::string(scheme) + std::string(authority);
}

std::string page_world_script(std::string_view ui_origin) {
  return fmt::format(R"js((() => {{
  if (window.top !== window || location.origin !== {0}) return;
  let next = 0;
  const pending = new Map();
  document.addEventListener('zelkon-bridge-reply', (event) => {{
    let reply;
    try {{ reply = JSON.parse(event.detail); }} catch {{ return; }}
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(null); else call.reject(new Error(reply.error));
  }});
  const invoke = (command, args) => new Promise((resolve, reject) => {{
    const id = ++next;
    pending.set(id, {{ resolve, reject }});
    document.dispatchEvent(new CustomEvent('zelkon-bridge-call',
        {{ detail: JSON.stringify({{ id, command, args }}) }}));
  }});
  Object.defineProperty(window, 'zelkonDesktop', {{ value: Object.freeze({{ invoke }}) }});
}})();)js",
                     nlohmann::json(ui_origin).dump());
}

std::string bridge_world_script(std::string_view ui_origin) {
  return fmt::format(R"js((() => {{
  if (window.top !== window || location.origin !== {0}) return;
  const handler = window.webkit.messageHandlers.{1};
  document.addEventListener('zelkon-bridge-call', async (event) => {{
    let call;
    try {{ call = JSON.parse(event.detail); }} catch {{ return; }}
    let reply;
    try {{
      await handler.postMessage(JSON.stringify({{ command: call.command, args: call.args }}));
      reply = {{ id: call.id, ok: true }};
    }} catch (error) {{
      reply = {{ id: call.id, ok: false, error: String((error && error.message) || error) }};
    }}
    document.dispatchEvent(new CustomEvent('zelkon-bridge-reply', {{ detail: JSON.stringify(reply) }}));
  }});
}})();)js",
                     nlohmann::json(ui_origin).dump(), kBridgeHandlerName);
}

std::expected<void, std::string> handle_bridge_message(DesktopShell& shell,
                                                       std::string_view ui_origin,
                                                       std::string_view page_uri,
                                                       std::string_view message) {
  if (origin_of(page_uri) != ui_origin) {
    return std::unexpected(fmt::format("commands are served to {} only", ui_origin));
  }
  const nlohmann::json call = nlohmann::json::parse(message, nullptr, false);
  if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
    return std::unexpected(std::string("invalid command call"));
  }
  const std::string command = call["command"].get<std::string>();
  if (command != kOpenExternalUrlCommand) {
    return std::unexpected(fmt::format("command {} not found", command));
  }
  const auto args = call.find("args");
  if (args == call.end() || !args->is_object() || !args->contains("url")) {
    return std::unexpected(fmt::format("command {} missing required key url", command));
  }
  if (!(*args)["url"].is_string()) {
    return std::unexpected(
        fmt::format("invalid args `url` for command `{}`: expected a string", command));
  }
  return open_external_url(shell, (*args)["url"].get<std::string>());
}

}  // namespace zelkon::desktop
