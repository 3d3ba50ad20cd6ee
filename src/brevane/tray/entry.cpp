/*
 * Turns the command line into one of three runs: a single printed probe, the status window, or the
 * tray icon, and hands back that run's result as the exit status. The window and the tray both
 * need the folder from tray_root(), while the probe print can do without one.
 */
#include "brevane/tray/entry.h"

#include "brevane/orchestration/bring_up.h"
#include "brevane/text/ascii.h"
#include "brevane/tray/actions.h"
#include "brevane/tray/dashboard.h"
#include "brevane/tray/shell.h"
#include "brevane/tray/tray.h"

namespace brevane::tray {
namespace {

namespace orch = brevane::orchestration;

constexpr const char* USAGE = "usage: brevane.tray [-h] [--dashboard] [--probe]";

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The published addresses of the tray's folder; the default ones without a folder.
std::vector<orch::ComponentStatus> probe_for_print() {
  try {
    return probe_components(tray_root());
  } catch (const orch::AppDirNotFound&) {
    return orch::probe_all();
  }
}

int print_probe(std::ostream& out) {
  const auto statuses = probe_for_print();
  out << probe_lines(statuses) << std::flush;
  // Only an overall down gives 1; a warning still exits with 0.
  return orch::aggregate(statuses) == orch::DOWN ? 1 : 0;
}

int run_tray() {
  const auto root = tray_root();
  auto shell = make_shell(root);
  // The tray works through the shell, which is declared first so that it is destroyed last.
  Tray tray(root, *shell);
  return tray.run();
}

}  // namespace

std::string probe_lines(const std::vector<orch::ComponentStatus>& statuses) {
  std::string lines;
  // Short values are filled up and long ones are not cut: "ok" prints as "OK" plus two spaces,
  // then the two-space gap, while a name over 22 bytes pushes its detail to the right.
  for (const auto& s : statuses) lines += padded(brevane::text::ascii_upper(s.status), 4) + "  " + padded(s.name, 22) + "  " + s.detail + "\n";
  return lines;
}

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  bool dashboard = false;
  bool probe = false;
  std::vector<std::string> unknown;
  for (const auto& arg : argv) {
    // Help returns at once, even when an unknown option came before it.
    if (arg == "-h" || arg == "--help") {
      out << USAGE << "\n\noptions:\n  -h, --help   show this help message and exit\n"
          << "  --dashboard  show the status window only\n  --probe      probe once and print, then exit\n";
      return 0;
    }
    if (arg == "--dashboard") {
      dashboard = true;
    } else if (arg == "--probe") {
      probe = true;
    } else {
      unknown.push_back(arg);
    }
  }
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& u : unknown) joined += (joined.empty() ? "" : " ") + u;
    err << USAGE << "\nbrevane.tray: error: unrecognized arguments: " << joined << std::endl;
    return 2;
  }
  if (probe) return print_probe(out);
  if (dashboard) return run_dashboard(tray_root());
  return run_tray();
}

}  // namespace brevane::tray
