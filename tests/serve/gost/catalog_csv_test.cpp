/*
 * Parses small CSV texts into rows keyed by the header's column names, then reads files through
 * the same format. Malformed input is tolerated rather than reported: short records, surplus
 * cells, undecodable lines and unreadable files all give a defined result.
 */
#include "serve/gost/catalog_csv.h"
#include "serve/gost/data_file.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

namespace serve::gost_kb {
namespace {

TEST(ParseCsv, QuotedCellsMayHoldSeparatorsQuotesAndLineBreaks) {
  // The doubled quotes stand for one, and the line break inside quotes does not end the record, so
  // three physical lines give a header and one row.
  auto rows = parse_csv("a,b,c\n\"x, y\",\"say \"\"hi\"\"\",\"two\nlines\"\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["a"], "x, y");
  EXPECT_EQ(rows[0]["b"], "say \"hi\"");
  EXPECT_EQ(rows[0]["c"], "two\nlines");
}

TEST(ParseCsv, CrLfAndLfReadAlikeAndBlankLinesAreSkipped) {
  const auto lf = parse_csv("a,b\n1,2\n\n3,4\n");
  const auto crlf = parse_csv("a,b\r\n1,2\r\n\r\n3,4\r\n");
  ASSERT_EQ(lf.size(), 2u);
  EXPECT_EQ(lf, crlf);
  EXPECT_EQ(lf[1]["a"], "3");
}

TEST(ParseCsv, ShortRecordsGiveNullAndExtraCellsAreDropped) {
  auto rows = parse_csv("a,b,c\n1\n1,2,3,4\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"a":"1","b":null,"c":null})");
  EXPECT_EQ(rows[1].dump(), R"({"a":"1","b":"2","c":"3"})");
  // cell() gives an empty text both for a null cell and for a column the row lacks, so callers
  // need not tell them apart.
  EXPECT_EQ(cell(rows[0], "b"), "");
  EXPECT_EQ(cell(rows[0], "missing"), "");
}

TEST(ParseCsv, NothingIsTrimmedAndAByteOrderMarkStaysInTheFirstName) {
  auto rows = parse_csv("\xEF\xBB\xBFgost_id, title\n 2.104 , x \n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].contains("gost_id"));
  EXPECT_EQ(rows[0]["\xEF\xBB\xBFgost_id"], " 2.104 ");
  EXPECT_EQ(rows[0][" title"], " x ");
}

TEST(ReadCsv, UnreadableFilesAreEmptyAndInvalidUtf8LinesAreSkipped) {
  testing_support::TempDir dir;
  EXPECT_TRUE(_read_csv(dir.path() / "missing.csv").empty());
  EXPECT_TRUE(_read_csv(dir.path()).empty());  // a folder in the file's place
  // The loss is limited to the undecodable line; the header before it and the record after it
  // still count.
  dir.write("bad.csv", "a\n\xff\xfe\nx\n");
  const auto rows = _read_csv(dir.path() / "bad.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["a"], "x");
}

}  // namespace
}  // namespace serve::gost_kb
