// load_gui_library: one dlopen, whose dependencies are searched by dlsym for every entry.
#include "desktop/gui_library.h"

#include <dlfcn.h>

#include <mutex>

#include "support/shared_library.h"

namespace zelkon::desktop {
namespace {

GuiLibrary table;

std::expected<void, std::string> fill_table() {
  // Global, as a link would make them, for the modules GTK and the tray library load later.
  auto library = support::SharedLibrary::open(kWebKitLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!library) return std::unexpected(library.error());
  GuiLibrary loaded;
#define ZELKON_GUI_BIND(name) \
  if (auto found = library->find(loaded.name, #name); !found) return found;
  ZELKON_GUI_FUNCTIONS(ZELKON_GUI_BIND)
#undef ZELKON_GUI_BIND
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
