// The desktop opener: xdg-open.
#include <fmt/format.h>

#include "desktop/child_process.h"
#include "desktop/desktop_services.h"

namespace zelkon::desktop {
namespace {

// Opens a path by running xdg-open as a child process with the path as its one argument, and turns
// a failed run or a non-zero exit status into an error text.
class XdgOpener final : public DesktopOpener {
 public:
  std::expected<void, std::string> open(const std::string& path) override {
    auto ran = run_child({"xdg-open", path});
    if (!ran) return std::unexpected(fmt::format("cannot run xdg-open: {}", ran.error()));
    // The child did run here, so the text gives its status instead of a reason for not starting.
    if (ran->exit_code != 0)
      return std::unexpected(fmt::format("xdg-open exited with status {}", ran->exit_code));
    return {};
  }
};

}  // namespace

std::shared_ptr<DesktopOpener> xdg_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace zelkon::desktop
