// Helpers of the desktop tests: the client in desktop mode on the test's display, the X tools
// that look at its window, and a screenshot comparison.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client_process.h"

namespace zelkon::desktop_test {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::read_file;
using e2e::wait_until;

// Output of a command run through the shell (the tests' own fixed commands only).
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The client in desktop mode with its own HOME, configuration, database and port 0, a fake
// xdg-open first on PATH that appends its argument to a file, and WebKit's sandbox off (the
// test machine has no user namespaces for it).
class DesktopClient {
 public:
  DesktopClient(const e2e::Sandbox& sandbox, std::vector<std::string> extra_args = {},
                std::vector<std::string> extra_env = {}, std::optional<int> port = std::nullopt,
                std::string name = "desktop", const fs::path& binary = ZELKON_CLIENT_BINARY)
      : log_(sandbox.root() / "logs" / (name + ".log")),
        err_(sandbox.root() / "logs" / (name + ".err")),
        opened_(sandbox.root() / "opened.txt"),
        process_(arguments(sandbox, port, std::move(extra_args), binary),
                 prepare_environment(sandbox, opened_, std::move(extra_env)), log_, err_) {}

  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  std::optional<int> wait_exit(Clock::duration deadline) { return process_.wait_exit(deadline); }
  void signal(int number) { process_.signal(number); }

  std::string log() const { return read_file(log_) + read_file(err_); }
  std::size_t count(const std::string& text) const { return e2e::count_of(text, log()); }
  bool wait_for_log(const std::string& text, std::size_t times = 1,
                    Clock::duration deadline = std::chrono::seconds(60)) {
    return wait_until([&] { return count(text) >= times || !running(); }, deadline) &&
           count(text) >= times;
  }
  std::optional<int> wait_for_port() {
    if (!wait_for_log(e2e::kListeningLine)) return std::nullopt;
    return e2e::listening_port(log());
  }
  // The addresses the fake xdg-open was given, one a line.
  std::string opened() const { return read_file(opened_); }

 private:
  static std::vector<std::string> arguments(const e2e::Sandbox& sandbox, std::optional<int> port,
                                            std::vector<std::string> extra_args,
                                            const fs::path& binary) {
    std::vector<std::string> args = {
        binary.string(), "start",
        "--port",        std::to_string(port.value_or(0)),
        "--config",      (sandbox.root() / "config" / "config.yaml").string(),
        "--database",    (sandbox.root() / "data" / "state.zelkon").string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
  }

  // Writes the fake xdg-open and the runtime directory, and gives the child's environment.
  static std::vector<std::string> prepare_environment(const e2e::Sandbox& sandbox,
                                                      const fs::path& opened,
                                                      std::vector<std::string> extra_env) {
    write_fake_xdg_open(sandbox.root() / "bin", opened);
    std::vector<std::string> env = sandbox.environment();
    const fs::path runtime = sandbox.root() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    for (auto& e : env) {
      if (e.starts_with("PATH="))
        e = "PATH=" + (sandbox.root() / "bin").string() + ":" + e.substr(5);
      if (e.starts_with("ASAN_OPTIONS=")) e.clear();
    }
    // GTK and WebKit keep caches for the life of the process; leak reports at exit are theirs.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("NO_COLOR=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::erase_if(env, [](const std::string& e) { return e.empty(); });
    // Later entries of the same name win: drop earlier duplicates.
    std::vector<std::string> unique;
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
      const std::string name_part = it->substr(0, it->find('='));
      bool seen = false;
      for (const auto& u : unique) seen = seen || u.substr(0, u.find('=')) == name_part;
      if (!seen) unique.push_back(*it);
    }
    return unique;
  }

  static void write_fake_xdg_open(const fs::path& bin, const fs::path& opened) {
    fs::create_directories(bin);
    const fs::path script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << shell_quote(opened.string())
                          << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path log_, err_, opened_;
  e2e::ChildProcess process_;
};

// A stand-in for a panel that shows tray icons (a status-notifier watcher with a host
// registered), on the test's session bus: most desktops have one, stock GNOME has none.
class TrayHost {
 public:
  explicit TrayHost(const e2e::Sandbox& sandbox)
      : out_(sandbox.root() / "logs" / "tray-host.out"),
        process_(sandbox,
                 {"/usr/bin/python3",
                  (fs::path(ZELKON_SOURCE_DIR) / "tests/desktop/stand_in_tray_host.py").string()},
                 out_, out_.string() + ".err") {}
  // Whether it owns its bus name, within the deadline.
  bool ready() {
    return wait_until([&] { return read_file(out_).starts_with("ready\n"); },
                      std::chrono::seconds(30));
  }
  std::string errors() const { return read_file(out_.string() + ".err"); }

 private:
  fs::path out_;
  e2e::ChildProcess process_;
};

// The client's top-level window as xwininfo describes it.
struct WindowInfo {
  std::string id;  // "0x1200003"
  int width = 0, height = 0;
  bool viewable = false;
};

inline std::optional<WindowInfo> window_info(const std::string& id) {
  const std::string out = command_output("xwininfo -id " + id);
  std::smatch m;
  WindowInfo info;
  info.id = id;
  if (!std::regex_search(out, m, std::regex("Width: (\\d+)"))) return std::nullopt;
  info.width = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex("Height: (\\d+)"))) info.height = std::stoi(m[1]);
  info.viewable = out.find("Map State: IsViewable") != std::string::npos;
  return info;
}

// The viewable window named `title` when there is one, else the first of that name: GTK's
// helper windows (the tray's fallback, menus) may carry the application's name as well.
inline std::optional<WindowInfo> find_window(const std::string& title) {
  const std::string tree = command_output("xwininfo -root -tree");
  const std::regex named("(0x[0-9a-f]+) \"" + title + "\":");
  std::optional<WindowInfo> first;
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), named);
       it != std::sregex_iterator(); ++it) {
    auto info = window_info((*it)[1].str());
    if (!info) continue;
    if (info->viewable) return info;
    if (!first) first = info;
  }
  return first;
}

// The client's window once it is (or is not) viewable, within half a minute; the last one seen
// when the deadline passes.
inline std::optional<WindowInfo> wait_for_window(bool viewable) {
  std::optional<WindowInfo> info;
  wait_until(
      [&] {
        info = find_window("Zelkon Client");
        return info && info->viewable == viewable;
      },
      std::chrono::seconds(30));
  return info;
}

// Sends the window manager's close request (WM_DELETE_WINDOW) to `window_id`.
inline bool send_close_request(const std::string& window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window window = std::stoul(window_id, nullptr, 16);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

// Whether the window asked to be mapped minimized (WM_HINTS initial state IconicState): the form
// a minimized start takes, which a task bar shows and a window manager honours.
inline bool starts_iconic(const std::string& window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XWMHints* hints = XGetWMHints(display, std::stoul(window_id, nullptr, 16));
  const bool iconic =
      hints != nullptr && (hints->flags & StateHint) != 0 && hints->initial_state == IconicState;
  if (hints != nullptr) XFree(hints);
  XCloseDisplay(display);
  return iconic;
}

// Sends a key press and release of `keysym` with Control held to `window_id`, as a keyboard
// would deliver it to the focused window.
inline bool send_control_key(const std::string& window_id, KeySym keysym) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window window = std::stoul(window_id, nullptr, 16);
  XEvent event{};
  event.xkey.display = display;
  event.xkey.window = window;
  event.xkey.root = DefaultRootWindow(display);
  event.xkey.subwindow = None;
  event.xkey.time = CurrentTime;
  event.xkey.same_screen = True;
  event.xkey.state = ControlMask;
  event.xkey.keycode = XKeysymToKeycode(display, keysym);
  event.type = KeyPress;
  Status sent = XSendEvent(display, window, True, KeyPressMask, &event);
  event.type = KeyRelease;
  sent = sent && XSendEvent(display, window, True, KeyReleaseMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

inline constexpr const char* kTrayMenuPath = "/org/ayatana/NotificationItem/zelkon_client/Menu";

// The tray menu's item labelled `label` as a tray host sees it: the bus connection that
// exports the indicator's menu (com.canonical.dbusmenu) and the item's id there. Every
// connection of the test's private bus is asked.
inline std::optional<std::pair<std::string, std::string>> find_tray_item(const std::string& label) {
  const std::string names = command_output(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames");
  const std::regex unique("':[0-9.]+'");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), unique);
       it != std::sregex_iterator(); ++it) {
    const std::string name = it->str().substr(1, it->str().size() - 2);
    const std::string layout =
        command_output("gdbus call --session --timeout 5 --dest " + name + " --object-path " +
                       kTrayMenuPath + " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    // Each item reads "(ID, {... 'label': <'TEXT'> ...}, [...])".
    std::smatch item;
    const std::regex item_re(R"(\((\d+), \{[^}]*'label': <')" + label + "'>");
    if (std::regex_search(layout, item, item_re)) return std::pair{name, item[1].str()};
  }
  return std::nullopt;
}

// Clicks the item labelled `label` as a tray host does.
inline bool activate_tray_item(const std::string& label) {
  auto item = find_tray_item(label);
  if (!item) return false;
  const std::string done = command_output(
      "gdbus call --session --timeout 5 --dest " + item->first + " --object-path " + kTrayMenuPath +
      " --method com.canonical.dbusmenu.Event -- " + item->second + " clicked '<0>' 0");
  return done.find("Error") == std::string::npos;
}

// Gray pixels of a picture scaled to `w` x `h` (ImageMagick), empty when it cannot be read.
inline std::vector<unsigned char> gray_pixels(const fs::path& picture, int w, int h) {
  const std::string out = command_output("convert " + shell_quote(picture.string()) +
                                         " -alpha off -resize " + std::to_string(w) + "x" +
                                         std::to_string(h) + "! -colorspace gray -depth 8 gray:-");
  if (out.size() != static_cast<std::size_t>(w * h)) return {};
  return {out.begin(), out.end()};
}

inline double mean_difference(const std::vector<unsigned char>& a,
                              const std::vector<unsigned char>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

}  // namespace zelkon::desktop_test
