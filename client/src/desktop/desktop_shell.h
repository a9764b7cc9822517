// What the desktop logic asks of the desktop shell (window, tray, event loop, autostart entry,
// child processes), so that tray handlers, the page command and the autostart reconciliation
// run against a fake in tests and against GTK in the application.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelkon::desktop {

// The target of the desktop's log lines, as of the rest of the entry and lifecycle.
inline constexpr std::string_view kDesktopLogTarget = "zelkon_client";

// Ids of the tray menu's items, in menu order.
inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kPauseItem = "pause";
inline constexpr std::string_view kQuitItem = "quit";

// Every operation may be called from any thread: the GTK form hands window and menu work to the
// thread that runs the event loop. Results of show, hide, focus and text changes are not looked
// at, so they return nothing.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void focus_window() = 0;
  virtual void set_item_text(std::string_view item_id, std::string text) = 0;
  // Asks the event loop to end; run() then returns `exit_status`.
  virtual void end_event_loop(int exit_status) = 0;

  // Writes the login autostart entry / removes it when it exists; an error text on failure.
  virtual std::expected<void, std::string> enable_autostart() = 0;
  virtual std::expected<void, std::string> disable_autostart() = 0;

  // Starts `argv` (argv[0] looked up on PATH) without a shell and without waiting for it; the
  // system's error text when it cannot be started.
  virtual std::expected<void, std::string> spawn(const std::vector<std::string>& argv) = 0;
};

}  // namespace zelkon::desktop
