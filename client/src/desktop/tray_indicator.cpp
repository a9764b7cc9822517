// TrayIndicator over libayatana-appindicator3 (dlopen), with a GtkMenu.
//
// What the indicator cannot deliver: it has no tooltip (the title "Zelkon Client" is what
// hosts show as the item's name) and it reports no double-click; a host activates the menu on
// a click, and the menu's first item "Open Zelkon Client" is the indicator's secondary
// activation (a middle click on most hosts), which shows and focuses the window.
#include "desktop/tray_indicator.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "desktop/gui_library.h"
#include "desktop/identity.h"
#include "desktop/tray_menu.h"
#include "logging/log.h"

namespace zelkon::desktop {
namespace {
namespace fs = std::filesystem;

// The few functions used, by their C signatures; the AppIndicator object stays opaque.
struct AppIndicatorApi {
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* self, int status) = nullptr;
  void (*set_menu)(void* self, GtkMenu* menu) = nullptr;
  void (*set_title)(void* self, const char* title) = nullptr;
  void (*set_secondary_activate_target)(void* self, GtkWidget* item) = nullptr;
};
constexpr int kCategoryApplicationStatus = 0;  // APP_INDICATOR_CATEGORY_APPLICATION_STATUS
constexpr int kStatusActive = 1;               // APP_INDICATOR_STATUS_ACTIVE

std::expected<AppIndicatorApi, std::string> load_api() {
  void* library = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::unexpected(std::string(::dlerror()));
  AppIndicatorApi api;
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  bind(api.indicator_new, "app_indicator_new");
  bind(api.set_status, "app_indicator_set_status");
  bind(api.set_menu, "app_indicator_set_menu");
  bind(api.set_title, "app_indicator_set_title");
  bind(api.set_secondary_activate_target, "app_indicator_set_secondary_activate_target");
  if (!missing.empty()) return std::unexpected(fmt::format("{} not found", missing));
  return api;  // the library stays loaded for the life of the process
}

// The indicator names its icon; the PNG goes to a folder of this user's own, written whole.
std::expected<fs::path, std::string> write_icon_file() {
  const fs::path folder = fs::path(g_get_user_runtime_dir()) / "zelkon-client" / "tray";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("{}: {}", folder.string(), error.message()));
  const fs::path file = folder / "zelkon-client.png";
  const fs::path temporary = folder / fmt::format("zelkon-client.png.{}", ::getpid());
  const auto png = icon_png();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("{}: cannot write", temporary.string()));
  const bool written = ::write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("{}: cannot write", file.string()));
  }
  return file;
}

class AppIndicatorTray final : public TrayIndicator {
 public:
  void set_item_text(std::string_view item_id, const std::string& text) override {
    auto item = items_.find(std::string(item_id));
    if (item != items_.end())
      gui().gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), text.c_str());
  }

  std::map<std::string, GtkWidget*> items_;  // owned by the menu, which lives with the process
};

struct ItemAction {
  TrayMenu* menu;
  std::string id;
};

}  // namespace

std::expected<std::unique_ptr<TrayIndicator>, std::string> create_tray_indicator(TrayMenu& menu) {
  auto api = load_api();
  if (!api) return std::unexpected(api.error());
  auto icon = write_icon_file();
  if (!icon) return std::unexpected(fmt::format("failed to write the tray image {}", icon.error()));

  auto tray = std::make_unique<AppIndicatorTray>();
  GtkWidget* gtk_menu = gui().gtk_menu_new();
  const std::pair<std::string_view, std::string_view> items[] = {
      {kOpenItem, kOpenText}, {kPauseItem, kPauseText}, {kQuitItem, kQuitText}};
  for (const auto& [id, text] : items) {
    GtkWidget* item = gui().gtk_menu_item_new_with_label(std::string(text).c_str());
    auto* action = new ItemAction{&menu, std::string(id)};
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* action = static_cast<ItemAction*>(data);
          action->menu->on_menu_event(action->id);
        }),
        action, +[](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
        GConnectFlags{});
    gui().gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), item);
    tray->items_[std::string(id)] = item;
  }
  gui().gtk_widget_show_all(gtk_menu);

  // The icon is named by its absolute path: hosts load such a name as a file. (Adding the
  // folder to the icon theme's search path instead makes the library read past the end of
  // that path list.)
  void* indicator = api->indicator_new(std::string(kPackageName).c_str(), icon->c_str(),
                                       kCategoryApplicationStatus);
  if (indicator == nullptr) return std::unexpected(std::string("app_indicator_new failed"));
  api->set_title(indicator, std::string(kProductName).c_str());
  api->set_menu(indicator, GTK_MENU(gtk_menu));
  api->set_secondary_activate_target(indicator, tray->items_[std::string(kOpenItem)]);
  api->set_status(indicator, kStatusActive);
  if (status_notifier_host_present()) {
    logging::info(kDesktopLogTarget, "tray icon shown from {}", icon->string());
  } else {
    logging::warn(kDesktopLogTarget,
                  "tray icon from {} is not shown: no status-notifier host is running (a panel "
                  "or a shell extension for tray icons); closing the window minimizes it",
                  icon->string());
  }
  return tray;
}

bool status_notifier_host_present() {
  constexpr int kTimeoutMs = 500;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

}  // namespace zelkon::desktop
