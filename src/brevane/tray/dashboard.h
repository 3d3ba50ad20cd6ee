// The status window: a Tk window that lists every component with its status
// and detail, probes every 5 s on a worker thread, and offers the service
// actions as buttons. Details wrap to the width of their column (which grows
// with the window) and the table scrolls, so no text is cut off.
//
//   return run_dashboard(tray_root());   // 0 once the window is closed
//
// Runs on the caller's thread until the window is closed; throws
// std::runtime_error when Tk cannot start (no display). Closing the window
// leaves the services as they are. Probe threads still running when the
// window closes are waited for before the call returns.
#pragma once

#include <filesystem>

namespace brevane::tray {

int run_dashboard(const std::filesystem::path& root);

}  // namespace brevane::tray
