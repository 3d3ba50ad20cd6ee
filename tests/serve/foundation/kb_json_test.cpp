/*
 * Feeds sample lines to KbJsonParser and to the general JSON reader and expects both to accept,
 * reject and type them alike, then probes the nesting limit and a very long line. Each test sends
 * its lines through one parser, so state left by a rejected or shorter line would spoil a later
 * result.
 */
#include "serve/foundation/kb_json.h"

#include "brevane/text/json_text.h"

#include <gtest/gtest.h>

#include <string>

using serve::kb::KB_MAX_JSON_DEPTH;
using serve::kb::KbJsonParser;

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The value's text and the kind of every number in it, so "5" stored as
// unsigned and as signed differ.
std::string kinds(const nlohmann::ordered_json& value) {
  // Nested values are visited recursively, so [1,2.5] yields the array's tag followed by one tag
  // per number. Object keys are left out here; the dumps comparison covers them.
  std::string out = std::to_string(static_cast<int>(value.type()));
  if (value.is_structured()) {
    for (const auto& item : value) out += "," + kinds(item);
  }
  return out;
}

}  // namespace

TEST(KbJsonParser, AgreesWithTheJsonLibraryOnEveryKindOfLine) {
  KbJsonParser parser;
  for (const std::string line : {
           R"({"kind":"member","owner":"IApplication","name":"Документ","parameters":[],"n":3,"neg":-4})",
           R"({"a":1,"b":{"c":[1,2.5,-0.0,1e-05,true,false,null]},"a":"again"})",
           "18446744073709551615", "18446744073709551616", "-9223372036854775809", "1e400", "-0", "0", "1.0",
           R"("\ud83d\ude00 \u00e9 \n")", R"("\ud800")", R"("\x")", " [1, 2] ", "{\"a\":1}\t",
           "{", "[1,]", "", "nul", "{} {}", "\xEF\xBB\xBF{}", "\"a\x01\"", "[\"\xC3\"]",
       }) {
    const auto fast = parser.parse(line);
    const auto reference = brevane::text::parse_json_text(line);
    ASSERT_EQ(fast.has_value(), reference.has_value()) << line;
    // The assertion above has shown that both sides agree, so a line refused by one was refused by
    // both and there is nothing to compare.
    if (!fast) continue;
    EXPECT_EQ(brevane::text::dumps(*fast), brevane::text::dumps(*reference)) << line;
    EXPECT_EQ(kinds(*fast), kinds(*reference)) << line;
  }
}

TEST(KbJsonParser, ALineNestedTooDeeplyIsNotJson) {
  KbJsonParser parser;
  EXPECT_TRUE(parser.parse(nested(KB_MAX_JSON_DEPTH)));
  EXPECT_FALSE(parser.parse(nested(KB_MAX_JSON_DEPTH + 1)));
  EXPECT_FALSE(parser.parse("{\"a\":" + nested(100000) + "}"));
  // A long line after short ones: the parser grows.
  const std::string long_line = "[\"" + std::string(1 << 20, 'x') + "\"]";
  // The string holds 1 << 20 = 1,048,576 characters, and the line is four longer for its brackets
  // and quotes.
  EXPECT_EQ(parser.parse(long_line)->at(0).get_ref<const std::string&>().size(), 1u << 20);
}
