// The folder dialog: the desktop portal's FileChooser over D-Bus, else zenity.
#include <gio/gio.h>

#include <map>
#include <random>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "desktop/child_process.h"
#include "desktop/desktop_services.h"
#include "desktop/gio_library.h"
#include "logging/log.h"

namespace zelkon::desktop {
namespace {

constexpr std::string_view kLogTarget = "zelkon_client_lib::desktop";
// How long the portal may take to accept the request (not the user's choice).
constexpr int kPortalCallTimeoutMs = 10'000;
// How long the portal may take to close a dialog at the client's end.
constexpr int kPortalCloseTimeoutMs = 1'000;
// How long the user may keep the dialog open; past it the request counts as cancelled.
constexpr unsigned kChoiceLimitSeconds = 3600;

// Portal response codes of org.freedesktop.portal.Request.Response.
constexpr guint32 kResponseSuccess = 0;

struct PortalAnswer {
  guint32 code = 2;
  std::optional<std::string> path;
};

// Collects Response signals by request path until the one wanted has come.
struct Waiting {
  std::map<std::string, PortalAnswer> answers;
  bool timed_out = false;
};

void on_response(GDBusConnection*, const gchar*, const gchar* object_path, const gchar*,
                 const gchar*, GVariant* parameters, gpointer user_data) {
  auto* waiting = static_cast<Waiting*>(user_data);
  PortalAnswer answer;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer.code, &results);
  if (results != nullptr) {
    const gchar** uris = nullptr;
    if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris != nullptr && uris[0] != nullptr) {
      if (gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr); file != nullptr) {
        answer.path = file;
        g_free(file);
      }
    }
    g_free(uris);
    g_variant_unref(results);
  }
  waiting->answers[object_path] = std::move(answer);
}

gboolean on_timeout(gpointer user_data) {
  static_cast<Waiting*>(user_data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

// Nothing when no portal could take the request (no GIO, no session bus, no portal service).
std::optional<PortalAnswer> ask_portal(std::string_view title, const std::stop_token& stop) {
  if (auto gio = load_gio_library(); !gio) {
    logging::debug(kLogTarget, "no folder dialog from the desktop portal: {}", gio.error());
    return std::nullopt;
  }
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // A private connection: the shared one would end the process if the bus went away.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  std::optional<PortalAnswer> outcome;
  if (bus != nullptr) {
    Waiting waiting;
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.freedesktop.portal.Request", "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr);
    std::random_device random;
    const std::string token = fmt::format("zelkon{}", random());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    const std::string title_text(title);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.FileChooser", "OpenFile",
        g_variant_new("(ssa{sv})", "", title_text.c_str(), &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &error);
    if (reply != nullptr) {
      const gchar* handle = nullptr;
      g_variant_get(reply, "(&o)", &handle);
      const std::string request_path = handle;
      g_variant_unref(reply);
      GSource* limit = g_timeout_source_new_seconds(kChoiceLimitSeconds);
      g_source_set_callback(limit, on_timeout, &waiting, nullptr);
      g_source_attach(limit, context);
      {
        std::stop_callback wake(stop, [context] { g_main_context_wakeup(context); });
        while (!waiting.answers.contains(request_path) && !waiting.timed_out &&
               !stop.stop_requested())
          g_main_context_iteration(context, TRUE);
      }
      g_source_destroy(limit);
      g_source_unref(limit);
      if (stop.stop_requested() && !waiting.answers.contains(request_path)) {
        // The dialog goes with the request; its answer no longer matters.
        GVariant* closed = g_dbus_connection_call_sync(
            bus, "org.freedesktop.portal.Desktop", request_path.c_str(),
            "org.freedesktop.portal.Request", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
            kPortalCloseTimeoutMs, nullptr, nullptr);
        if (closed != nullptr) g_variant_unref(closed);
      }
      auto found = waiting.answers.find(request_path);
      outcome = found != waiting.answers.end() ? found->second : PortalAnswer{};
    } else {
      logging::debug(kLogTarget, "no folder dialog from the desktop portal: {}",
                     error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  } else {
    g_clear_error(&error);
  }
  // Dispatch what the close left behind before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

// zenity prints the chosen directory and exits 0; 1 is a cancel; anything else (no display,
// no zenity) means no dialog could be shown.
std::optional<std::string> ask_zenity(std::string_view title, const std::stop_token& stop) {
  auto ran =
      run_child({"zenity", "--file-selection", "--directory", "--title", std::string(title)}, stop);
  if (!ran) {
    logging::debug(kLogTarget, "no folder dialog from zenity: {}", ran.error());
    return std::nullopt;
  }
  if (ran->exit_code != 0 || stop.stop_requested()) return std::nullopt;
  std::string path = ran->output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::nullopt;
  return path;
}

class NativeFolderDialog final : public FolderDialog {
 public:
  std::expected<std::optional<std::string>, std::string> pick_directory(
      std::string_view title, std::stop_token stop) override {
    if (stop.stop_requested()) return std::optional<std::string>();
    if (auto portal = ask_portal(title, stop)) {
      if (portal->code != kResponseSuccess) return std::optional<std::string>();
      return portal->path;
    }
    if (stop.stop_requested()) return std::optional<std::string>();
    return ask_zenity(title, stop);
  }
};

}  // namespace

std::shared_ptr<FolderDialog> native_folder_dialog() {
  return std::make_shared<NativeFolderDialog>();
}

}  // namespace zelkon::desktop
