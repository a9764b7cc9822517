// The GLib, GObject and GIO functions of the client, each forwarding to the libraries as loaded
// by its first call.
#include "desktop/gio_library.h"

#include <gio/gio.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "support/shared_library.h"

namespace zelkon::desktop {
namespace {

// The functions called by name, and those the variadic ones below are made of.
#define ZELKON_GIO_FUNCTIONS(X)             \
  X(g_bus_get_sync)                         \
  X(g_bytes_new_static)                     \
  X(g_bytes_unref)                          \
  X(g_clear_error)                          \
  X(g_dbus_address_get_for_bus_sync)        \
  X(g_dbus_connection_call_sync)            \
  X(g_dbus_connection_close_sync)           \
  X(g_dbus_connection_new_for_address_sync) \
  X(g_dbus_connection_signal_subscribe)     \
  X(g_dbus_connection_signal_unsubscribe)   \
  X(g_filename_from_uri)                    \
  X(g_free)                                 \
  X(g_get_monotonic_time)                   \
  X(g_get_user_runtime_dir)                 \
  X(g_getenv)                               \
  X(g_idle_add_full)                        \
  X(g_main_context_iteration)               \
  X(g_main_context_new)                     \
  X(g_main_context_pop_thread_default)      \
  X(g_main_context_push_thread_default)     \
  X(g_main_context_unref)                   \
  X(g_main_context_wakeup)                  \
  X(g_object_new_valist)                    \
  X(g_object_unref)                         \
  X(g_setenv)                               \
  X(g_signal_connect_data)                  \
  X(g_source_attach)                        \
  X(g_source_destroy)                       \
  X(g_source_set_callback)                  \
  X(g_source_unref)                         \
  X(g_timeout_source_new_seconds)           \
  X(g_variant_builder_add_value)            \
  X(g_variant_builder_init)                 \
  X(g_variant_check_format_string)          \
  X(g_variant_get_boolean)                  \
  X(g_variant_get_va)                       \
  X(g_variant_is_of_type)                   \
  X(g_variant_lookup_value)                 \
  X(g_variant_new_boolean)                  \
  X(g_variant_new_string)                   \
  X(g_variant_new_va)                       \
  X(g_variant_type_checked_)                \
  X(g_variant_unref)

// Loads GIO with its dependencies at run time and defines, under GLib's own names, the functions
// the client calls. The name list gives GioTable one pointer per function and fill_table() one
// symbol lookup per function, so the two cannot drift apart. A call to one of the definitions
// enters gio(), which loads the libraries on the first call in the process and hands out the
// filled table, through which the call goes on. The variadic functions first repack their
// arguments into a va_list. The table and the load's outcome are shared by all threads and written
// only under load_once.
struct GioTable {
// Each name becomes a member such as `decltype(&::g_free) g_free = nullptr;`, so the pointer's
// type comes from the GLib headers. The `::` picks the global function rather than the member, and
// decltype does not evaluate it, so the table needs no symbol at link time.
#define ZELKON_GIO_ENTRY(name) decltype(&::name) name = nullptr;
  ZELKON_GIO_FUNCTIONS(ZELKON_GIO_ENTRY)
#undef ZELKON_GIO_ENTRY
};

// Null pointers until fill_table() succeeds, so it is read through gio(), which loads first.
GioTable table;
std::once_flag load_once;
// Default-constructed it holds success, so its value counts only after load_once has run.
std::expected<void, std::string> load_outcome;

// One missing symbol fails the whole load, even for a function the process would never call; a
// name added to the list can therefore raise the GLib version the client needs.
std::expected<void, std::string> fill_table() {
  // Local: GTK and WebKit find these libraries as their own dependencies, already loaded.
  auto library = support::SharedLibrary::open(kGioLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::unexpected(library.error());
  // Filled as a local copy and assigned to `table` only when complete, so a symbol missing halfway
  // leaves no half-filled table behind.
  GioTable loaded;
// For g_free this looks up the symbol "g_free" into loaded.g_free. The `return` leaves
// fill_table() itself, so names after the first missing one are not tried.
#define ZELKON_GIO_BIND(name) \
  if (auto found = library->find(loaded.name, #name); !found) return found;
  ZELKON_GIO_FUNCTIONS(ZELKON_GIO_BIND)
#undef ZELKON_GIO_BIND
  table = loaded;
  return {};
}

}  // namespace

std::expected<void, std::string> load_gio_library() {
  // Threads that arrive during the first load wait here until it ends, so they see a finished
  // table and outcome. A failure is a normal return for call_once, so it is kept and the load is
  // not tried again.
  std::call_once(load_once, [] { load_outcome = fill_table(); });
  return load_outcome;
}

// The table; a call that finds the libraries missing cannot answer as GLib would, and ends here.
const GioTable& gio() {
  // Runs on each forwarded call; after the first it costs the call_once check and a copy of the
  // outcome.
  auto loaded = load_gio_library();
  if (!loaded) {
    // The forwarded functions have no common way to report this error, so the reason goes to
    // stderr before the process aborts.
    std::fprintf(stderr, "Error: %s\n", loaded.error().c_str());
    std::abort();
  }
  // The reference stays valid for later calls, and the table is not written again after a
  // successful load.
  return table;
}

}  // namespace zelkon::desktop

using zelkon::desktop::gio;

// g_free becomes `void g_free (gpointer memory) { return gio().g_free (memory); }`. Parameters and
// arguments come in parentheses so that their commas do not split the macro's arguments, and C++
// lets a void function return a void call, so one macro serves both kinds.
#define ZELKON_GIO_FORWARD(result, name, parameters, arguments) \
  result name parameters { return gio().name arguments; }

extern "C" {

// These definitions repeat declarations from <gio/gio.h>, so a result or parameter type that
// differs from the header does not compile. A new function needs its name in the list as well as a
// line here, or a wrapper below if it is variadic.
ZELKON_GIO_FORWARD(GDBusConnection*, g_bus_get_sync,
                   (GBusType bus, GCancellable* cancellable, GError** error),
                   (bus, cancellable, error))
ZELKON_GIO_FORWARD(GBytes*, g_bytes_new_static, (gconstpointer data, gsize size), (data, size))
ZELKON_GIO_FORWARD(void, g_bytes_unref, (GBytes * bytes), (bytes))
ZELKON_GIO_FORWARD(void, g_clear_error, (GError * *error), (error))
ZELKON_GIO_FORWARD(gchar*, g_dbus_address_get_for_bus_sync,
                   (GBusType bus, GCancellable* cancellable, GError** error),
                   (bus, cancellable, error))
ZELKON_GIO_FORWARD(GVariant*, g_dbus_connection_call_sync,
                   (GDBusConnection * connection, const gchar* bus_name, const gchar* object_path,
                    const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                    const GVariantType* reply_type, GDBusCallFlags flags, gint timeout_msec,
                    GCancellable* cancellable, GError** error),
                   (connection, bus_name, object_path, interface_name, method_name, parameters,
                    reply_type, flags, timeout_msec, cancellable, error))
ZELKON_GIO_FORWARD(gboolean, g_dbus_connection_close_sync,
                   (GDBusConnection * connection, GCancellable* cancellable, GError** error),
                   (connection, cancellable, error))
ZELKON_GIO_FORWARD(GDBusConnection*, g_dbus_connection_new_for_address_sync,
                   (const gchar* address, GDBusConnectionFlags flags, GDBusAuthObserver* observer,
                    GCancellable* cancellable, GError** error),
                   (address, flags, observer, cancellable, error))
ZELKON_GIO_FORWARD(guint, g_dbus_connection_signal_subscribe,
                   (GDBusConnection * connection, const gchar* sender, const gchar* interface_name,
                    const gchar* member, const gchar* object_path, const gchar* arg0,
                    GDBusSignalFlags flags, GDBusSignalCallback callback, gpointer user_data,
                    GDestroyNotify user_data_free_func),
                   (connection, sender, interface_name, member, object_path, arg0, flags, callback,
                    user_data, user_data_free_func))
ZELKON_GIO_FORWARD(void, g_dbus_connection_signal_unsubscribe,
                   (GDBusConnection * connection, guint subscription_id),
                   (connection, subscription_id))
ZELKON_GIO_FORWARD(gchar*, g_filename_from_uri,
                   (const gchar* uri, gchar** hostname, GError** error), (uri, hostname, error))
ZELKON_GIO_FORWARD(void, g_free, (gpointer memory), (memory))
ZELKON_GIO_FORWARD(gint64, g_get_monotonic_time, (), ())
ZELKON_GIO_FORWARD(const gchar*, g_get_user_runtime_dir, (), ())
ZELKON_GIO_FORWARD(const gchar*, g_getenv, (const gchar* variable), (variable))
ZELKON_GIO_FORWARD(guint, g_idle_add_full,
                   (gint priority, GSourceFunc function, gpointer data, GDestroyNotify notify),
                   (priority, function, data, notify))
ZELKON_GIO_FORWARD(gboolean, g_main_context_iteration, (GMainContext * context, gboolean block),
                   (context, block))
ZELKON_GIO_FORWARD(GMainContext*, g_main_context_new, (), ())
ZELKON_GIO_FORWARD(void, g_main_context_pop_thread_default, (GMainContext * context), (context))
ZELKON_GIO_FORWARD(void, g_main_context_push_thread_default, (GMainContext * context), (context))
ZELKON_GIO_FORWARD(void, g_main_context_unref, (GMainContext * context), (context))
ZELKON_GIO_FORWARD(void, g_main_context_wakeup, (GMainContext * context), (context))
ZELKON_GIO_FORWARD(void, g_object_unref, (gpointer object), (object))
ZELKON_GIO_FORWARD(gboolean, g_setenv,
                   (const gchar* variable, const gchar* value, gboolean overwrite),
                   (variable, value, overwrite))
ZELKON_GIO_FORWARD(gulong, g_signal_connect_data,
                   (gpointer instance, const gchar* signal, GCallback handler, gpointer data,
                    GClosureNotify destroy_data, GConnectFlags flags),
                   (instance, signal, handler, data, destroy_data, flags))
ZELKON_GIO_FORWARD(guint, g_source_attach, (GSource * source, GMainContext* context),
                   (source, context))
ZELKON_GIO_FORWARD(void, g_source_destroy, (GSource * source), (source))
ZELKON_GIO_FORWARD(void, g_source_set_callback,
                   (GSource * source, GSourceFunc function, gpointer data, GDestroyNotify notify),
                   (source, function, data, notify))
ZELKON_GIO_FORWARD(void, g_source_unref, (GSource * source), (source))
ZELKON_GIO_FORWARD(GSource*, g_timeout_source_new_seconds, (guint interval), (interval))
ZELKON_GIO_FORWARD(void, g_variant_builder_init,
                   (GVariantBuilder * builder, const GVariantType* type), (builder, type))
ZELKON_GIO_FORWARD(gboolean, g_variant_get_boolean, (GVariant * value), (value))
ZELKON_GIO_FORWARD(gboolean, g_variant_is_of_type, (GVariant * value, const GVariantType* type),
                   (value, type))
ZELKON_GIO_FORWARD(GVariant*, g_variant_new_boolean, (gboolean value), (value))
ZELKON_GIO_FORWARD(GVariant*, g_variant_new_string, (const gchar* text), (text))
ZELKON_GIO_FORWARD(const GVariantType*, g_variant_type_checked_, (const gchar* text), (text))
ZELKON_GIO_FORWARD(void, g_variant_unref, (GVariant * value), (value))

// The variadic functions, each through the va_list form that GLib builds it on.
gpointer g_object_new(GType type, const gchar* first_property, ...) {
  // A `...` cannot be passed on to another variadic function, hence the va_list. It starts after
  // first_property, at that property's value, and GLib reads name and value pairs up to the
  // terminating NULL.
  va_list args;
  va_start(args, first_property);
  gpointer object = gio().g_object_new_valist(type, first_property, args);
  va_end(args);
  return object;
}

// The result carries GLib's floating reference, which a container or call that takes the value
// over will sink.
GVariant* g_variant_new(const gchar* format, ...) {
  va_list args;
  va_start(args, format);
  // The null end pointer tells GLib that the format must be used up by this one value; the va_list
  // goes by address, as GLib advances it.
  GVariant* value = gio().g_variant_new_va(format, nullptr, &args);
  va_end(args);
  return value;
}

void g_variant_get(GVariant* value, const gchar* format, ...) {
  va_list args;
  va_start(args, format);
  // The variable arguments are the addresses that GLib writes the unpacked parts to, so they must
  // match the format in number and type.
  gio().g_variant_get_va(value, format, nullptr, &args);
  va_end(args);
}

void g_variant_builder_add(GVariantBuilder* builder, const gchar* format, ...) {
  va_list args;
  va_start(args, format);
  // The entry is built as a value of its own: "{sv}" with a key and a variant gives one dictionary
  // entry.
  GVariant* value = gio().g_variant_new_va(format, nullptr, &args);
  va_end(args);
  // The builder sinks the floating reference of the new value, so there is no unref here.
  gio().g_variant_builder_add_value(builder, value);
}

// The dictionary's entry of that key, when the format can read its value.
gboolean g_variant_lookup(GVariant* dictionary, const gchar* key, const gchar* format, ...) {
  const auto& g = gio();
  // The null type accepts a value of whatever type; the format check below decides whether it
  // fits.
  GVariant* value = g.g_variant_lookup_value(dictionary, key, nullptr);
  // A missing key leaves the caller's output arguments untouched, and there is no reference to
  // release.
  if (value == nullptr) return FALSE;
  // Checked first because unpacking with a format that does not match is a programming error to
  // GLib, not a reported failure. FALSE also admits formats that hand out pointers instead of
  // copies, such as "&s".
  const bool readable = g.g_variant_check_format_string(value, format, FALSE);
  if (readable) {
    va_list args;
    va_start(args, format);
    g.g_variant_get_va(value, format, nullptr, &args);
    va_end(args);
  }
  // The lookup returned a reference owned here, so it is released whether or not the format
  // matched.
  g.g_variant_unref(value);
  return readable;
}

}  // extern "C"
