#include "brevane/text/ascii.h"

#include <gtest/gtest.h>

using brevane::text::ascii_iequal;
using brevane::text::ascii_lower;

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("Content-Type: X-Az[@]"), "content-type: x-az[@]");
  EXPECT_EQ(ascii_lower("\xD0\x90\xC4\xB0" "B"), "\xD0\x90\xC4\xB0" "b");  // Cyrillic A and dotted I kept
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(AsciiCase, EqualityIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(ascii_iequal("BIN", "bin"));
  EXPECT_TRUE(ascii_iequal("", ""));
  EXPECT_FALSE(ascii_iequal("bin", "bins"));
  EXPECT_FALSE(ascii_iequal("[", "{"));  // 0x20 apart like a letter pair, but no letters
  EXPECT_FALSE(ascii_iequal("\xD0\x90", "\xD0\xB0"));  // Cyrillic A and a
}
