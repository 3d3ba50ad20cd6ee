// Where the tray shows itself: the notification-area icon with its tooltip
// and menu, behind one interface so the tray's logic runs without a desktop.
//
//   std::unique_ptr<TrayShell> shell = make_shell(root);
//   shell->connect(queue);                 // the person's choices become messages
//   shell->show_icon(make_status_icon("ok"), "ok", tray_tooltip(statuses));
//   shell->remove_icon();
//
// Icon calls come from the tray's loop thread only. connect() may start a
// thread of the shell's own that posts to the queue until disconnect().
#pragma once

#include "brevane/tray/event_loop.h"
#include "brevane/tray/presentation.h"

#include <filesystem>
#include <memory>
#include <string>

namespace brevane::tray {

class TrayShell {
 public:
  virtual ~TrayShell() = default;
  virtual void connect(EventQueue& queue) = 0;
  virtual void disconnect() = 0;
  // Adds the icon, or replaces the one shown (the new one is in place first).
  virtual void show_icon(const StatusIcon& icon, const std::string& status, const std::string& tip) = 0;
  // Removes the icon; nothing when none is shown.
  virtual void remove_icon() = 0;
  // An action the person chose failed.
  virtual void report_failure(const std::string& action, const std::string& message) = 0;
};

// The notification area of the desktop session when there is one
// (appindicator_shell.h), else the headless shell of `root` (headless_shell.h).
std::unique_ptr<TrayShell> make_shell(const std::filesystem::path& root);

}  // namespace brevane::tray
