// The records of preferences.yaml: the web user interface's file browser state.
//
// The client only stores and answers these values; it checks their types and nothing else
// (an active tab that names no tab, duplicate tab ids or negative sizes are kept as given).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/record.h"

namespace zelkon::model {

// One open tab of the file browser. Every member but `id` has a default, so the array
// form may stop after `id`.
struct FileBrowserTab {
  std::string id{};  // "tab-" and the tab counter, as the web user interface makes it
  std::optional<std::string> name{};
  std::optional<std::string> path{};
  std::optional<std::string> view_mode{};  // "list" or "grid"
  std::optional<std::int64_t> page_size{};
  std::optional<std::int64_t> preview_height{};
  std::optional<std::string> relationship_id{};
  std::optional<std::string> relationship_name{};

  static constexpr std::string_view kRecordName = "FileBrowserTab";
  static constexpr auto members() {
    using R = FileBrowserTab;
    return std::tuple{required("id", &R::id),
                      defaulted("name", &R::name),
                      defaulted("path", &R::path),
                      defaulted("view_mode", &R::view_mode),
                      defaulted("page_size", &R::page_size),
                      defaulted("preview_height", &R::preview_height),
                      defaulted("relationship_id", &R::relationship_id),
                      defaulted("relationship_name", &R::relationship_name)};
  }
  bool operator==(const FileBrowserTab&) const = default;
};

struct FileBrowserPrefs {
  std::optional<std::string> open_default{};  // "local" or "remote"; anything else means local
  bool show_hidden = false;
  std::vector<FileBrowserTab> tabs{};
  std::optional<std::string> active_tab_id{};
  std::int64_t tab_counter = 0;

  static constexpr std::string_view kRecordName = "FileBrowserPrefs";
  static constexpr auto members() {
    using R = FileBrowserPrefs;
    return std::tuple{defaulted("open_default", &R::open_default),
                      defaulted("show_hidden", &R::show_hidden), defaulted("tabs", &R::tabs),
                      defaulted("active_tab_id", &R::active_tab_id),
                      defaulted("tab_counter", &R::tab_counter)};
  }
  bool operator==(const FileBrowserPrefs&) const = default;
};

// The whole document; a value-initialised one is the default document (no tabs, nothing
// chosen, counter 0), used when preferences.yaml is missing or blank.
struct UserPreferences {
  FileBrowserPrefs file_browser{};

  static constexpr std::string_view kRecordName = "UserPreferences";
  static constexpr auto members() {
    return std::tuple{defaulted("file_browser", &UserPreferences::file_browser)};
  }
  bool operator==(const UserPreferences&) const = default;
};

}  // namespace zelkon::model
