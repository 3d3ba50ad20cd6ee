/*
 * Checks that JSON values are written as Python literals, with True, None and single-quoted texts.
 */
#include "brevane/text/py_literal.h"

#include <gtest/gtest.h>

namespace brevane::text {
namespace {

using nlohmann::ordered_json;

TEST(PyLiteralTest, WritesValuesAsTheScriptLanguageShowsThem) {
  const nlohmann::ordered_json value = {{"a", 1}, {"b", true}, {"c", nullptr}, {"d", {1.5, "x"}}, {"e", "Деталь"}};
  EXPECT_EQ(py_literal(value), "{'a': 1, 'b': True, 'c': None, 'd': [1.5, 'x'], 'e': 'Деталь'}");
  EXPECT_EQ(py_literal(nlohmann::ordered_json::object()), "{}");
  EXPECT_EQ(py_literal(1.0), "1.0");
}

TEST(PyLiteralTest, QuotesAndEscapesTexts) {
  EXPECT_EQ(py_text_literal("it's"), "\"it's\"");
  // A text with only single quotes is put in double quotes, as above; with both kinds, single
  // quotes enclose it and the inner one is escaped.
  EXPECT_EQ(py_text_literal("say \"it's\""), "'say \"it\\'s\"'");
  EXPECT_EQ(py_text_literal("C:\\a\nb\x01"), "'C:\\\\a\\nb\\x01'");
}

}  // namespace
}  // namespace brevane::text
