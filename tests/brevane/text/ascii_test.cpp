/*
 * Checks the ASCII-only case and strip helpers on text that also holds multi-byte UTF-8, whose
 * bytes have to come through unchanged whatever happens to the letters and spaces around them.
 */
#include "brevane/text/ascii.h"

#include <gtest/gtest.h>

using brevane::text::ascii_iequal;
using brevane::text::ascii_lower;
using brevane::text::ascii_rstrip;
using brevane::text::ascii_strip;
using brevane::text::ascii_upper;

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("Content-Type: X-Az[@]"), "content-type: x-az[@]");
  // The literal is split before B because a hex escape takes in every hex digit that follows it.
  EXPECT_EQ(ascii_lower("\xD0\x90\xC4\xB0" "B"), "\xD0\x90\xC4\xB0" "b");  // Cyrillic A and dotted I kept
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_EQ(ascii_upper("app_dir-z`{\xD0\xB0"), "APP_DIR-Z`{\xD0\xB0");  // Cyrillic a kept
}

TEST(AsciiCase, EqualityIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(ascii_iequal("BIN", "bin"));
  EXPECT_TRUE(ascii_iequal("", ""));
  EXPECT_FALSE(ascii_iequal("bin", "bins"));
  EXPECT_FALSE(ascii_iequal("[", "{"));  // 0x20 apart like a letter pair, but no letters
  EXPECT_FALSE(ascii_iequal("\xD0\x90", "\xD0\xB0"));  // Cyrillic A and a
}

TEST(AsciiStrip, OnlyTheSixAsciiSpacesGo) {
  struct Case {
    const char* text;
    const char* both;
    const char* end;
  };
  // The last case holds 0x1f, which Python's str.strip would remove but which is not one of the
  // six.
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" \tname: value \r\n", "name: value", " \tname: value"},
      {"a b", "a b", "a b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space kept
      {"\x1fx\x1f", "\x1fx\x1f", "\x1fx\x1f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_strip(c.text), c.both) << c.text;
    EXPECT_EQ(ascii_rstrip(c.text), c.end) << c.text;
  }
  EXPECT_EQ(ascii_rstrip("http://h:1//", "/"), "http://h:1");
  EXPECT_EQ(ascii_rstrip("///", "/"), "");
  // The given set replaces the default one, so the space stops the strip before it reaches the
  // slash.
  EXPECT_EQ(ascii_rstrip("a/ ", "/"), "a/ ");
}
