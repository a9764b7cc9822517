// The GTK form of the desktop shell: the window "main" with its web view and page bridge, the
// tray icon and menu, and the event loop on the thread that created it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop_shell.h"

namespace zelkon::desktop {

class TrayMenu;

// Opens the display for GTK. An error text when there is none (no DISPLAY or WAYLAND_DISPLAY, or
// the server refuses); then nothing else of GTK may be used.
std::expected<void, std::string> open_display();

struct WindowOptions {
  std::string ui_url;  // "http://{bound address}"
  bool start_minimized = false;
  // Test runs only: a script run in the page's own world after each load of the UI address
  // (ZELKON_TEST_PAGE_SCRIPT), so end-to-end tests can act as the page.
  std::string test_page_script;
  // The start options the login autostart entry repeats (--port, --config, --database).
  std::vector<std::string> autostart_options;
};

// Shows `message` in a dialog and returns once the user dismissed it: a desktop start that
// fails (its port taken, say) is started from a menu or at login, where nobody reads standard
// error. Only after open_display() succeeded; runs on the calling thread.
void show_start_failure(const std::string& message);

class GtkShell final : public DesktopShell {
 public:
  // Creates the window, registers the bridge and starts loading the UI address; the window is
  // shown when the event loop starts (run). Call on the thread that opened the display; it runs
  // the event loop later.
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(WindowOptions options);
  ~GtkShell() override;

  // Creates the tray icon and menu driving `menu`, when libayatana-appindicator3 can be loaded;
  // without it the client runs with no tray icon (logged).
  void attach_tray(TrayMenu& menu);
  // Shows the window (start_minimized: hidden behind the tray icon, or iconified to the task
  // bar when no tray host shows that icon, never invisible), then runs the event loop until
  // end_event_loop or the window's own Quit; returns the status it was given.
  int run();

  void show_window() override;
  void hide_window() override;
  void focus_window() override;
  void set_item_text(std::string_view item_id, std::string text) override;
  void end_event_loop(int exit_status) override;
  std::expected<void, std::string> enable_autostart() override;
  std::expected<void, std::string> disable_autostart() override;
  std::expected<void, std::string> spawn(const std::vector<std::string>& argv) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkon::desktop
