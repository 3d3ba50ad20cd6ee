#include "brevane/text/json_text.h"

#include <gtest/gtest.h>

#include <limits>

using brevane::text::dumps;
using brevane::text::format_float;
using brevane::text::JsonStyle;

TEST(FormatFloat, MatchesPythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},     {12.3, "12.3"},         {0.1, "0.1"},
      {1e-05, "1e-05"},   {0.0001, "0.0001"},     {1.5e-07, "1.5e-07"},
      {1e16, "1e+16"},    {1e15, "1000000000000000.0"}, {123456.789, "123456.789"},
      {-2.5, "-2.5"},     {0.0, "0.0"},           {-0.0, "-0.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_float(value), expected) << expected;
}

TEST(Dumps, UsesPythonSeparatorsAndKeepsNonAscii) {
  nlohmann::ordered_json j = {{"b", 1}, {"a", {1.5, "задача", nullptr, true}}, {"c", nlohmann::ordered_json::object()}};
  EXPECT_EQ(dumps(j), R"({"b": 1, "a": [1.5, "задача", null, true], "c": {}})");
  EXPECT_EQ(dumps(j, JsonStyle::compact()), R"({"b":1,"a":[1.5,"задача",null,true],"c":{}})");
}

TEST(Dumps, IndentsLikePython) {
  nlohmann::ordered_json j = {{"x", {{"url", "http://h"}, {"pid", 7}}}, {"e", nlohmann::ordered_json::array()}};
  EXPECT_EQ(dumps(j, JsonStyle::indented(2)),
            "{\n  \"x\": {\n    \"url\": \"http://h\",\n    \"pid\": 7\n  },\n  \"e\": []\n}");
}

TEST(Dumps, EscapesControlCharactersAndReplacesInvalidUtf8) {
  nlohmann::json j = std::string("a\"b\\c\n\x01") + "\xff";
  EXPECT_EQ(dumps(j), "\"a\\\"b\\\\c\\n\\u0001\xEF\xBF\xBD\"");
}
