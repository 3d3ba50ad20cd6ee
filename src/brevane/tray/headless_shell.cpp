/*
 * Stands in for a desktop with two files: calls from the tray become event lines, and a reader
 * thread turns control lines into queue messages. connect() must come before any event is
 * recorded, since it opens the event file, and it starts the reader last. Both threads write
 * events through record(), while shown_ belongs to the thread that makes the icon calls.
 */
#include "brevane/tray/headless_shell.h"

#include "brevane/tray/menu.h"

#include <chrono>
#include <cstdio>

namespace brevane::tray {
namespace {

constexpr std::chrono::milliseconds CONTROL_POLL{100};

std::string hex_color(const std::array<std::uint8_t, 4>& px) {
  char text[8];
  // Seven characters and the closing zero fill the buffer exactly: 255, 196, 0 gives #ffc400.
  std::snprintf(text, sizeof text, "#%02x%02x%02x", px[0], px[1], px[2]);
  return text;
}

std::string trimmed(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

HeadlessShell::HeadlessShell(const std::filesystem::path& root)
    : events_path_(root / ".tmp" / "tray" / "events.jsonl"), control_path_(root / ".tmp" / "tray" / "control") {}

HeadlessShell::~HeadlessShell() { disconnect(); }

void HeadlessShell::connect(EventQueue& queue) {
  std::filesystem::create_directories(events_path_.parent_path());
  // Emptied before the reader starts, so choices left from an earlier run are not carried out
  // again.
  std::ofstream(control_path_, std::ios::trunc);
  events_.open(events_path_, std::ios::trunc);
  if (!events_) throw std::runtime_error("cannot write " + events_path_.string());
  stop_ = false;
  // The thread holds a reference to the queue, so the queue must live until disconnect() has
  // returned.
  reader_ = std::thread([this, &queue] { read_control(queue); });
}

void HeadlessShell::disconnect() {
  stop_ = true;
  // The joinable check lets the destructor call this again after an explicit disconnect.
  if (reader_.joinable()) reader_.join();
}

void HeadlessShell::record(const nlohmann::ordered_json& event) {
  std::lock_guard lock(write_mutex_);
  // Invalid UTF-8 is replaced instead of making dump() throw, and the flush lets a follower of the
  // file see the line at once.
  events_ << event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n' << std::flush;
}

void HeadlessShell::show_icon(const StatusIcon& icon, const std::string& status, const std::string& tip) {
  record({{"event", "icon"},
          {"op", shown_ ? "modify" : "add"},
          {"status", status},
          {"tip", cut_chars(tip, TIP_LIMIT)},
          {"centre", hex_color(icon.pixel(StatusIcon::SIZE / 2, StatusIcon::SIZE / 2))},
          {"border", hex_color(icon.pixel(0, 0))}});
  shown_ = true;
}

void HeadlessShell::remove_icon() {
  if (!shown_) return;
  shown_ = false;
  record({{"event", "icon"}, {"op", "remove"}});
}

void HeadlessShell::report_failure(const std::string& action, const std::string& message) {
  record({{"event", "failure"}, {"action", action}, {"message", message}});
}

void HeadlessShell::dispatch(const std::string& line, EventQueue& queue) {
  if (line.empty()) return;
  if (line == "double-click") {
    record({{"event", "double-click"}});
    queue.post({Message::Kind::open_dashboard});
  } else if (line == "close") {
    queue.post({Message::Kind::close});
  } else if (const auto id = menu_id_for(line)) {
    // Recorded before it is posted, so the choice stands in the file ahead of the events its
    // handling causes.
    record({{"event", "menu"}, {"id", *id}, {"label", menu_label(*id)}});
    queue.post({Message::Kind::command, *id});
  } else {
    record({{"event", "input"}, {"text", line}});
  }
}

// Follows the control file: complete lines past the last read offset.
void HeadlessShell::read_control(EventQueue& queue) {
  std::streamoff offset = 0;
  std::string pending;
  while (!stop_) {
    std::ifstream in(control_path_, std::ios::binary);
    in.seekg(offset);
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset += static_cast<std::streamoff>(chunk.size());
    // Text still without its newline stays in pending: "Ex" read now and "it" with a newline on
    // the next pass give one "Exit".
    pending += chunk;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      dispatch(trimmed(pending.substr(0, end)), queue);
      pending.erase(0, end + 1);
    }
    std::this_thread::sleep_for(CONTROL_POLL);
  }
}

}  // namespace brevane::tray
