// The GTK form of the desktop shell: the window "main" with its web view and page bridge, the
// tray icon and menu, and the event loop on the thread that created it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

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
};

class GtkShell final : public DesktopShell {
 public:
  // Creates the window (hidden when start_minimized), registers the bridge and starts loading
  // the UI address. Call on the thread that opened the display; it runs the event loop later.
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(WindowOptions options);
  ~GtkShell() override;

  // Creates the tray icon and menu driving `menu`, when libayatana-appindicator3 can be loaded;
  // without it the client runs with no tray icon (logged).
  void attach_tray(TrayMenu& menu);
  // Runs the event loop until end_event_loop; returns the status it was given.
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
