#include "serve/foundation/json_lines_parallel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace serve::kb;

namespace {

// Enough rows of `width` bytes to be read in parts, with a blank line and a
// non-object row in between.
std::string many_rows(int count, std::size_t width) {
  std::string text;
  const std::string pad(width, 'p');
  for (int i = 1; i <= count; ++i) {
    text += (i % 1000 == 0) ? "\n" : "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}\n";
  }
  return text + "[1]\n";
}

}  // namespace

TEST(JsonLinesParallel, ReadsInPartsAsOnePassReads) {
  const std::string text = many_rows(40000, 200);
  ASSERT_GT(text.size(), PARALLEL_JSON_LINES_BYTES);
  ASSERT_GT(json_line_parts(text).size(), 1u);
  std::string joined;
  for (auto part : json_line_parts(text)) joined += part;
  EXPECT_EQ(joined, text);

  using Row = std::pair<std::int64_t, std::size_t>;  // "i", line number
  auto as_row = [](Json&& row, std::size_t line) -> std::optional<Row> {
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
  EXPECT_THROW(map_json_lines<int>(text, "rows.jsonl", {.not_object = NonObjectRow::reject},
                                   [](Json&&, std::size_t) { return std::optional<int>(1); }),
               KnowledgeBaseFormatError);
}
