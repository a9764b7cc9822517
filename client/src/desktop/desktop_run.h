// Desktop mode: the window, tray and autostart thread around the running service.
#pragma once

#include "app/service.h"

namespace zelkon::desktop {

// The tray's pause request gives up after this long without an answer.
inline constexpr std::chrono::seconds kPauseRequestTimeout{30};

// Sets the desktop up (window "main", tray, shutdown watcher, autostart thread), runs its event
// loop on this thread until the tray's Quit, a signal or a shutdown request ends it, then logs
// "stopping all sync runners...", stops every sync loop and returns 0. When the window cannot
// be created it writes "Error: desktop application failed to run: {}" and returns 1. Needs
// open_display() to have succeeded on this thread.
int run_desktop(const app::DesktopStart& start);

}  // namespace zelkon::desktop
