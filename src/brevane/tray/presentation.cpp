/*
 * Maps status strings to what is shown through one lookup that the label, text colour and icon
 * fill share, so a new status is added in that one function. The icon takes its fill from the
 * lookup and derives its border from the fill; the tooltip works from the raw status strings
 * instead.
 */
#include "brevane/tray/presentation.h"

#include <algorithm>

namespace brevane::tray {
namespace {

namespace orch = brevane::orchestration;

struct Presentation {
  const char* label;
  const char* color;
  Rgb fill;
};

const Presentation* presentation_of(const std::string& status) {
  // Static, because callers get a pointer to one of these and use it after the return.
  static const Presentation ok{"UP", "#0b6b3a", {0, 176, 80}};
  static const Presentation warn{"WARN", "#b8860b", {255, 196, 0}};
  static const Presentation down{"DOWN", "#b22222", {220, 38, 38}};
  if (status == orch::OK) return &ok;
  if (status == orch::WARN) return &warn;
  if (status == orch::DOWN) return &down;
  return nullptr;
}

// The subtraction is done in int, so 38 gives -52 and is raised to 0 instead of wrapping; 196
// gives 106.
std::uint8_t darker(std::uint8_t channel) { return static_cast<std::uint8_t>(std::max(0, channel - 90)); }

}  // namespace

Rgb icon_fill(const std::string& status) {
  const Presentation* p = presentation_of(status);
  // The down entry exists, so this second lookup cannot return null.
  return p ? p->fill : presentation_of(orch::DOWN)->fill;
}

Rgb icon_border(const Rgb& fill) { return {darker(fill.r), darker(fill.g), darker(fill.b)}; }

std::string status_label(const std::string& status) {
  const Presentation* p = presentation_of(status);
  return p ? p->label : status;
}

std::string status_color(const std::string& status) {
  const Presentation* p = presentation_of(status);
  return p ? p->color : "#555555";
}

int up_count(const std::vector<ComponentStatus>& statuses) {
  return static_cast<int>(std::count_if(statuses.begin(), statuses.end(),
                                        [](const ComponentStatus& s) { return s.status == orch::OK; }));
}

std::string cut_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10 and are not counted, so a cut does not split a
    // character.
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // With limit 2, "héy" reaches y at byte 3 with two characters counted and returns the first
    // three bytes, "hé".
    if (starts_char && chars++ == limit) return text.substr(0, i);
  }
  return text;
}

std::string tray_tooltip(const std::vector<ComponentStatus>& statuses) {
  std::string tip = "BREVANE: " + std::to_string(up_count(statuses)) + "/" + std::to_string(statuses.size()) + " up";
  for (const auto& s : statuses) {
    if (s.status != orch::OK) tip += " | " + s.name + ": " + s.status;
  }
  return cut_chars(tip, TIP_LIMIT);
}

std::array<std::uint8_t, 4> StatusIcon::pixel(int x, int y) const {
  // Needs x and y from 0 to 15; (8, 8) gives (8 * 16 + 8) * 4 = 544, the red byte of that pixel.
  const auto at = static_cast<std::size_t>((y * SIZE + x) * 4);
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

StatusIcon make_color_icon(const Rgb& fill) {
  const Rgb border = icon_border(fill);
  StatusIcon icon;
  for (int y = 0; y < StatusIcon::SIZE; ++y) {
    for (int x = 0; x < StatusIcon::SIZE; ++x) {
      const bool edge = x == 0 || y == 0 || x == StatusIcon::SIZE - 1 || y == StatusIcon::SIZE - 1;
      const Rgb& c = edge ? border : fill;
      const auto at = static_cast<std::size_t>((y * StatusIcon::SIZE + x) * 4);
      icon.rgba[at] = c.r;
      icon.rgba[at + 1] = c.g;
      icon.rgba[at + 2] = c.b;
      icon.rgba[at + 3] = 255;
    }
  }
  return icon;
}

StatusIcon make_status_icon(const std::string& status) { return make_color_icon(icon_fill(status)); }

}  // namespace brevane::tray
