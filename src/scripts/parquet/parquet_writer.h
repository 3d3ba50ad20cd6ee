// A small Parquet writer for flat tables of UTF-8 text and 64-bit integer
// columns: one row group, required (never null) columns, PLAIN-encoded data
// pages compressed with ZSTD, and the Thrift compact footer.
//
//   std::vector<Column> table = {
//       {"id", std::vector<std::string>{"a", "b"}},
//       {"count", std::vector<std::int64_t>{1, 2}},
//   };
//   write_parquet_file(out / "nodes.parquet", table);   // replaces the file
//
// Every column must hold the same number of values. Stateless; safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace scripts::parquet {

struct Column {
  std::string name;
  // Text (BYTE_ARRAY annotated as a UTF-8 string) or INT64 values, one per row.
  std::variant<std::vector<std::string>, std::vector<std::int64_t>> values;

  std::size_t size() const;
};

struct WriteOptions {
  int zstd_level = 3;                      // zstd's own default: fast, good ratio
  std::size_t page_bytes = 1024 * 1024;    // uncompressed values per data page, about
};

// Columns of unequal length, or a table without columns.
class ParquetShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The bytes of a Parquet file holding `columns`; throws ParquetShapeError,
// and std::runtime_error when compression fails.
std::string encode_parquet(const std::vector<Column>& columns, const WriteOptions& options = {});

// encode_parquet written to `path` through a temporary file, so an existing
// file is replaced only by a complete one; std::system_error on I/O failure.
void write_parquet_file(const std::filesystem::path& path, const std::vector<Column>& columns,
                        const WriteOptions& options = {});

}  // namespace scripts::parquet
