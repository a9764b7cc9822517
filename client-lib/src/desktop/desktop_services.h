// The two desktop services of the local API: open a local folder in the file manager, and let
// the user pick a directory in the desktop's folder dialog.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zelkon::desktop {

class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;
  // Hands `path` to the desktop's default handler and returns once the launcher accepted it;
  // the error is a display text.
  virtual std::expected<void, std::string> open(const std::string& path) = 0;
};

class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  // Blocks until the user closed the dialog: the chosen directory, or nothing when the user
  // cancelled or no dialog could be shown. The error is a display text. A stop request closes
  // the dialog and gives nothing promptly, so an open dialog never holds the client's end.
  virtual std::expected<std::optional<std::string>, std::string> pick_directory(
      std::string_view title, std::stop_token stop) = 0;
};

// `xdg-open PATH`, waited for; a non-zero exit is an error.
std::shared_ptr<DesktopOpener> xdg_opener();

// The desktop portal's FileChooser on the session bus; when no portal answers there,
// `zenity --file-selection --directory`; when neither can show a dialog, nothing.
std::shared_ptr<FolderDialog> native_folder_dialog();

}  // namespace zelkon::desktop
