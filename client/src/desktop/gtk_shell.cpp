// GtkShell: the window with its web view, the page bridge, and the hand-over of work from any
// thread to the event loop's.
#include "desktop/gtk_shell.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/autostart_entry.h"
#include "desktop/child_spawn.h"
#include "desktop/external_url.h"
#include "desktop/gui_library.h"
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
// The page's process ending this many times in a row, each within this many seconds of the
// page's load, is a fault that a reload does not mend.
constexpr std::size_t kQuickPageEndsBeforeMessage = 3;
constexpr gint64 kQuickPageEndSeconds = 60;
constexpr const char* kPageFailureHtml =
    "<!doctype html><meta charset=utf-8><title>Zelkon Client</title>"
    "<body style=\"font:16px sans-serif;margin:3em\"><h1 style=\"font-size:20px\">"
    "The window's page stopped working</h1><p>Its process ended several times in a row, "
    "possibly for want of memory. Syncing goes on. Press F5 or choose Open Zelkon Client to "
    "try again.</p>";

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

std::string nullable_text(const char* text) { return text != nullptr ? text : ""; }

GdkPixbuf* icon_pixbuf() {
  const auto rgba = icon_rgba();
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gui().gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                                      kIconSize, kIconSize * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The variables set for this process's own GTK and WebKit, and so for WebKit's processes, that
// a program it starts must not inherit: a browser that xdg-open runs (GNOME Web is WebKit, and
// others are GTK) would lose its GPU. Only those the user had not set.
std::vector<std::string>& window_only_variables() {
  static std::vector<std::string> names;
  return names;
}

void set_for_window(const char* name, const char* value) {
  if (g_getenv(name) != nullptr) return;  // the user's value holds, and is passed on
  g_setenv(name, value, TRUE);
  window_only_variables().emplace_back(name);
}

// The window draws a plain page without compositing (see create()), so no OpenGL is needed in
// this process. Still, GTK opens GLX when it opens the display, to choose a visual for GL, and
// WebKit opens an EGL display to find the render device and to check whether the page's process
// could hand over its pixels as DMA buffers. Each loads the Mesa driver and the LLVM library
// it links: 50 MiB resident here on a machine without a GPU (the software driver). Without GL,
// GDK keeps the plain visual, and the page's pixels come over shared memory, as they do for
// any page that is not composited. The page's own process still opens an EGL display, and no
// setting keeps the driver out of it: Mesa 22.3 ships all its drivers as one library linked
// with LLVM, and when none can be loaded or started (another driver path, no EGL vendor, a
// driver without its device) EGL fails and WebKit aborts the process.
void keep_graphics_drivers_out() {
  set_for_window("GDK_GL", "disable");
  set_for_window("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // Named, WebKit takes the device as given instead of asking EGL for it; /dev/null is none.
  set_for_window("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
}

// The page's JavaScript engine stops at its interpreter and baseline compiler, and marks its
// heap on one thread. The optimizing compiler (and the one above it, which it gates) costs the
// page's process 5 MiB of code and compiler memory, and the seven threads that help mark its
// heap 1 MiB. This page's work is in the engine's built-in functions and the DOM: its load, and a
// workload shaped like it (parsing, sorting and rendering thousands of records), take as long
// without them; only a long loop of plain arithmetic runs slower, up to a few times.
void keep_script_engine_small() {
  set_for_window("JSC_useDFGJIT", "0");
  set_for_window("JSC_numberOfGCMarkers", "1");
}

}  // namespace

struct GtkShell::Impl {
  std::string ui_url;
  std::string ui_origin;
  std::string test_page_script;
  std::vector<std::string> autostart_options;  // repeated by the autostart entry
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<TrayIndicator> tray;
  int exit_status = 0;
  GtkShell* shell = nullptr;
  bool load_failed = false;  // the current load failed (or was stopped by on_decide_policy)

  // When the page was last loaded, or a load of it last began, and how many times in a row its
  // process has ended soon after that; see on_web_process_terminated.
  gint64 page_started_at = 0;
  std::size_t quick_page_ends = 0;
  bool showing_page_failure = false;
  bool said_runs_on = false;
  bool start_minimized = false;

  // The window's own way out where no tray icon offers Quit: a Quit button in its title bar and
  // Ctrl+Q. The loops stop and the server drains after the event loop, as for the tray's Quit.
  void quit_from_window() {
    logging::info(kDesktopLogTarget, "quit requested from the window — shutting down gracefully");
    exit_status = 0;
    gui().gtk_main_quit();
  }
  static void on_quit_clicked(GtkButton*, gpointer data) {
    static_cast<Impl*>(data)->quit_from_window();
  }

  // A title bar with the product's name, the window's close button and Quit. Before the window
  // is first shown: GTK takes a title bar only then.
  void add_quit_button() {
    GtkWidget* bar = gui().gtk_header_bar_new();
    gui().gtk_header_bar_set_title(GTK_HEADER_BAR(bar), std::string(kProductName).c_str());
    gui().gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    GtkWidget* quit = gui().gtk_button_new_with_label("Quit");
    gui().gtk_widget_set_tooltip_text(quit, "Stop syncing and quit (Ctrl+Q)");
    g_signal_connect(quit, "clicked", G_CALLBACK(on_quit_clicked), this);
    gui().gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), quit);
    gui().gtk_widget_show_all(bar);
    gui().gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  }

  // A close request, as a window manager sends it, hides the window: serving and syncing go on,
  // and the tray's Open brings the window back. With no tray host to show that icon, a hidden
  // window could only come back by starting the client again, so it is minimized instead.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->tray && status_notifier_host_present()) {
      gui().gtk_widget_hide(widget);
      return TRUE;
    }
    gui().gtk_window_iconify(GTK_WINDOW(widget));
    if (!self->said_runs_on) {
      self->said_runs_on = true;
      logging::info(kDesktopLogTarget,
                    "window minimized, not hidden: no tray icon is shown to bring it back; {} "
                    "runs on until Quit, and starting it again shows the window",
                    kPackageName);
    }
    return TRUE;
  }

  // The page's process ended (crashed, or killed for memory, often by the kernel: it is the
  // client's largest process). WebKit leaves the view blank, so the UI is loaded again, which
  // starts a new process; when it keeps ending, a short message is shown instead of a reload
  // loop, until the user asks for the window again. When the message's own process ends too,
  // most likely no page process can start at all (WebKit aborts one that cannot open an EGL
  // display), and showing the message again would start one process after another for as long
  // as the window is open: the view stays empty until the user asks for the window again.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                            ? "exceeded its memory limit"
                        : reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed or was killed"
                                                               : "was ended";
    if (self->showing_page_failure) {
      logging::error(kDesktopLogTarget,
                     "the window's page process {} while showing why the page is missing; the "
                     "window stays empty until it is opened again (the tray's Open, or F5)",
                     cause);
      return;
    }
    const gint64 now = g_get_monotonic_time();
    const bool quick = now - self->page_started_at < kQuickPageEndSeconds * G_USEC_PER_SEC;
    self->quick_page_ends = quick ? self->quick_page_ends + 1 : 1;
    const bool keeps_ending = self->quick_page_ends >= kQuickPageEndsBeforeMessage;
    if (keeps_ending) {
      logging::warn(kDesktopLogTarget,
                    "the window's page process {} {} times in a row, each within {} s of its "
                    "start; showing a message instead of reloading",
                    cause, self->quick_page_ends, kQuickPageEndSeconds);
      self->show_page_failure();
      return;
    }
    logging::warn(kDesktopLogTarget, "the window's page process {}; reloading {}", cause,
                  self->ui_url);
    self->load_ui();
  }

  void load_ui() {
    page_started_at = g_get_monotonic_time();
    gui().webkit_web_view_load_uri(view, ui_url.c_str());
  }

  // The message page, loaded from text while it is shown.
  bool is_own_message(const std::string& uri) const {
    return showing_page_failure && uri == "about:blank";
  }

  void show_page_failure() {
    showing_page_failure = true;
    gui().webkit_web_view_load_html(view, kPageFailureHtml, nullptr);
  }

  // After the message, the user's own request to see the window (the tray's Open, F5) tries
  // the page again.
  void retry_page() {
    if (!showing_page_failure) return;
    showing_page_failure = false;
    quick_page_ends = 0;
    load_ui();
  }

  // F5 loads the UI again: after a failure the page itself may be gone. Ctrl+Q quits.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if ((event->state & GDK_CONTROL_MASK) != 0 &&
        (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
      self->quit_from_window();
      return TRUE;
    }
    if (event->keyval != GDK_KEY_F5) return FALSE;
    self->showing_page_failure = false;
    self->quick_page_ends = 0;
    self->load_ui();
    return TRUE;
  }

  // A link the user follows to another site opens in the desktop's browser: the window shows
  // only the UI, and an address of another site in it showed nothing. A link that a script
  // follows without the user is not opened (a page in a frame could open any number), only
  // logged. Every other navigation goes on to the checks below; `true` when this one is done.
  bool follow_link_elsewhere(WebKitNavigationPolicyDecision* decision) {
    WebKitNavigationAction* action =
        gui().webkit_navigation_policy_decision_get_navigation_action(decision);
    if (gui().webkit_navigation_action_get_navigation_type(action) !=
        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      return false;
    }
    const std::string target = nullable_text(
        gui().webkit_uri_request_get_uri(gui().webkit_navigation_action_get_request(action)));
    const std::string origin = origin_of(target);
    if (origin.empty() || origin == ui_origin) return false;
    if (!gui().webkit_navigation_action_is_user_gesture(action)) {
      logging::warn(kDesktopLogTarget, "not opening {}: the link was not followed by the user",
                    target);
    } else if (auto opened = open_external_url(*shell, target); !opened) {
      logging::warn(kDesktopLogTarget, "failed to open {}: {}", target, opened.error());
    }
    return true;
  }

  // The window stays on the UI origin: a followed link elsewhere opens in the browser, a
  // top-level load that ends elsewhere (after redirects) is stopped once its response is
  // known, and no page opens new windows.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      self->follow_link_elsewhere(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      gui().webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      if (!self->follow_link_elsewhere(WEBKIT_NAVIGATION_POLICY_DECISION(decision))) return FALSE;
      gui().webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!gui().webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
        return FALSE;
      }
      WebKitURIResponse* response =
          gui().webkit_response_policy_decision_get_response(response_decision);
      const std::string uri = nullable_text(gui().webkit_uri_response_get_uri(response));
      if (origin_of(uri) != self->ui_origin && !self->is_own_message(uri)) {
        logging::warn(kDesktopLogTarget, "the window stays on {}; not loading {}", self->ui_origin,
                      uri);
        gui().webkit_policy_decision_ignore(decision);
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
    const std::string uri = nullable_text(gui().webkit_web_view_get_uri(view));
    const bool ui_page = origin_of(uri) == self->ui_origin;
    if (ui_page) self->page_started_at = g_get_monotonic_time();
    logging::info(kDesktopLogTarget, "window page loaded: {}", uri);
    if (!self->test_page_script.empty() && ui_page) {
      gui().webkit_web_view_evaluate_javascript(view, self->test_page_script.c_str(), -1, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    }
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    char* text = gui().jsc_value_is_string(value) ? gui().jsc_value_to_string(value) : nullptr;
    const char* page = gui().webkit_web_view_get_uri(self->view);
    auto answer = handle_bridge_message(*self->shell, self->ui_origin, page != nullptr ? page : "",
                                        text != nullptr ? text : "");
    g_free(text);
    if (answer) {
      JSCValue* nothing = gui().jsc_value_new_null(gui().jsc_value_get_context(value));
      gui().webkit_script_message_reply_return_value(reply, nothing);
      g_object_unref(nothing);
    } else {
      logging::warn(kDesktopLogTarget, "page command refused: {}", answer.error());
      gui().webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
    }
    return TRUE;
  }
};

std::expected<void, std::string> open_display() {
  if (auto loaded = load_gui_library(); !loaded) {
    return std::unexpected(fmt::format(
        "the desktop libraries cannot be loaded ({}); start with --headless to run without a "
        "window",
        loaded.error()));
  }
  // WebKit's memory pressure monitor would read /proc/meminfo and the cgroup's files, byte by
  // byte, every few seconds in this process for as long as it runs: most of the client's CPU
  // time while idle. The page's process watches its own memory instead (see create()). Set
  // here, before any thread runs, and not over a value the user gave.
  set_for_window("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  keep_graphics_drivers_out();
  keep_script_engine_small();
  if (!gui().gtk_init_check(nullptr, nullptr)) {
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
  impl->autostart_options = std::move(options.autostart_options);

  GtkWidget* window = gui().gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::unexpected(std::string("failed to create the window"));
  impl->window = window;
  gui().gtk_widget_set_name(window, "main");
  gui().gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gui().gtk_window_set_role(GTK_WINDOW(window), "main");
  gui().gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gui().gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = icon_pixbuf();
  gui().gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);

  // The bridge is in place before the first load, in a script world the page cannot see.
  WebKitUserContentManager* content = gui().webkit_user_content_manager_new();
  const std::string world(kBridgeWorldName);
  gui().webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandlerName).c_str(), world.c_str());
  const std::string page_script = page_world_script(impl->ui_origin);
  const std::string bridge_script = bridge_world_script(impl->ui_origin);
  WebKitUserScript* page_side =
      gui().webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* bridge_side = gui().webkit_user_script_new_for_world(
      bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  gui().webkit_user_content_manager_add_script(content, bridge_side);
  gui().webkit_user_content_manager_add_script(content, page_side);
  gui().webkit_user_script_unref(page_side);
  gui().webkit_user_script_unref(bridge_side);
  const std::string signal =
      "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(Impl::on_bridge_message), impl.get());

  // The page's process watches its own memory at this interval, in place of the monitor that
  // open_display() switches off.
  WebKitMemoryPressureSettings* memory = gui().webkit_memory_pressure_settings_new();
  gui().webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(
      gui().webkit_web_context_get_type(), "memory-pressure-settings", memory, nullptr));
  gui().webkit_memory_pressure_settings_free(memory);
  // One page from loopback: no cache of other pages or of resources beyond what it shows.
  gui().webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(gui().webkit_web_view_get_type(), "web-context",
                                            context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  impl->view = view;
  // A plain page of text and controls: compositing it on the GPU (or in software on a machine
  // without one) holds layers and a second copy of the window's pixels for nothing it draws.
  WebKitSettings* settings = gui().webkit_web_view_get_settings(view);
  gui().webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gui().webkit_settings_set_enable_page_cache(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(Impl::on_load_failed), impl.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated),
                   impl.get());
  gui().gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), impl.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(Impl::on_key_press), impl.get());
  gui().gtk_widget_show(GTK_WIDGET(view));

  impl->load_ui();
  impl->start_minimized = options.start_minimized;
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
  Impl& impl = *impl_;
  // Without a host to show the tray icon, the icon's menu (Open, Quit) is shown nowhere: the
  // window itself must offer Quit, and a minimized start must stay within reach.
  const bool tray_shown = impl.tray && status_notifier_host_present();
  if (!tray_shown) impl.add_quit_button();
  if (!impl.start_minimized) {
    gui().gtk_widget_show(impl.window);
  } else if (!tray_shown) {
    gui().gtk_window_iconify(GTK_WINDOW(impl.window));  // before the show: it maps minimized
    gui().gtk_widget_show(impl.window);
    logging::info(kDesktopLogTarget,
                  "started minimized to the task bar: no tray icon is shown to open the window "
                  "from");
  }
  gui().gtk_main();
  return impl.exit_status;
}

void show_start_failure(const std::string& message) {
  // The error as written to standard error, through "%s": text, never markup or a format.
  const std::string text = fmt::format("{} could not start.\n\n{}", kProductName, message);
  GtkWidget* dialog = gui().gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gui().gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProductName).c_str());
  gui().gtk_dialog_run(GTK_DIALOG(dialog));
  gui().gtk_widget_destroy(dialog);
}

void GtkShell::show_window() {
  run_on_main([impl = impl_.get()] {
    impl->retry_page();
    gui().gtk_widget_show(impl->window);
  });
}

void GtkShell::hide_window() {
  run_on_main([impl = impl_.get()] { gui().gtk_widget_hide(impl->window); });
}

void GtkShell::focus_window() {
  run_on_main([impl = impl_.get()] {
    impl->retry_page();
    gui().gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void GtkShell::set_item_text(std::string_view item_id, std::string text) {
  run_on_main([impl = impl_.get(), id = std::string(item_id), text = std::move(text)] {
    if (impl->tray) impl->tray->set_item_text(id, text);
  });
}

void GtkShell::end_event_loop(int exit_status) {
  run_on_main([impl = impl_.get(), exit_status] {
    impl->exit_status = exit_status;
    gui().gtk_main_quit();
  });
}

std::expected<void, std::string> GtkShell::enable_autostart() {
  auto entry = AutostartEntry::for_this_program(impl_->autostart_options);
  if (!entry) return std::unexpected(entry.error());
  return entry->enable();
}

std::expected<void, std::string> GtkShell::disable_autostart() {
  auto entry = AutostartEntry::for_this_program(impl_->autostart_options);
  if (!entry) return std::unexpected(entry.error());
  return entry->disable();
}

std::expected<void, std::string> GtkShell::spawn(const std::vector<std::string>& argv) {
  return spawn_detached(argv, window_only_variables());
}

}  // namespace zelkon::desktop
