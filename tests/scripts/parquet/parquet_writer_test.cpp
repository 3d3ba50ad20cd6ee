/*
 * Checks the Parquet output from the bottom up: the exact bytes of the compact Thrift encoding,
 * the refusal of tables with a bad shape, and a whole file that a separate reader under node
 * decodes again.
 */
#include "scripts/parquet/parquet_writer.h"

#include "scripts/parquet/thrift_compact.h"
#include "scripts/parquet_reader.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

using namespace scripts::parquet;
using testing_support::TempDir;

TEST(ThriftCompact, FieldHeadersVarintsAndLists) {
  CompactWriter w;
  w.begin_struct();
  w.field_i32(1, -1);            // short header, zigzag 1
  w.field_i64(20, 300);          // long header: type byte, zigzag field id 40, zigzag 600
  w.field_list(21, CompactType::binary, 1);
  w.element_binary("ab");
  w.field_list(22, CompactType::i32, 15);  // 15 or more elements: size as a varint
  for (int i = 0; i < 15; ++i) w.element_i32(0);
  w.end_struct();
  // 0x15 packs field delta 1 and type 5; zigzag 600 is the varint d8 04. The literal is split
  // before "ab" because \x would take those letters as hex digits. The last zero byte ends the
  // struct.
  const std::string expected = std::string("\x15\x01", 2) + "\x06\x28\xd8\x04" + "\x19\x18\x02" "ab" + "\x19\xf5\x0f" +
                               std::string(15, '\0') + std::string(1, '\0');
  EXPECT_EQ(w.bytes(), expected);
}

TEST(ParquetWriter, RefusesTablesOfNoOrUnequalColumns) {
  EXPECT_THROW(encode_parquet({}), ParquetShapeError);
  EXPECT_THROW(encode_parquet({{"a", std::vector<std::string>{"x"}}, {"b", std::vector<std::int64_t>{}}}),
               ParquetShapeError);
}

TEST(ParquetWriter, ManyPagesReadBackInOrder) {
  if (auto failure = testing_support::install_parquet_reader()) {
    GTEST_SKIP() << "npm cannot install the Parquet reader: " << *failure;
  }
  std::vector<std::string> texts;
  std::vector<std::int64_t> numbers;
  for (int i = 0; i < 500; ++i) {
    texts.push_back(i % 7 == 0 ? "" : "строка " + std::to_string(i));
    // Odd rows are negative and lie beyond 32 bits, so a narrowed or unsigned value would show.
    numbers.push_back(i % 2 ? -(std::int64_t{1} << 40) * i : i);
  }
  TempDir dir;
  const auto path = dir.path() / "t.parquet";
  // At eight bytes each the 500 numbers come to 4000 bytes, far above a page_bytes of 256.
  write_parquet_file(path, {{"text", texts}, {"number", numbers}}, {.zstd_level = 1, .page_bytes = 256});
  const auto table = testing_support::read_parquet({path})["t.parquet"];
  ASSERT_EQ(table["num_rows"], "500");
  ASSERT_EQ(table["rows"].size(), 500u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(table["rows"][i]["text"], texts[i]) << i;
    ASSERT_EQ(table["rows"][i]["number"], std::to_string(numbers[i])) << i;
  }
}
