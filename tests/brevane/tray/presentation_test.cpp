/*
 * Checks how component statuses are turned into what the tray shows: a label and text colour, a
 * bordered icon, a count of services that are up and a tooltip. The count feeds the tooltip's
 * opening, and components that are not ok are then listed after it until the character limit cuts
 * the text.
 */
#include "brevane/tray/presentation.h"

#include <gtest/gtest.h>

namespace brevane::tray {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

struct StatusCase {
  std::string status;
  std::string label;
  std::string color;
  Pixel fill;
  Pixel border;
};

TEST(Presentation, EveryStatusHasItsLabelColourAndBorderedIcon) {
  // Each border channel is the fill channel less 90, stopping at 0: 176 gives 86, while 80 gives
  // 0. A status outside the three known ones keeps its own text as label, in grey, and takes the
  // icon of "down".
  const std::vector<StatusCase> cases = {
      {"ok", "UP", "#0b6b3a", {0, 176, 80, 255}, {0, 86, 0, 255}},
      {"warn", "WARN", "#b8860b", {255, 196, 0, 255}, {165, 106, 0, 255}},
      {"down", "DOWN", "#b22222", {220, 38, 38, 255}, {130, 0, 0, 255}},
      {"starting", "starting", "#555555", {220, 38, 38, 255}, {130, 0, 0, 255}},
      {"", "", "#555555", {220, 38, 38, 255}, {130, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_label(c.status), c.label);
    EXPECT_EQ(status_color(c.status), c.color);
    const StatusIcon icon = make_status_icon(c.status);
    int border = 0;
    int fill = 0;
    for (int y = 0; y < StatusIcon::SIZE; ++y) {
      for (int x = 0; x < StatusIcon::SIZE; ++x) {
        const Pixel px = icon.pixel(x, y);
        const bool edge = x == 0 || y == 0 || x == 15 || y == 15;
        EXPECT_EQ(px, edge ? c.border : c.fill) << x << "," << y;
        (edge ? border : fill) += px == (edge ? c.border : c.fill);
      }
    }
    // On a 16 by 16 icon the edge has 4 * 16 - 4 = 60 pixels, the corners counted once, and the
    // inside 14 * 14 = 196.
    EXPECT_EQ(border, 60);
    EXPECT_EQ(fill, 196);
    EXPECT_EQ(icon.pixel(8, 8), c.fill);
    EXPECT_EQ(icon.pixel(0, 0), c.border);
  }
}

std::vector<ComponentStatus> with(const std::vector<std::pair<std::string, std::string>>& name_status) {
  std::vector<ComponentStatus> out;
  for (const auto& [name, status] : name_status) out.push_back({name, name, status, ""});
  return out;
}

TEST(Presentation, UpCountAndTooltip) {
  EXPECT_EQ(up_count({}), 0);
  // The match is case-sensitive, so "OK" does not count as up.
  EXPECT_EQ(up_count(with({{"a", "ok"}, {"b", "warn"}, {"c", "ok"}, {"d", "down"}, {"e", "OK"}})), 2);

  EXPECT_EQ(tray_tooltip(with({{"Tray supervisor", "ok"}, {"Context service", "ok"}, {"Local runner", "ok"},
                               {"Embed / llama.cpp", "ok"}, {"Retrieval (hybrid)", "ok"}})),
            "BREVANE: 5/5 up");
  EXPECT_EQ(tray_tooltip(with({{"Tray supervisor", "warn"}, {"Context service", "ok"}, {"Local runner", "down"}})),
            "BREVANE: 1/3 up | Tray supervisor: warn | Local runner: down");
  EXPECT_EQ(tray_tooltip({}), "BREVANE: 0/0 up");

  // Cut at 127 characters, counted as characters, even inside a name.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "é";
  // Uncut, this would be 183 characters: 96 up to the last name, 7 for "Zürich " and 80 for the
  // z's. The limit of 127 leaves 24 z's and drops the status.
  const std::string tip = tray_tooltip(with({{std::string(20, 'a'), "down"}, {"ok one", "ok"}, {accents, "warn"},
                                             {"Zürich " + std::string(80, 'z'), "warn"}}));
  std::size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them counts characters, not
  // bytes.
  for (unsigned char c : tip) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, TIP_LIMIT);
  EXPECT_EQ(tip.rfind("BREVANE: 1/4 up | " + std::string(20, 'a') + ": down | " + accents + ": warn | Zürich zz", 0), 0u);
  EXPECT_EQ(cut_chars("Zürich", 2), "Zü");
  EXPECT_EQ(cut_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace brevane::tray
