/*
 * Checks that join puts separators only between neighbours, so that no parts give an empty text
 * and a single part comes back bare.
 */
#include "brevane/text/join.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using brevane::text::join;

TEST(Join, PutsTheSeparatorBetweenEveryTwoParts) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(join(Parts{}, ", "), "");
  EXPECT_EQ(join(Parts{"a"}, ", "), "a");
  EXPECT_EQ(join(Parts{"a", "b", "c"}, ", "), "a, b, c");
  // Empty parts keep their separators, as in Python.
  EXPECT_EQ(join(Parts{"", "a", ""}, "; "), "; a; ");
  EXPECT_EQ(join(Parts{"x", "y"}, ""), "xy");
  // Parts follow the container's own order, which is sorted for a set.
  EXPECT_EQ(join(std::set<std::string>{"b", "a"}, " "), "a b");
}
