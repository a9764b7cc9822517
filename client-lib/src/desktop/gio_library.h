// GLib, GObject and GIO are loaded on their first use instead of at process start. Only the
// desktop (its window, its tray and the portal's folder dialog) calls them; loading them and
// running their constructors (the type system, GIO's modules) cost every start of `--version`,
// the command line and headless mode about a third of the executable's own load.
//
// The executable does not link them: gio_library.cpp defines the functions the code calls, each
// forwarding to the libraries that the first call loads. Callers keep including <gio/gio.h> and
// calling GLib as usual; a function missing from that file fails the link. GTK and WebKit, when
// desktop mode loads them, bring the same libraries, so both reach one type system.
#pragma once

#include <expected>
#include <string>

namespace zelkon::desktop {

// GIO's soname; GObject and GLib come with it as its dependencies.
inline constexpr const char* kGioLibrary = "libgio-2.0.so.0";

// Loads the libraries once; later calls return the first outcome. The reason when they or one of
// their functions cannot be found. A GLib function called after a failed load ends the process
// with that reason: code that can do without GLib asks here first.
std::expected<void, std::string> load_gio_library();

}  // namespace zelkon::desktop
