// What the tray's menu items and icon do: open the window, pause or resume all syncing through
// the local API, quit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/desktop_shell.h"

namespace zelkon::desktop {

inline constexpr std::string_view kPauseText = "Pause All Sync";
inline constexpr std::string_view kResumeText = "Resume All Sync";
inline constexpr std::string_view kOpenText = "Open Zelkon Client";
inline constexpr std::string_view kQuitText = "Quit";

// Sends a POST without a body to `url`: the answer's status, or an error text when none came.
using PostRequest = std::function<std::expected<int, std::string>(const std::string& url)>;

// The real request: libcurl, a blocking transfer bounded by `timeout`, proxies bypassed.
std::expected<int, std::string> post_without_body(const std::string& url,
                                                  std::chrono::milliseconds timeout);

class TrayMenu {
 public:
  // `api_base` is "http://{bound address}"; `stop_all_loops` stops every sync loop (the Quit
  // item runs it on a thread of its own before ending the event loop).
  TrayMenu(DesktopShell& shell, std::string api_base, PostRequest post,
           std::function<void()> stop_all_loops);
  // Waits for a pause request or a quit in progress.
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // A chosen menu item; ids other than "open", "pause" and "quit" are ignored. Returns at once:
  // the pause request and the quit run on threads of their own, so the event loop never waits.
  void on_menu_event(std::string_view item_id);
  // The tray icon was activated (double-click where the tray can tell one): show and focus.
  void on_icon_activated();

  // The paused state the item shows: its own last successful toggle, or the last one told by
  // follow_pause_state.
  bool paused() const { return paused_.load(); }
  // A pause or resume made anywhere (the page, the command line, this item): the item offers
  // the other action from now on. Any thread.
  void follow_pause_state(bool paused);
  // True when no pause request is running (waits up to `timeout` for one to end).
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  void toggle_pause();

  DesktopShell& shell_;
  const std::string api_base_;
  const PostRequest post_;
  const std::function<void()> stop_all_loops_;

  std::atomic<bool> paused_{false};  // written by the request thread and follow_pause_state
  std::mutex mutex_;                 // guards busy_, pause_thread_, quit_thread_
  std::condition_variable idle_;
  bool busy_ = false;  // a pause request is running; further clicks are ignored until it ends
  std::thread pause_thread_;
  std::thread quit_thread_;
};

}  // namespace zelkon::desktop
