/*
 * Pins how JSON values become table cells, as text through column_text and as integers through
 * whole_number, each driven by a list of JSON literals.
 */
#include "scripts/build_parquet/kb_tables.h"

#include <gtest/gtest.h>

using namespace scripts::build_parquet;
using Json = nlohmann::ordered_json;

TEST(KbTables, ColumnTextOfEveryJsonType) {
  // Keys come out sorted at each depth, although ordered_json keeps the order of the input: b
  // stands before a there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", ""},
      {R"("  as is ")", "  as is "},
      {"-42", "-42"},
      {"true", "True"},
      {"false", "False"},
      {"1.0", "1.0"},
      {"1e16", "1e+16"},
      {"0.00001", "1e-05"},
      {R"({"b": [1, {"d": 0, "c": "я"}], "a": "\u0001"})", R"({"a": "\u0001", "b": [1, {"c": "я", "d": 0}]})"},
      {R"([{"y": 1, "x": 2}])", R"([{"x": 2, "y": 1}])"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(column_text(Json::parse(json)), text) << json;
}

TEST(KbTables, WholeNumbersOfRequiredParamCount) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"null", 0}, {"false", 0}, {"0", 0}, {R"("")", 0}, {"[]", 0}, {"{}", 0},
      {"3", 3}, {"true", 1}, {"2.9", 2}, {"-2.9", -2}, {R"(" 2 ")", 2}, {R"("-7")", -7},
  };
  for (const auto& [json, number] : cases) EXPECT_EQ(whole_number(Json::parse(json)), number) << json;
  // Text must hold a whole integer, so "2.5" throws although the number 2.9 is cut to 2; 1e300
  // exceeds int64.
  for (const char* bad : {R"("two")", R"("2.5")", "[1]", R"({"a": 1})", "1e300"}) {
    EXPECT_THROW(whole_number(Json::parse(bad)), std::invalid_argument) << bad;
  }
}
