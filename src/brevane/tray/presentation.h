// What a person sees of a component status: the label and text colour of
// the status window, the up count, the tray tooltip, and the 16x16 status
// icon drawn by our own code.
//
//   StatusIcon icon = make_status_icon("warn");    // amber square, darker border
//   icon.pixel(8, 8);                              // {255, 196, 0, 255}
//   tray_tooltip(statuses);                        // "BREVANE: 4/5 up | Local runner: down"
//
// Pure functions; no state.
#pragma once

#include "brevane/orchestration/probe.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brevane::tray {

using brevane::orchestration::ComponentStatus;

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// Fill colour of the icon per status; any other status takes the down fill.
Rgb icon_fill(const std::string& status);
// Each channel of the fill less 90, not below 0.
Rgb icon_border(const Rgb& fill);

// "UP", "WARN", "DOWN"; any other status unchanged.
std::string status_label(const std::string& status);
// "#0b6b3a", "#b8860b", "#b22222"; "#555555" for any other status.
std::string status_color(const std::string& status);
// The records whose status is exactly "ok".
int up_count(const std::vector<ComponentStatus>& statuses);

inline constexpr const char* STARTING_TIP = "BREVANE: starting...";
inline constexpr std::size_t TIP_LIMIT = 127;  // characters, not bytes
// "BREVANE: <up>/<n> up", then " | name: status" for every record not ok,
// cut to TIP_LIMIT characters.
std::string tray_tooltip(const std::vector<ComponentStatus>& statuses);
// The first `limit` characters (UTF-8 code points) of `text`.
std::string cut_chars(const std::string& text, std::size_t limit);

// A square RGBA picture, rows top to bottom, every pixel opaque.
struct StatusIcon {
  static constexpr int SIZE = 16;
  std::array<std::uint8_t, SIZE * SIZE * 4> rgba{};
  std::array<std::uint8_t, 4> pixel(int x, int y) const;
};

// The fill colour inside a one-pixel border of the border colour.
StatusIcon make_color_icon(const Rgb& fill);
StatusIcon make_status_icon(const std::string& status);

}  // namespace brevane::tray
