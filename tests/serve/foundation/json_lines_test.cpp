/*
 * Pins the rules for reading knowledge base files as JSON lines: what ends a line, which lines are
 * skipped and which are refused, and how line numbers are kept. Two helpers turn the callback
 * interface into plain values, one collecting the rows and one returning the text of the
 * rejection, so that each rule is a single comparison. The last tests cover the file readers
 * beneath and the truth test for JSON values.
 */
#include "serve/foundation/json_lines.h"

#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <system_error>
#include <utility>
#include <vector>

using namespace serve::kb;
using testing_support::TempDir;

namespace {

using Rows = std::vector<std::pair<std::string, std::size_t>>;  // compact JSON, line number

Rows rows_of(std::string_view text, const JsonLinesOptions& options = {}) {
  Rows rows;
  for_each_json_line(text, "kb/rows.jsonl", options,
                     [&](Json&& row, std::size_t number) { rows.emplace_back(row.dump(), number); });
  return rows;
}

// Returns "accepted" when nothing is thrown, so a missing rejection fails the comparison with a
// readable text.
std::string rejection(std::string_view text, const JsonLinesOptions& options) {
  try {
    rows_of(text, options);
  } catch (const KnowledgeBaseFormatError& error) {
    return error.what();
  }
  return "accepted";
}

}  // namespace

TEST(JsonLines, LinesSplitAtLineFeedOnlyAndBlankLinesAreSkipped) {
  EXPECT_EQ(rows_of("{\"a\":1}\r\n\n  \t\r\n[2]\n\xC2\xA0\n\"x\u2028y\"\n3"),
            (Rows{{"{\"a\":1}", 1}, {"[2]", 4}, {"\"x\u2028y\"", 6}, {"3", 7}}));
  EXPECT_EQ(rows_of("1\r2\n"), Rows{});  // a lone CR does not end a line: "1\r2" is not JSON
  EXPECT_TRUE(rows_of("").empty());
}

TEST(JsonLines, PoliciesForLinesThatAreNotJsonOrNotObjects) {
  const std::string text = "{\"a\":1}\n[1]\nnot json\n\xEF\xBB\xBF{\"b\":2}\n";
  EXPECT_EQ(rows_of(text), (Rows{{"{\"a\":1}", 1}, {"[1]", 2}}));  // a byte-order mark makes a line undecodable
  EXPECT_EQ(rows_of(text, {.not_object = NonObjectRow::skip}), (Rows{{"{\"a\":1}", 1}}));
  EXPECT_EQ(rejection(text, {.not_object = NonObjectRow::reject}), "kb/rows.jsonl:2: not a JSON object");
  EXPECT_EQ(rejection("{}\n\xEF\xBB\xBF{}\n", {.not_json = BadLine::reject}), "kb/rows.jsonl:2: not valid JSON");
  EXPECT_EQ(rejection("{}\n{\n", {.not_json = BadLine::reject}), "kb/rows.jsonl:2: not valid JSON");
}

TEST(JsonLines, ARowNestedTooDeepIsABadLine) {
  // Brackets nested 100000 deep are valid JSON, but the line has to be treated as a bad one
  // without exhausting the stack, and the row after it must still be read.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(rows_of("{\"a\":1}\n" + deep + "\n{\"b\":2}\n"), (Rows{{"{\"a\":1}", 1}, {"{\"b\":2}", 3}}));
  EXPECT_EQ(rejection("{}\n" + deep + "\n", {.not_json = BadLine::reject}), "kb/rows.jsonl:2: not valid JSON");
}

TEST(JsonLines, ALineNestedTooDeeplyIsABadLine) {
  // The enclosing object adds one level to the arrays, so this line is nested KB_MAX_JSON_DEPTH +
  // 1 deep.
  const std::string deep = "{\"a\":" + std::string(KB_MAX_JSON_DEPTH, '[') + std::string(KB_MAX_JSON_DEPTH, ']') + "}";
  const std::string text = "{\"a\":1}\n" + deep + "\n{\"b\":[[2]]}\n";
  EXPECT_EQ(rows_of(text), (Rows{{"{\"a\":1}", 1}, {"{\"b\":[[2]]}", 3}}));
  EXPECT_EQ(rejection(text, {.not_json = BadLine::reject}), "kb/rows.jsonl:2: not valid JSON");
}

TEST(JsonLines, PassedOverLinesAreNeitherParsedNorRejected) {
  const JsonLinesOptions options{.not_json = BadLine::reject,
                                 .pass_over = [](std::string_view line) { return line.starts_with('#'); }};
  EXPECT_EQ(rows_of("# {\n{}\n", options), (Rows{{"{}", 2}}));
}

TEST(KbFiles, ReadingReportsSystemAndEncodingErrorsApart) {
  TempDir dir;
  const auto good = dir.write("good.jsonl", "{\"name\":\"ёж\"}\n");
  const auto bad = dir.write("bad.jsonl", "{\"name\":\"\xFF\"}\n");
  EXPECT_EQ(read_utf8_file(good), "{\"name\":\"ёж\"}\n");
  EXPECT_THROW(read_utf8_file(bad), KnowledgeBaseFormatError);
  // The plain reader hands back the bytes without checking the encoding, so only the UTF-8 reader
  // refuses this file.
  EXPECT_EQ(read_text_file(bad), "{\"name\":\"\xFF\"}\n");
  EXPECT_THROW(read_text_file(dir.path() / "missing"), std::system_error);
  EXPECT_THROW(read_utf8_file(dir.path()), std::system_error);
  // This variant reports a missing file and a folder alike as no value, for callers that can do
  // without the file.
  EXPECT_EQ(read_text_file_if_readable(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(read_text_file_if_readable(dir.path()), std::nullopt);
  EXPECT_EQ(read_text_file_if_readable(good), read_text_file(good));
}

TEST(KbValues, TruthFollowsPython) {
  for (const Json& value : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(truthy(value)) << value.dump();
  // Containers count by their size, not their content: an array holding 0 and an object holding
  // null are both true, and so is a string of one blank.
  for (const Json& value : {Json(true), Json(-1), Json(0.5), Json(" "), Json::array({0}), Json{{"a", nullptr}}})
    EXPECT_TRUE(truthy(value)) << value.dump();
}
