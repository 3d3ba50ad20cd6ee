/*
 * Asks once whether a notification area is available and gives the caller ownership of the
 * matching shell.
 */
#include "brevane/tray/shell.h"

#include "brevane/tray/appindicator_shell.h"
#include "brevane/tray/headless_shell.h"

namespace brevane::tray {

std::unique_ptr<TrayShell> make_shell(const std::filesystem::path& root) {
  if (notification_area_available()) return std::make_unique<AppIndicatorShell>(root);
  return std::make_unique<HeadlessShell>(root);
}

}  // namespace brevane::tray
