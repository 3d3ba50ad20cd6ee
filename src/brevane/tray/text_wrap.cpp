/*
 * Fills lines greedily: words are joined with single spaces while the measured line fits, and a
 * word too wide for a line of its own is cut into measured pieces. Runs of blanks collapse, and
 * empty text still gives one empty line.
 */
#include "brevane/tray/text_wrap.h"

#include <sstream>

namespace brevane::tray {
namespace {

bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of `word` that fits, at least one character.
std::size_t fitting_prefix(const std::string& word, int width, const Measure& measure) {
  std::size_t fits = 0;
  for (std::size_t end = 1; end <= word.size(); ++end) {
    if (end < word.size() && continues_a_character(word[end])) continue;
    // The first character is accepted unmeasured, so a cut makes progress even when the width is
    // too small for it.
    if (fits > 0 && measure(word.substr(0, end)) > width) break;
    fits = end;
  }
  return fits;
}

}  // namespace

std::vector<std::string> wrap_to_width(const std::string& text, int width, const Measure& measure) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (!line.empty() && measure(line + " " + word) <= width) {
      line += " " + word;
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
    while (measure(word) > width) {
      const std::size_t cut = fitting_prefix(word, width, measure);
      // What is left is a single character wider than the width; it stays whole.
      if (cut >= word.size()) break;
      lines.push_back(word.substr(0, cut));
      word.erase(0, cut);
    }
    line = word;
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

}  // namespace brevane::tray
