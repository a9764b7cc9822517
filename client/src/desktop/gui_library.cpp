// load_gui_library: one dlopen, whose dependencies are searched by dlsym for every entry.
#include "desktop/gui_library.h"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

namespace zelkon::desktop {
namespace {

GuiLibrary table;

std::expected<void, std::string> fill_table() {
  // Never closed: GTK's types and threads live until the process ends. Global, as a link would
  // make them, for the modules GTK and the tray library load later.
  void* library = ::dlopen(kWebKitLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    return std::unexpected(fmt::format("cannot load {}: {}", kWebKitLibrary, ::dlerror()));
  }
  GuiLibrary loaded;
  std::string missing;
#define ZELKON_GUI_BIND(name)                                                     \
  loaded.name = reinterpret_cast<decltype(loaded.name)>(::dlsym(library, #name)); \
  if (loaded.name == nullptr && missing.empty()) missing = #name;
  ZELKON_GUI_FUNCTIONS(ZELKON_GUI_BIND)
#undef ZELKON_GUI_BIND
  if (!missing.empty()) {
    return std::unexpected(fmt::format("{} has no function {}", kWebKitLibrary, missing));
  }
  table = loaded;
  return {};
}

}  // namespace

std::expected<void, std::string> load_gui_library() {
  static std::once_flag once;
  static std::expected<void, std::string> outcome;
  std::call_once(once, [] { outcome = fill_table(); });
  return outcome;
}

const GuiLibrary& gui() { return table; }

}  // namespace zelkon::desktop
