// The tray shell of a desktop session: a StatusNotifierItem through
// libayatana-appindicator (GTK 3), whose icon is the drawn status picture
// (saved as PNG under <root>/.tmp/tray/icons), whose title carries the
// tooltip text and whose menu is the tray menu; a secondary activation (a
// middle click) opens the status window, as a double click does elsewhere.
//
//   if (notification_area_available()) shell = std::make_unique<AppIndicatorShell>(root);
//
// GTK runs on a thread of the shell's own between connect() and
// disconnect(); the other calls hand their work to that thread. A failed
// action is written to standard error as "brevane tray: <action>: <message>".
//
// GLib and GIO are loaded by notification_area_available() (LibraryError
// when they cannot be), GTK and the indicator library by connect()
// (std::runtime_error "notification area: cannot load <library>: ..."), so
// no other component maps them.
#pragma once

#include "brevane/tray/shell.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace brevane::tray {

// A display and a StatusNotifierWatcher on the session bus; false without
// a display, before any library is loaded.
bool notification_area_available();

class AppIndicatorShell : public TrayShell {
 public:
  explicit AppIndicatorShell(const std::filesystem::path& root);
  ~AppIndicatorShell() override;

  void connect(EventQueue& queue) override;
  void disconnect() override;
  void show_icon(const StatusIcon& icon, const std::string& status, const std::string& tip) override;
  void remove_icon() override;
  void report_failure(const std::string& action, const std::string& message) override;

 private:
  struct Gui;
  // Runs `work` on the GTK thread.
  void on_gui(std::function<void(Gui&)> work);

  std::filesystem::path icon_dir_;
  int icon_serial_ = 0;
  std::filesystem::path shown_file_;
  std::unique_ptr<Gui> gui_;
  std::thread thread_;
};

}  // namespace brevane::tray
