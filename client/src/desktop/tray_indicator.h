// The tray icon and its menu through libayatana-appindicator3, loaded at run time: a desktop
// without it still gets the window, only no icon.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zelkon::desktop {

class TrayMenu;

class TrayIndicator {
 public:
  virtual ~TrayIndicator() = default;
  // Main thread only.
  virtual void set_item_text(std::string_view item_id, const std::string& text) = 0;
};

// Writes the icon's PNG where the indicator can read it, builds the menu "Open Zelkon Client",
// "Pause All Sync", "Quit" whose items call `menu`, and shows the icon. An error text when the
// library or one of its functions cannot be loaded. Main thread only.
std::expected<std::unique_ptr<TrayIndicator>, std::string> create_tray_indicator(TrayMenu& menu);

// Whether the session has a status-notifier host, the panel that shows such icons: a stock
// GNOME session has none, and the icon is then shown nowhere. Asks the session bus, for at most
// half a second.
bool status_notifier_host_present();

}  // namespace zelkon::desktop
