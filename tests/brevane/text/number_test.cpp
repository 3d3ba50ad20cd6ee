/*
 * Checks the readers that turn text and JSON values into numbers by Python's rules, and the
 * rounding of doubles. parse_int and parse_float report failure as an empty optional, whereas
 * _safe_int and _safe_float return a default. The cases for the latter two sit in templates, which
 * the tests run once for nlohmann::json and once for ordered_json.
 */
#include "brevane/text/number.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

using brevane::text::parse_float;
using brevane::text::parse_int;
using brevane::text::round_to;

TEST(ParseInt, AcceptsPythonIntegerNumerals) {
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("-1"), -1);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_EQ(parse_int("1_000"), 1000);
}

TEST(ParseInt, RejectsEverythingElse) {
  // The last text is a valid numeral in Python but exceeds the int64 range; it is refused, not
  // clamped.
  for (const char* text : {"", " ", "2.5", "1e6", "0x10", "abc", "1__0", "_1", "1_", "--1", "99999999999999999999"})
    EXPECT_FALSE(parse_int(text).has_value()) << text;
}

// The JSON readers take both JSON types; every case runs for each.

template <class J>
void SafeIntReadsIntegersFloatsAndIntegerTexts() {
  // A float loses its fraction towards zero, so -3.9 gives -3 and -0.5 gives 0.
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
  // The default 99 is not among the expected values, so a fallback cannot pass for a reading.
  for (const auto& [value, expected] : cases) EXPECT_EQ(brevane::text::_safe_int(value, 99), expected) << value.dump();
}

TEST(JsonNumbers, SafeIntReadsIntegersFloatsAndIntegerTexts) {
  SafeIntReadsIntegersFloatsAndIntegerTexts<nlohmann::json>();
  SafeIntReadsIntegersFloatsAndIntegerTexts<nlohmann::ordered_json>();
}

template <class J>
void SafeIntGivesTheDefaultForAnythingWithoutAnInt64Form() {
  // Only a JSON number may carry a fraction: 3.9 is cut to 3 above, but the text "1.5" gives the
  // default. The range has to be settled before a double is converted, because converting one
  // outside int64 is undefined in C++. At -2^63 the next lower double is 2048 away, so the case
  // below it is the nearest one that must fail.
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
  // Without a second argument the default is 0.
  EXPECT_EQ(brevane::text::_safe_int(J("x")), 0);
}

TEST(JsonNumbers, SafeIntGivesTheDefaultForAnythingWithoutAnInt64Form) {
  SafeIntGivesTheDefaultForAnythingWithoutAnInt64Form<nlohmann::json>();
  SafeIntGivesTheDefaultForAnythingWithoutAnInt64Form<nlohmann::ordered_json>();
}

TEST(ParseFloat, ReadsWhatPythonFloatReads) {
  // The last value is too small for a double and becomes 0 instead of a failure.
  const std::pair<const char*, double> cases[] = {
      {" 2.5 ", 2.5}, {"-2e-1", -0.2}, {"+1E3", 1000.0}, {".5", 0.5}, {"5.", 5.0}, {"1_0.5", 10.5}, {"1e-400", 0.0}};
  for (const auto& [text, expected] : cases) EXPECT_DOUBLE_EQ(parse_float(text).value(), expected) << text;
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_LT(*parse_float("-Infinity"), 0);
  EXPECT_TRUE(std::isinf(*parse_float(" INF ")));
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
  EXPECT_TRUE(std::isinf(*parse_float("1e400")));  // an overflow is an infinity, as in Python
  // "0x10" would pass strtod, which reads hexadecimal, and "infinite" begins with a valid "inf",
  // so the whole text has to fit the decimal grammar.
  for (const char* text : {"", " ", "x", "1e", "e5", ".", "0x10", "1__0", "_1", "1_", "1._5", "--1", "1.5.2", "infinite"})
    EXPECT_FALSE(parse_float(text).has_value()) << text;
}

template <class J>
void SafeFloatReadsNumbersBooleansAndNumberTexts() {
  EXPECT_DOUBLE_EQ(brevane::text::_safe_float(J(3)), 3.0);
  EXPECT_DOUBLE_EQ(brevane::text::_safe_float(J(-2.5)), -2.5);
  EXPECT_DOUBLE_EQ(brevane::text::_safe_float(J(true)), 1.0);
  EXPECT_DOUBLE_EQ(brevane::text::_safe_float(J(" 2.5e1 ")), 25.0);
  // None of these has a number form, so the given default of -1.0 comes back.
  for (const J& value : {J(nullptr), J("x"), J(""), J::array({1}), J::object()})
    EXPECT_DOUBLE_EQ(brevane::text::_safe_float(value, -1.0), -1.0) << value.dump();
}

TEST(JsonNumbers, SafeFloatReadsNumbersBooleansAndNumberTexts) {
  SafeFloatReadsNumbersBooleansAndNumberTexts<nlohmann::json>();
  SafeFloatReadsNumbersBooleansAndNumberTexts<nlohmann::ordered_json>();
}

TEST(RoundTo, FollowsTheExactBinaryValue) {
  // The stored double lies just below 2.675 and so rounds down. Multiplying by 100 first would
  // give exactly 267.5 and lead to 2.68.
  EXPECT_DOUBLE_EQ(round_to(2.675, 2), 2.67);  // 2.67499999...
  EXPECT_DOUBLE_EQ(round_to(1.0 / 3.0, 3), 0.333);
  EXPECT_DOUBLE_EQ(round_to(2.0 / 3.0, 3), 0.667);
  EXPECT_DOUBLE_EQ(round_to(0.25, 1), 0.2);  // a true tie goes to even
  EXPECT_DOUBLE_EQ(round_to(-1.23456, 4), -1.2346);
  // A double of this size has no fractional digits, so it must come back unchanged.
  EXPECT_DOUBLE_EQ(round_to(1e20, 1), 1e20);
  EXPECT_TRUE(std::isnan(round_to(std::nan(""), 2)));
}
