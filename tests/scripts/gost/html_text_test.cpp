/*
 * Checks how HTML is turned into text lines, at two levels. One test feeds TextHTMLParser its tag
 * and data events by hand and reads the raw text back. The others give clean_lines whole strings
 * of markup and compare the complete list of lines, so an extra, missing or reordered line fails
 * as well as a wrong one.
 */
#include "scripts/gost/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scripts::build_gost_text_index {
namespace {

using Lines = std::vector<std::string>;

TEST(TextHTMLParser, SkippedElementsCountByDepthAndStrayEndTagsChangeNothing) {
  TextHTMLParser parser;
  parser.handle_endtag("script");  // never opened
  parser.handle_data("до");
  parser.handle_starttag("noscript");
  // The nested style raises the depth to two and its end tag lowers it to one, so the data that
  // follows is still inside noscript and stays hidden.
  parser.handle_starttag("style");
  parser.handle_endtag("style");
  parser.handle_data("скрыто");
  parser.handle_starttag("p");  // breaks the line even inside skipped content
  parser.handle_endtag("noscript");
  parser.handle_data("после");
  parser.handle_data("  \n ");
  // Each kept piece gets one space after it, the p start tag adds the line break, and the piece of
  // pure whitespace adds nothing.
  EXPECT_EQ(parser.text(), "до \nпосле ");
}

TEST(CleanLines, BlockElementsBreakLinesAndTextPiecesAreSeparated) {
  const std::string page =
      "<html><head><title>Заголовок страницы</title><style>p{color:red}</style></head><body>"
      "<h2>1 Общие положения</h2><p>Слово <b>жир</b>ное и <a href='x'>ссылка</a>.</p>"
      "<table><tr><td>А4</td><td>210 × 297</td></tr><tr><td>А3</td><td>297 × 420</td></tr></table>"
      "<p>до<!-- комментарий -->после</p><div>два&nbsp;слова &amp; знак &#x41;&#66;</div>"
      "<script>document.write('<p>нет</p>')</script><noscript><p>тоже нет</p></noscript>"
      "<p>первая строка\nвторая строка</p><br/>хвост без тега";
  // Inline tags split words, as in "жир ное", because pieces are joined by a space. Cells of one
  // table row share a line, and &#x41;&#66; decodes to AB.
  EXPECT_EQ(clean_lines(page), (Lines{"Заголовок страницы", "1 Общие положения", "Слово жир ное и ссылка .",
                                      "А4 210 × 297", "А3 297 × 420", "до после", "два слова & знак AB",
                                      "первая строка", "вторая строка", "хвост без тега"}));
}

TEST(CleanLines, AnEndTagWithoutItsStartTagActsAsAnEndTagOnly) {
  // A stray </br> breaks nothing, since only <br> breaks the line; a stray
  // </p> breaks it once.
  EXPECT_EQ(clean_lines("<p>один</br>два слова</p>"), (Lines{"один два слова"}));
  // Here the stray end tag alone splits the text of the div into two lines.
  EXPECT_EQ(clean_lines("<div>раз два</p>три четыре</div>"), (Lines{"раз два", "три четыре"}));
  EXPECT_EQ(clean_lines("<p>три<br></br>четыре</p>"), (Lines{"три", "четыре"}));
}

TEST(CleanLines, DropsShortLinesAndScriptStyleAndLinkNoise) {
  const std::string page =
      "<p>ab</p><p>abc</p><p>Window.onload = x</p><p>var x = 1;</p><p>function f() {}</p>"
      "<p>@media print</p><p>body{margin:0}</p><p>padding: 0</p><p>Font-size: 12px</p>"
      "<p>http://example.org</p><p>HTTPS://example.org</p><p>uses jQuery here</p>"
      "<p>call document.write now</p><p>Обычная строка текста</p>"
      "<p>строка\u2028после разделителя\rи после CR\x0cи после FF</p>";
  EXPECT_EQ(clean_lines(page), (Lines{"abc", "Обычная строка текста", "строка", "после разделителя", "и после CR",
                                      "и после FF"}));
}

TEST(CleanLines, UnfinishedMarkupAtTheEndAddsNoText) {
  EXPECT_EQ(clean_lines("<p>Целая строка</p><p>начало <b"), (Lines{"Целая строка", "начало"}));
  EXPECT_EQ(clean_lines("<p>Целая строка</p><!-- не закрыт"), (Lines{"Целая строка"}));
  EXPECT_EQ(clean_lines("<p>Целая строка</p><p>конец <"), (Lines{"Целая строка", "конец"}));
  EXPECT_EQ(clean_lines("<p>Целая строка</p><p>конец </"), (Lines{"Целая строка", "конец"}));
  // A "<" followed by a space opens no tag and stays in the text.
  EXPECT_EQ(clean_lines("<p>a < b и c</p>"), (Lines{"a < b и c"}));
}

}  // namespace
}  // namespace scripts::build_gost_text_index
