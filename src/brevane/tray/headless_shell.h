// The tray shell without a desktop: every icon change, tooltip, menu choice
// and failure becomes one JSON line in <root>/.tmp/tray/events.jsonl, and
// the person's choices are read from lines appended to <root>/.tmp/tray/control.
//
//   printf 'Stop services\n' >> .tmp/tray/control   # a menu label or its identifier
//   printf 'double-click\n'  >> .tmp/tray/control   # opens the status window
//   printf 'close\n'         >> .tmp/tray/control   # the close request
//
// Event lines (compact JSON, one per line):
//   {"event":"icon","op":"add"|"modify","status":"warn","tip":"...","centre":"#ffc400","border":"#a56a00"}
//   {"event":"icon","op":"remove"}
//   {"event":"menu","id":1004,"label":"Stop services"}
//   {"event":"double-click"}
//   {"event":"input","text":"..."}                  an input that names nothing
//   {"event":"failure","action":"Open logs","message":"..."}
// connect() empties both files; the control file is polled every 100 ms.
#pragma once

#include "brevane/tray/shell.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace brevane::tray {

class HeadlessShell : public TrayShell {
 public:
  explicit HeadlessShell(const std::filesystem::path& root);
  ~HeadlessShell() override;

  void connect(EventQueue& queue) override;
  void disconnect() override;
  void show_icon(const StatusIcon& icon, const std::string& status, const std::string& tip) override;
  void remove_icon() override;
  void report_failure(const std::string& action, const std::string& message) override;

 private:
  void record(const nlohmann::ordered_json& event);
  void read_control(EventQueue& queue);
  void dispatch(const std::string& line, EventQueue& queue);

  std::filesystem::path events_path_;
  std::filesystem::path control_path_;
  std::mutex write_mutex_;
  std::ofstream events_;
  bool shown_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace brevane::tray
