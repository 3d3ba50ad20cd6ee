/*
 * Checks two ways of cutting text into lines. splitlines works on code points and knows every
 * break of Python's str.splitlines, while split_universal_lines works on bytes and knows only \n,
 * \r and \r\n. In both, \r\n is one break and a final break adds no empty line.
 */
#include "brevane/text/lines.h"

#include <gtest/gtest.h>

#include <string>

using namespace brevane::text;

TEST(SplitLines, BreaksWherePythonStrSplitlinesDoes) {
  using Lines = std::vector<std::u32string_view>;
  EXPECT_EQ(splitlines(U"a\r\nb\rc\nd"), (Lines{U"a", U"b", U"c", U"d"}));
  EXPECT_EQ(splitlines(U"a\vb\fc\x1c" "d\x1d" "e\x1e" "f\x85g\u2028h\u2029i"),
            (Lines{U"a", U"b", U"c", U"d", U"e", U"f", U"g", U"h", U"i"}));
  EXPECT_EQ(splitlines(U"a\n\nb\n"), (Lines{U"a", U"", U"b"}));  // inner empty line kept, no final one
  EXPECT_EQ(splitlines(U"\r\n"), (Lines{U""}));
  EXPECT_TRUE(splitlines(U"").empty());
  EXPECT_EQ(splitlines(U"a\u00a0b\tc"), (Lines{U"a\u00a0b\tc"}));  // other white space is no break
}

TEST(SplitUniversalLines, BreaksAtLineFeedCarriageReturnOrBoth) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_universal_lines("x\ry\r\nz\nw"), (Lines{"x", "y", "z", "w"}));
  EXPECT_EQ(split_universal_lines("a\n\r\nb\r"), (Lines{"a", "", "b"}));
  // E2 80 A8 is U+2028, a break for splitlines but not here.
  EXPECT_EQ(split_universal_lines("a\vb\fc\xE2\x80\xA8" "d"), (Lines{"a\vb\fc\xE2\x80\xA8" "d"}));
  EXPECT_TRUE(split_universal_lines("").empty());
}
