#include "brevane/text/number.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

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

template <class Json>
class SafeInt : public ::testing::Test {};
using JsonKinds = ::testing::Types<nlohmann::json, nlohmann::ordered_json>;
TYPED_TEST_SUITE(SafeInt, JsonKinds);

TYPED_TEST(SafeInt, ReadsIntegersFloatsAndIntegerTexts) {
  using J = TypeParam;
  const std::pair<J, std::int64_t> cases[] = {
      {J(7), 7},       {J(-7), -7},       {J(true), 1},       {J(false), 0},    {J(3.9), 3},
      {J(-3.9), -3},   {J(-0.5), 0},      {J(" 12 "), 12},    {J("-3"), -3},    {J("1_000"), 1000},
      {J(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
      {J(std::uint64_t{9223372036854775807u}), std::numeric_limits<std::int64_t>::max()},
      // -2^63 is the lowest int64 and an exact double.
      {J(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
      // The largest double below 2^63.
      {J(9223372036854774784.0), 9223372036854774784},
      {J(9.21e18), 9210000000000000000},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(brevane::text::_safe_int(value, 99), expected) << value.dump();
}

TYPED_TEST(SafeInt, AnythingWithoutAnInt64FormGivesTheDefault) {
  using J = TypeParam;
  const J cases[] = {
      J(nullptr),
      J::array({1}),
      J::object(),
      J("1.5"),
      J(""),
      J("ten"),
      J("99999999999999999999"),
      J(std::uint64_t{9223372036854775808u}),
      J(9223372036854775808.0),  // 2^63
      J(-9223372036854777856.0),  // the next double below -2^63
      J(1e300),
      J(std::numeric_limits<double>::infinity()),
      J(-std::numeric_limits<double>::infinity()),
      J(std::numeric_limits<double>::quiet_NaN()),
  };
  for (const auto& value : cases) EXPECT_EQ(brevane::text::_safe_int(value, 99), 99) << value.dump();
  EXPECT_EQ(brevane::text::_safe_int(J("x")), 0);
}
