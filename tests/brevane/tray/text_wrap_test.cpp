/*
 * Checks that text is split into lines no wider than a limit, with the width measured by a
 * function the caller supplies.
 */
#include "brevane/tray/text_wrap.h"

#include <gtest/gtest.h>

namespace brevane::tray {
namespace {

// One unit per character (code point).
int characters(const std::string& text) {
  int count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

TEST(TextWrap, BreaksAtBlanksAndInsideWordsWiderThanTheWidth) {
  using Lines = std::vector<std::string>;
  // Blanks at a break are dropped and runs of them shrink to one. At width 4 "abcdefghij k" is cut
  // inside the word, and the rest, "ij k", fits exactly. Width 0 still puts one character on a
  // line.
  const std::tuple<std::string, int, Lines> cases[] = {
      {"short", 10, {"short"}},
      {"", 10, {""}},
      {":8765/run zuraza=yes ZURAZA-3D Simulator (BREVANE test double)", 24,
       {":8765/run zuraza=yes", "ZURAZA-3D Simulator", "(BREVANE test double)"}},
      {"one  two   three", 9, {"one two", "three"}},
      {"abcdefghij k", 4, {"abcd", "efgh", "ij k"}},
      {"ДетальСборка", 5, {"Детал", "ьСбор", "ка"}},
      {"x", 0, {"x"}},
  };
  for (const auto& [text, width, lines] : cases) {
    EXPECT_EQ(wrap_to_width(text, width, characters), lines) << text << " at " << width;
  }
}

}  // namespace
}  // namespace brevane::tray
