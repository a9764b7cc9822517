// The GTK, WebKit and JavaScriptCore functions the desktop shell calls, reached through a table
// that desktop mode fills at run time. The executable does not link these libraries: loading
// them costs a start about 0.2 s and 40 MiB of pages, which headless mode and the command line
// must not pay. GLib, GObject and GIO are reached as the library layer reaches them
// (desktop/gio_library.h).
//
// Only the window's and the tray's code includes this header. The table's entries have the
// types of the libraries' own declarations, so a call is checked as a direct call would be, and
// the link of the executable fails on any call that bypasses the table.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <string>

namespace zelkon::desktop {

// The library whose dependencies bring in GTK, GDK, GdkPixbuf and JavaScriptCore as well.
inline constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

#define ZELKON_GUI_FUNCTIONS(X)                                             \
  X(gtk_init_check)                                                         \
  X(gtk_main)                                                               \
  X(gtk_main_quit)                                                          \
  X(gtk_window_new)                                                         \
  X(gtk_window_set_title)                                                   \
  X(gtk_window_set_role)                                                    \
  X(gtk_window_set_default_size)                                            \
  X(gtk_window_set_geometry_hints)                                          \
  X(gtk_window_set_icon)                                                    \
  X(gtk_window_present)                                                     \
  X(gtk_window_iconify)                                                     \
  X(gtk_widget_set_name)                                                    \
  X(gtk_widget_show)                                                        \
  X(gtk_widget_show_all)                                                    \
  X(gtk_widget_hide)                                                        \
  X(gtk_container_add)                                                      \
  X(gtk_window_set_titlebar)                                                \
  X(gtk_header_bar_new)                                                     \
  X(gtk_header_bar_set_title)                                               \
  X(gtk_header_bar_set_show_close_button)                                   \
  X(gtk_header_bar_pack_end)                                                \
  X(gtk_button_new_with_label)                                              \
  X(gtk_widget_set_tooltip_text)                                            \
  X(gtk_message_dialog_new)                                                 \
  X(gtk_dialog_run)                                                         \
  X(gtk_widget_destroy)                                                     \
  X(gtk_menu_new)                                                           \
  X(gtk_menu_item_new_with_label)                                           \
  X(gtk_menu_item_set_label)                                                \
  X(gtk_menu_shell_append)                                                  \
  X(gdk_pixbuf_new_from_bytes)                                              \
  X(webkit_web_context_get_type)                                            \
  X(webkit_web_context_set_cache_model)                                     \
  X(webkit_web_view_get_type)                                               \
  X(webkit_web_view_get_settings)                                           \
  X(webkit_web_view_load_uri)                                               \
  X(webkit_web_view_load_html)                                              \
  X(webkit_web_view_get_uri)                                                \
  X(webkit_web_view_evaluate_javascript)                                    \
  X(webkit_settings_set_hardware_acceleration_policy)                       \
  X(webkit_settings_set_enable_page_cache)                                  \
  X(webkit_memory_pressure_settings_new)                                    \
  X(webkit_memory_pressure_settings_set_poll_interval)                      \
  X(webkit_memory_pressure_settings_free)                                   \
  X(webkit_user_content_manager_new)                                        \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_content_manager_add_script)                                 \
  X(webkit_user_script_new)                                                 \
  X(webkit_user_script_new_for_world)                                       \
  X(webkit_user_script_unref)                                               \
  X(webkit_policy_decision_ignore)                                          \
  X(webkit_navigation_policy_decision_get_navigation_action)                \
  X(webkit_navigation_action_get_request)                                   \
  X(webkit_navigation_action_get_navigation_type)                           \
  X(webkit_navigation_action_is_user_gesture)                               \
  X(webkit_uri_request_get_uri)                                             \
  X(webkit_response_policy_decision_get_response)                           \
  X(webkit_response_policy_decision_is_main_frame_main_resource)            \
  X(webkit_uri_response_get_uri)                                            \
  X(webkit_script_message_reply_return_value)                               \
  X(webkit_script_message_reply_return_error_message)                       \
  X(jsc_value_is_string)                                                    \
  X(jsc_value_to_string)                                                    \
  X(jsc_value_new_null)                                                     \
  X(jsc_value_get_context)

struct GuiLibrary {
#define ZELKON_GUI_ENTRY(name) decltype(&::name) name = nullptr;
  ZELKON_GUI_FUNCTIONS(ZELKON_GUI_ENTRY)
#undef ZELKON_GUI_ENTRY
};

// Loads the libraries and fills the table, once; later calls return the first outcome. An error
// text naming the library or the function that is missing.
std::expected<void, std::string> load_gui_library();

// The table; only after load_gui_library() succeeded.
const GuiLibrary& gui();

}  // namespace zelkon::desktop
