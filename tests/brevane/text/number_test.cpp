#include "brevane/text/number.h"

#include <gtest/gtest.h>

using brevane::text::parse_int;

TEST(ParseInt, AcceptsPythonIntegerNumerals) {
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("-1"), -1);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_EQ(parse_int("1_000"), 1000);
}

TEST(ParseInt, RejectsEverythingElse) {
  for (const char* text : {"", " ", "2.5", "1e6", "0x10", "abc", "1__0", "_1", "1_", "--1", "99999999999999999999"})
    EXPECT_FALSE(parse_int(text).has_value()) << text;
}
