// The visible text of a GOST document page, as cleaned lines: the HTML is
// tokenized (gumbo), script, style and noscript content is dropped, block
// elements break lines, and lines of script, style or link noise are removed.
//
//   clean_lines("<p>Область применения</p><script>var x;</script>")
//     -> {"Область применения"}
//
// Plain functions and a one-page extractor object; no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scripts::build_gost_text_index {

// Lower-cased line beginnings that mark noise lines, in test order.
const std::vector<std::string>& DROP_PREFIXES();

// Collects the text of one page from tokenizer events. Each text piece is
// followed by one blank; p, div, br, li, tr, h1-h4 start a new line at their
// start tag and (except br) at their end tag.
class TextHTMLParser {
 public:
  void handle_starttag(std::string_view tag);
  void handle_endtag(std::string_view tag);
  // One text piece, character references already decoded.
  void handle_data(std::string_view data);
  // Tokenizes a whole page and feeds its events to the handlers above.
  void feed(std::string_view html);
  std::string text() const;

 private:
  std::vector<std::string> parts_;
  int skip_depth_ = 0;
};

// The page's text split into trimmed, white-space-collapsed lines of at
// least 3 characters, noise lines dropped, in page order.
std::vector<std::string> clean_lines(std::string_view raw);

}  // namespace scripts::build_gost_text_index
