// TrayMenu: the three items' actions, the pause request off the event loop's thread.
#include "desktop/tray_menu.h"

#include "logging/log.h"

namespace zelkon::desktop {

TrayMenu::TrayMenu(DesktopShell& shell, std::string api_base, PostRequest post,
                   std::function<void()> stop_all_loops)
    : shell_(shell),
      api_base_(std::move(api_base)),
      post_(std::move(post)),
      stop_all_loops_(std::move(stop_all_loops)) {}

TrayMenu::~TrayMenu() {
  std::thread pause, quit;
  {
    std::lock_guard lock(mutex_);
    pause.swap(pause_thread_);
    quit.swap(quit_thread_);
  }
  if (pause.joinable()) pause.join();
  if (quit.joinable()) quit.join();
}

void TrayMenu::on_menu_event(std::string_view item_id) {
  if (item_id == kOpenItem) {
    shell_.show_window();
    shell_.focus_window();
  } else if (item_id == kPauseItem) {
    std::lock_guard lock(mutex_);
    if (busy_) {
      logging::debug(kDesktopLogTarget, "a pause or resume request is still running");
      return;
    }
    busy_ = true;
    if (pause_thread_.joinable()) pause_thread_.join();  // the previous one has ended
    pause_thread_ = std::thread([this] { toggle_pause(); });
  } else if (item_id == kQuitItem) {
    std::lock_guard lock(mutex_);
    if (quit_thread_.joinable()) return;  // already quitting
    logging::info(kDesktopLogTarget, "quit requested from tray — shutting down gracefully");
    quit_thread_ = std::thread([this] {
      stop_all_loops_();
      shell_.end_event_loop(0);
    });
  }
}

void TrayMenu::on_icon_activated() {
  shell_.show_window();
  shell_.focus_window();
}

void TrayMenu::follow_pause_state(bool paused) {
  paused_.store(paused);
  shell_.set_item_text(kPauseItem, std::string(paused ? kResumeText : kPauseText));
}

void TrayMenu::toggle_pause() {
  const bool was_paused = paused_.load();
  const std::string url =
      api_base_ + (was_paused ? "/api/v1/sync/resume-all" : "/api/v1/sync/pause-all");
  auto answer = post_(url);
  if (!answer) {
    logging::error(kDesktopLogTarget, "failed to toggle sync: {}", answer.error());
  } else if (*answer < 200 || *answer > 299) {
    // An error status means the loops were not paused (or resumed): the item keeps offering
    // the same action.
    logging::error(kDesktopLogTarget, "failed to toggle sync: {} answered status {}", url, *answer);
  } else {
    paused_.store(!was_paused);
    shell_.set_item_text(kPauseItem, std::string(was_paused ? kPauseText : kResumeText));
    logging::info(kDesktopLogTarget, "sync {}", was_paused ? "resumed" : "paused");
  }
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  idle_.notify_all();
}

bool TrayMenu::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return !busy_; });
}

}  // namespace zelkon::desktop
