/*
 * Pins the JSON writer to the text that Python's json.dumps gives, first for single numbers and
 * strings and then for whole values in three layouts. The rest covers the limits: texts nested too
 * deep are refused before they become a value, large values are copied only in part, and a UTF-8
 * prefix ends between characters.
 */
#include "brevane/text/json_text.h"

#include <gtest/gtest.h>

#include <limits>

using brevane::text::bounded_copy;
using brevane::text::dumps;
using brevane::text::first_too_deep_bracket;
using brevane::text::MAX_JSON_DEPTH;
using brevane::text::parse_json_text;
using brevane::text::utf8_prefix;
using brevane::text::format_float;
using brevane::text::JsonStyle;
using brevane::text::append_quoted;
using brevane::text::quote;

TEST(FormatFloat, MatchesPythonRepr) {
  // Python writes an exponent from 1e16 upwards and below 1e-4, so 1e15 is spelled out and 0.0001
  // stays as it is. A whole number keeps its .0 so that it reads back as a float. Infinity is the
  // json.dumps spelling, where repr gives inf.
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
  // ordered_json keeps b before a as inserted; nlohmann::json would sort the keys.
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
  // The byte 0xff can never occur in UTF-8 and comes out as EF BF BD, the replacement character
  // U+FFFD.
  nlohmann::json j = std::string("a\"b\\c\n\x01") + "\xff";
  EXPECT_EQ(dumps(j), "\"a\\\"b\\\\c\\n\\u0001\xEF\xBF\xBD\"");
}

TEST(Quote, EscapesOnlyWhatJsonRequires) {
  // The explicit length of 4 keeps the leading NUL in the text. The slash and 0x7f stay bare
  // because JSON does not require escapes for them.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"Заполни ✓", R"("Заполни ✓")"},
      {"\"", R"("\"")"},
      {"ends with \\", R"("ends with \\")"},
      {"bad \xff byte\n", "\"bad \xEF\xBF\xBD byte\\n\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(quote(text), expected) << text;
    // append_quoted must keep what the string already holds and add exactly what quote returns.
    std::string out = "key: ";
    append_quoted(out, text);
    EXPECT_EQ(out, "key: " + expected) << text;
  }
}

TEST(JsonDepth, FindsTheFirstBracketTooDeepOutsideStrings) {
  // The limit is 2, so the answer is the byte offset of the bracket that opens level 3. In the
  // third text the brackets stand at 0, 6 and 12, which gives 12.
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"[[1]]", std::nullopt},
      {"[[[1]]]", 2},
      {R"({"a": {"b": [2]}})", 12},
      {R"(["[[[[", "\"[[[["])", std::nullopt},  // brackets inside strings, escaped quote
      {"[1], [2], [[3]]", std::nullopt},            // depth counts nesting, not totals
      {"]]]][[[", 6},                               // stray closers do not lend depth
  };
  for (const auto& [text, at] : cases) EXPECT_EQ(first_too_deep_bracket(text, 2), at) << text;
}

TEST(JsonDepth, ParsingRefusesTextsNestedTooDeep) {
  auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // MAX_JSON_DEPTH itself is still accepted; the first refused depth is one more.
  EXPECT_TRUE(parse_json_text(nested(MAX_JSON_DEPTH, "[", "]")));
  EXPECT_FALSE(parse_json_text(nested(MAX_JSON_DEPTH + 1, "[", "]")));
  // deep enough to exhaust a stack in any recursive walk
  EXPECT_FALSE(parse_json_text(nested(100000, "{\"a\":", "}")));
}

TEST(BoundedCopy, KeepsSmallValuesAndCutsLargeOnes) {
  const nlohmann::ordered_json small = {{"a", {1, "x", nullptr}}, {"b", true}};
  EXPECT_EQ(bounded_copy(small, 100), small);
  // The three letters left and their two quotes make up the 5 characters.
  EXPECT_EQ(bounded_copy("abcdef", 5), "abc");
  EXPECT_EQ(bounded_copy({1, 2, 3, {4}}, 4), nlohmann::ordered_json({1, 2}));
  const nlohmann::ordered_json big = {{"k", std::string(100000, 'z')}, {"list", std::vector<int>(50000, 7)}};
  // The limit is not the exact length of the output: the copy above with a limit of 4 is written
  // as "[1, 2]", which has 6 characters. Hence the margin of 600 for 512.
  EXPECT_LE(dumps(bounded_copy(big, 512)).size(), 600u);
  EXPECT_EQ(bounded_copy(big, 512)["k"].get<std::string>().substr(0, 3), "zzz");
  nlohmann::ordered_json deep = 1;
  // Without the move, each of the 100000 rounds would copy the whole nest built so far.
  for (int i = 0; i < 100000; ++i) deep = nlohmann::ordered_json::array({std::move(deep)});
  EXPECT_LE(dumps(bounded_copy(deep, 64)).size(), 64u);
}

TEST(Utf8Prefix, NeverCutsACharacter) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  // Only the first byte of é would fit into the limit of 2, so the prefix ends before it.
  EXPECT_EQ(utf8_prefix("a\u00e9b", 2), "a");   // é is two bytes
  EXPECT_EQ(utf8_prefix("a\u00e9b", 3), "a\u00e9");
  EXPECT_EQ(utf8_prefix("\u4e2d", 2), "");
}
