// GtkShell: the window with its web view, the page bridge, and the hand-over of work from any
// thread to the event loop's.
#include "desktop/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include <fmt/format.h>

#include "desktop/autostart_entry.h"
#include "desktop/child_spawn.h"
#include "desktop/identity.h"
#include "desktop/page_bridge.h"
#include "desktop/tray_indicator.h"
#include "desktop/tray_menu.h"
#include "logging/log.h"

namespace zelkon::desktop {
namespace {

constexpr int kWidth = 1200, kHeight = 850;
constexpr int kMinWidth = 900, kMinHeight = 650;
// How often the page's process checks its memory use against the pressure thresholds.
constexpr double kMemoryPollSeconds = 30;

// Runs `work` from the event loop on its thread, also when called there: a request to end the
// loop made before the loop runs must still end it. Work queued after the loop has ended is
// dropped with the process.
void run_on_main(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GdkPixbuf* icon_pixbuf() {
  const auto rgba = icon_rgba();
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                                kIconSize, kIconSize * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

struct GtkShell::Impl {
  std::string ui_url;
  std::string ui_origin;
  std::string test_page_script;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<TrayIndicator> tray;
  int exit_status = 0;
  GtkShell* shell = nullptr;
  bool load_failed = false;  // the current load failed (or was stopped by on_decide_policy)

  // A close request, as a window manager sends it, hides the window: serving and syncing go on.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;
  }

  // The window stays on the UI origin: a top-level load of anything else is stopped once its
  // response (after redirects) is known, and no page opens new windows.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
        return FALSE;
      }
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      const char* uri = webkit_uri_response_get_uri(response);
      if (origin_of(uri != nullptr ? uri : "") != self->ui_origin) {
        logging::warn(kDesktopLogTarget, "the window stays on {}; not loading {}", self->ui_origin,
                      uri != nullptr ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
    static_cast<Impl*>(data)->load_failed = true;
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->load_failed = false;
    // A failed or stopped load ends as "finished" too; only a page that loaded counts.
    if (event != WEBKIT_LOAD_FINISHED || self->load_failed) return;
    const char* uri = webkit_web_view_get_uri(view);
    logging::info(kDesktopLogTarget, "window page loaded: {}", uri != nullptr ? uri : "");
    if (!self->test_page_script.empty() &&
        origin_of(uri != nullptr ? uri : "") == self->ui_origin) {
      webkit_web_view_evaluate_javascript(view, self->test_page_script.c_str(), -1, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const char* page = webkit_web_view_get_uri(self->view);
    auto answer = handle_bridge_message(*self->shell, self->ui_origin, page != nullptr ? page : "",
                                        text != nullptr ? text : "");
    g_free(text);
    if (answer) {
      JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
      webkit_script_message_reply_return_value(reply, nothing);
      g_object_unref(nothing);
    } else {
      logging::warn(kDesktopLogTarget, "page command refused: {}", answer.error());
      webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
    }
    return TRUE;
  }
};

std::expected<void, std::string> open_display() {
  // WebKit's memory pressure monitor would read /proc/meminfo and the cgroup's files, byte by
  // byte, every few seconds in this process for as long as it runs: most of the client's CPU
  // time while idle. The page's process watches its own memory instead (see create()). Set
  // here, before any thread runs, and not over a value the user gave.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
      return std::unexpected(std::string(
          "no display: DISPLAY and WAYLAND_DISPLAY are unset; start with --headless to run "
          "without a window"));
    }
    return std::unexpected(
        fmt::format("cannot open the display {}", display != nullptr ? display : wayland));
  }
  return {};
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->shell = this; }

GtkShell::~GtkShell() = default;  // the widgets live until the process ends

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(WindowOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->ui_url = options.ui_url;
  impl->ui_origin = origin_of(options.ui_url);
  if (impl->ui_origin.empty()) return std::unexpected(std::string("valid localhost URL"));
  impl->test_page_script = std::move(options.test_page_script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::unexpected(std::string("failed to create the window"));
  impl->window = window;
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);

  // The bridge is in place before the first load, in a script world the page cannot see.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string world(kBridgeWorldName);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandlerName).c_str(), world.c_str());
  const std::string page_script = page_world_script(impl->ui_origin);
  const std::string bridge_script = bridge_world_script(impl->ui_origin);
  WebKitUserScript* page_side =
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* bridge_side = webkit_user_script_new_for_world(
      bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge_side);
  webkit_user_content_manager_add_script(content, page_side);
  webkit_user_script_unref(page_side);
  webkit_user_script_unref(bridge_side);
  const std::string signal =
      "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(Impl::on_bridge_message), impl.get());

  // The page's process watches its own memory at this interval, in place of the monitor that
  // open_display() switches off.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  impl->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(Impl::on_load_failed), impl.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), nullptr);
  gtk_widget_show(GTK_WIDGET(view));

  webkit_web_view_load_uri(view, impl->ui_url.c_str());
  if (!options.start_minimized) gtk_widget_show(window);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::attach_tray(TrayMenu& menu) {
  auto tray = create_tray_indicator(menu);
  if (!tray) {
    logging::warn(kDesktopLogTarget, "no tray icon: {}", tray.error());
    return;
  }
  impl_->tray = std::move(*tray);
}

int GtkShell::run() {
  gtk_main();
  return impl_->exit_status;
}

void GtkShell::show_window() {
  run_on_main([impl = impl_.get()] { gtk_widget_show(impl->window); });
}

void GtkShell::hide_window() {
  run_on_main([impl = impl_.get()] { gtk_widget_hide(impl->window); });
}

void GtkShell::focus_window() {
  run_on_main([impl = impl_.get()] { gtk_window_present(GTK_WINDOW(impl->window)); });
}

void GtkShell::set_item_text(std::string_view item_id, std::string text) {
  run_on_main([impl = impl_.get(), id = std::string(item_id), text = std::move(text)] {
    if (impl->tray) impl->tray->set_item_text(id, text);
  });
}

void GtkShell::end_event_loop(int exit_status) {
  run_on_main([impl = impl_.get(), exit_status] {
    impl->exit_status = exit_status;
    gtk_main_quit();
  });
}

std::expected<void, std::string> GtkShell::enable_autostart() {
  auto entry = AutostartEntry::for_this_program();
  if (!entry) return std::unexpected(entry.error());
  return entry->enable();
}

std::expected<void, std::string> GtkShell::disable_autostart() {
  auto entry = AutostartEntry::for_this_program();
  if (!entry) return std::unexpected(entry.error());
  return entry->disable();
}

std::expected<void, std::string> GtkShell::spawn(const std::vector<std::string>& argv) {
  return spawn_detached(argv);
}

}  // namespace zelkon::desktop
