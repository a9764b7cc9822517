// A desktop shell that records what the logic asked of it, for tests without a display.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "desktop/autostart_entry.h"
#include "desktop/desktop_shell.h"

namespace zelkon::desktop::testing {

class FakeDesktopShell final : public DesktopShell {
 public:
  // With an entry, enable/disable write and remove that real file; without, they only count.
  explicit FakeDesktopShell(std::optional<AutostartEntry> entry = std::nullopt)
      : entry_(std::move(entry)) {}

  void show_window() override { record("show"); }
  void hide_window() override { record("hide"); }
  void focus_window() override { record("focus"); }
  void set_item_text(std::string_view item_id, std::string text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("text " + std::string(item_id) + "=" + text);
    item_text_[std::string(item_id)] = std::move(text);
  }
  void end_event_loop(int exit_status) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("end " + std::to_string(exit_status));
    ended_ = exit_status;
  }
  std::expected<void, std::string> enable_autostart() override {
    record("enable");
    if (autostart_error_) return std::unexpected(*autostart_error_);
    return entry_ ? entry_->enable() : std::expected<void, std::string>{};
  }
  std::expected<void, std::string> disable_autostart() override {
    record("disable");
    if (autostart_error_) return std::unexpected(*autostart_error_);
    return entry_ ? entry_->disable() : std::expected<void, std::string>{};
  }
  std::expected<void, std::string> spawn(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    spawned_.push_back(argv);
    if (spawn_error_) return std::unexpected(*spawn_error_);
    return {};
  }

  void fail_autostart(std::string error) { autostart_error_ = std::move(error); }
  void fail_spawn(std::string error) { spawn_error_ = std::move(error); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string item_text(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto found = item_text_.find(std::string(id));
    return found == item_text_.end() ? "" : found->second;
  }
  std::vector<std::vector<std::string>> spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
  }
  std::optional<int> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::optional<AutostartEntry> entry_;
  std::optional<std::string> autostart_error_;  // set before use, read by the logic's threads
  std::optional<std::string> spawn_error_;
  mutable std::mutex mutex_;  // guards the records below
  std::vector<std::string> calls_;
  std::map<std::string, std::string> item_text_;
  std::vector<std::vector<std::string>> spawned_;
  std::optional<int> ended_;
};

}  // namespace zelkon::desktop::testing
