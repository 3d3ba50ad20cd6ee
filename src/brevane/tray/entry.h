// The tray's entry: `brevane.tray [--dashboard] [--probe]`.
//
//   main({"--probe"}, std::cout, std::cerr);   // one status print; 1 when down
//   main({"--dashboard"}, ...);                // the status window until closed
//   main({}, ...);                             // the notification-area icon
//
// --probe wins over --dashboard. Unknown options: usage on `err`, status 2.
#pragma once

#include "brevane/orchestration/probe.h"

#include <ostream>
#include <string>
#include <vector>

namespace brevane::tray {

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// The probe print: one line per component, "DOWN  Local runner          detail".
std::string probe_lines(const std::vector<brevane::orchestration::ComponentStatus>& statuses);

}  // namespace brevane::tray
