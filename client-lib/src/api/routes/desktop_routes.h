// POST /api/v1/open-folder and /api/v1/pick-directory: a local folder shown in the file
// manager, and a directory chosen in the desktop's folder dialog. Both answer their own
// {"message"}/{"path"} or {"error"} bodies rather than the API's error form.
#pragma once

#include <memory>

#include "api/http/router.h"
#include "desktop/desktop_services.h"

namespace zelkon::api {

Handler open_folder_handler(std::shared_ptr<desktop::DesktopOpener> opener);

// The dialog runs on a thread of its own while the user chooses.
Handler pick_directory_handler(std::shared_ptr<desktop::FolderDialog> dialog);

// Registers both with the desktop's real opener and folder dialog.
void add_desktop_routes(Router& routes);

}  // namespace zelkon::api
