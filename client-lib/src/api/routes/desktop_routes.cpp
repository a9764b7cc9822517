// The desktop helper routes.
#include "api/routes/desktop_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/routes/detached_tasks.h"
#include "api/routes/system_routes.h"
#include "logging/log.h"
#include "model/json.h"
#include "model/queries.h"
#include "model/requests.h"

namespace zelkon::api {
namespace {

Response error_answer(std::uint16_t status, std::string text) {
  model::JsonValue body = {{"error", std::move(text)}};
  return Response::json(status, body.dump());
}

// Dialogs wait for the user on threads of their own. When the routes go (the client stops),
// those still open are closed first, so that a dialog left open never holds the client's end.
class OpenDialogs {
 public:
  OpenDialogs() = default;
  ~OpenDialogs() { stop_.request_stop(); }
  OpenDialogs(const OpenDialogs&) = delete;
  OpenDialogs& operator=(const OpenDialogs&) = delete;

  Response run(std::function<Response(std::stop_token)> work) {
    return tasks_.run([work = std::move(work), stop = stop_.get_token()] { return work(stop); });
  }

 private:
  std::stop_source stop_;
  DetachedTasks tasks_;  // last: its threads are joined after the stop was requested
};

}  // namespace

Handler open_folder_handler(std::shared_ptr<desktop::DesktopOpener> opener) {
  return [opener = std::move(opener)](const Request& request) {
    auto body = json_body<model::OpenFolderRequest>(request);
    if (!body) return std::move(body.error());
    const std::string& path = body->path;
    if (!path.starts_with('/'))
      return error_answer(400, fmt::format("path must be absolute; got: {}", path));
    struct stat info {};
    // A NUL inside the text would silently shorten the path the system sees.
    const int failed = path.find('\0') != std::string::npos ? EINVAL
                       : ::stat(path.c_str(), &info) != 0   ? errno
                                                            : 0;
    if (failed != 0) {
      return error_answer(404,
                          fmt::format("cannot access path '{}': {}", path, std::strerror(failed)));
    }
    if (!S_ISDIR(info.st_mode))
      return error_answer(400, fmt::format("path is not a directory: {}", path));
    auto opened = opener->open(path);
    if (!opened) {
      logging::error(kSystemLogTarget, "failed to open folder {}: {}", path, opened.error());
      return error_answer(500, fmt::format("failed to open folder: {}", opened.error()));
    }
    logging::info(kSystemLogTarget, "opened folder: {}", path);
    model::JsonValue answer = {{"message", fmt::format("opened {}", path)}};
    return Response::json(200, answer.dump());
  };
}

Handler pick_directory_handler(std::shared_ptr<desktop::FolderDialog> dialog) {
  auto dialogs = std::make_shared<OpenDialogs>();
  return [dialog = std::move(dialog), dialogs](const Request&) {
    return dialogs->run([dialog](std::stop_token stop) {
      auto picked = dialog->pick_directory("Select Directory", std::move(stop));
      if (!picked) {
        logging::error(kSystemLogTarget, "directory picker failed: {}", picked.error());
        return error_answer(500, fmt::format("dialog failed: {}", picked.error()));
      }
      model::JsonValue answer = {{"path", nullptr}};
      if (*picked) {
        const std::string text = model::utf8_lossy(**picked);
        logging::info(kSystemLogTarget, "directory picked: {}", text);
        answer["path"] = text;
      }
      return Response::json(200, answer.dump());
    });
  };
}

void add_desktop_routes(Router& routes) {
  routes.add("POST", "/open-folder", open_folder_handler(desktop::xdg_opener()));
  routes.add("POST", "/pick-directory", pick_directory_handler(desktop::native_folder_dialog()));
  // The same dialog under the system prefix, where scripts written against the other system
  // routes look for it.
  routes.add("POST", "/system/pick-directory",
             pick_directory_handler(desktop::native_folder_dialog()));
}

}  // namespace zelkon::api
