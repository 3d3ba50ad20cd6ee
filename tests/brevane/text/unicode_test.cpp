/*
 * Checks helpers that take UTF-8 but count, cut and classify by code point.
 */
#include "brevane/text/unicode.h"

#include <gtest/gtest.h>

using namespace brevane::text;

TEST(Lower, FullCaseMappingAsPython) {
  EXPECT_EQ(lower("ЗАДАЧА Sketch"), "задача sketch");
  EXPECT_EQ(lower("İ"), "i\xCC\x87");        // special casing: two code points
  EXPECT_EQ(lower("ΟΔΟΣ"), "οδος" );           // final sigma
  EXPECT_EQ(lower("IApplication"), "iapplication");
}

TEST(CodePoints, LengthAndSliceCountCharactersNotBytes) {
  EXPECT_EQ(code_point_length("чертёж"), 6u);
  // The last argument is a length, not an end index: three characters from index 1. A length past
  // the end is cut short.
  EXPECT_EQ(slice("чертёж", 1, 3), "ерт");
  EXPECT_EQ(slice("abc", 2, 10), "c");
  EXPECT_EQ(slice("abc", 5), "");
  EXPECT_EQ(from_code_points(to_code_points("я😀")), "я😀");
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_FALSE(is_valid_utf8("a\xC3"));
  // C3 opens a two-byte sequence that b cannot complete, so only C3 is replaced and b stays.
  EXPECT_EQ(sanitize_utf8("a\xC3" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(is_valid_utf8("ёж"));
}

TEST(Classes, LettersDigitsSpaces) {
  EXPECT_TRUE(is_alpha(U'ж'));
  EXPECT_FALSE(is_alpha(U'7'));
  EXPECT_TRUE(is_digit(U'٣'));
  EXPECT_TRUE(is_space(U'\u00a0'));
  EXPECT_EQ(strip("\u00a0 x y\t\n"), "x y");
}
