/*
 * Checks that reading JSON lines in parallel parts, or from a file one piece at a time, gives the
 * same result as a single sequential pass. The texts are made large enough to force a split, and
 * rows are compared together with their line numbers, so a wrong order or a restarted count shows
 * at once. Failures must be equally predictable: the first one in file order wins, and bytes that
 * are not UTF-8 come before any failure of a row.
 */
#include "serve/foundation/json_lines_parallel.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using namespace serve::kb;

namespace {

// Enough rows of `width` bytes to be read in parts, with a blank line and a
// non-object row in between.
std::string many_rows(int count, std::size_t width) {
  std::string text;
  const std::string pad(width, 'p');
  for (int i = 1; i <= count; ++i) {
    // Each thousandth line is blank but still counts as a line, so "i" equals the line number in
    // all the object rows.
    text += (i % 1000 == 0) ? "\n" : "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}\n";
  }
  return text + "[1]\n";
}

}  // namespace

TEST(JsonLinesParallel, ReadsInPartsAsOnePassReads) {
  const std::string text = many_rows(40000, 200);
  ASSERT_GT(text.size(), PARALLEL_JSON_LINES_BYTES);
  // Without a real split the comparisons below would pass without testing anything parallel.
  ASSERT_GT(json_line_parts(text).size(), 1u);
  std::string joined;
  for (auto part : json_line_parts(text)) joined += part;
  // The parts must cover the text in order with no byte lost or repeated.
  EXPECT_EQ(joined, text);

  using Row = std::pair<std::int64_t, std::size_t>;  // "i", line number
  auto as_row = [](Json&& row, std::size_t line) -> std::optional<Row> {
    // Returning no value drops the row, which is how the closing [1] disappears from the result.
    if (!row.is_object()) return std::nullopt;
    return Row{row["i"].get<std::int64_t>(), line};
  };
  std::vector<Row> sequential;
  for_each_json_line(text, "rows.jsonl", {}, [&](Json&& row, std::size_t line) {
    if (auto r = as_row(std::move(row), line)) sequential.push_back(*r);
  });
  const auto parallel = map_json_lines<Row>(text, "rows.jsonl", {}, as_row);
  EXPECT_EQ(parallel, sequential);
  EXPECT_EQ(parallel.back(), (Row{40000 - 1, 40000 - 1}));
}

TEST(JsonLinesParallel, FailsWithTheFirstFailureInFileOrder) {
  const std::string text = many_rows(40000, 200);
  auto failing = [](Json&& row, std::size_t line) -> std::optional<int> {
    if (line == 30001 || line == 5001) throw std::runtime_error("line " + std::to_string(line));
    return row.is_object() ? std::optional<int>(1) : std::nullopt;
  };
  try {
    map_json_lines<int>(text, "rows.jsonl", {}, failing);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "line 5001");
  }
  // The only row to reject is the [1] at the very end, so the option must reach the last part too.
  EXPECT_THROW(map_json_lines<int>(text, "rows.jsonl", {.not_object = NonObjectRow::reject},
                                   [](Json&&, std::size_t) { return std::optional<int>(1); }),
               KnowledgeBaseFormatError);
}

// A file of several pieces reads as its whole text does: the same rows,
// line numbers running on across pieces, the same first failure.
TEST(JsonLinesInFile, ReadsAPieceAtATimeAsTheWholeTextReads) {
  testing_support::TempDir tmp;
  const std::string text = many_rows(90000, 200) + "{\"i\": 0, \"last\": \"no end of line\"}";
  // More than two pieces' worth of text makes at least one piece start and end inside the file.
  ASSERT_GT(text.size(), 2 * KB_FILE_PIECE_BYTES);
  const auto path = tmp.write("rows.jsonl", text);
  using Row = std::pair<std::int64_t, std::size_t>;  // "i", line number
  auto as_row = [](Json&& row, std::size_t line) -> std::optional<Row> {
    if (!row.is_object()) return std::nullopt;
    return Row{row["i"].get<std::int64_t>(), line};
  };
  std::vector<Row> in_file;
  for_each_json_line_in_file(path, {}, [&](Json&& row, std::size_t line) {
    if (auto r = as_row(std::move(row), line)) in_file.push_back(*r);
  });
  EXPECT_EQ(in_file, map_json_lines<Row>(text, path, {}, as_row));
  EXPECT_EQ(map_json_lines_in_file<Row>(path, {}, as_row), in_file);
  EXPECT_EQ(in_file.back(), (Row{0, 90002}));

  auto failing = [](Json&&, std::size_t line) -> std::optional<int> {
    if (line == 80001 || line == 50001) throw std::runtime_error("line " + std::to_string(line));
    return 1;
  };
  try {
    map_json_lines_in_file<int>(path, {}, failing);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "line 50001");
  }
}

// Bytes that are not UTF-8 anywhere refuse the file, before any failure of
// a row read earlier; a missing file is an operating-system error.
TEST(JsonLinesInFile, BadBytesAnywhereRefuseTheFile) {
  testing_support::TempDir tmp;
  const auto path = tmp.write("rows.jsonl", "[1]\n" + many_rows(90000, 200) + "{\"i\": \"\xff\"}\n");
  const JsonLinesOptions strict{.not_object = NonObjectRow::reject};
  try {
    map_json_lines_in_file<int>(path, strict, [](Json&&, std::size_t) { return std::optional<int>(1); });
    ADD_FAILURE() << "no failure";
  } catch (const KnowledgeBaseFormatError& e) {
    EXPECT_EQ(e.what(), path.string() + ": not valid UTF-8");
  }
  EXPECT_THROW(for_each_json_line_in_file(tmp.path() / "missing.jsonl", {}, [](Json&&, std::size_t) {}),
               std::system_error);
}
