/*
 * Encodes a table in memory as a Parquet file with one row group, one chunk per column and
 * zstd-compressed PLAIN pages. encode_parquet checks the shape, then write_chunk appends each
 * column's pages behind the leading magic and records offset and sizes in a ChunkInfo, which
 * footer puts into the Thrift metadata. The order matters because offsets are taken from the
 * length of the bytes so far. write_parquet_file hands over the finished bytes only, so an
 * encoding error leaves the target alone.
 */
#include "scripts/parquet/parquet_writer.h"

#include "scripts/parquet/thrift_compact.h"
#include "scripts/tool_support/output_file.h"

#include <zstd.h>

namespace scripts::parquet {

namespace {

// Enumeration values of the Parquet format.
constexpr std::int32_t TYPE_INT64 = 2;
constexpr std::int32_t TYPE_BYTE_ARRAY = 6;
constexpr std::int32_t REPETITION_REQUIRED = 0;
constexpr std::int32_t CONVERTED_UTF8 = 0;
constexpr std::int32_t ENCODING_PLAIN = 0;
constexpr std::int32_t ENCODING_RLE = 3;
constexpr std::int32_t CODEC_ZSTD = 6;
constexpr std::int32_t PAGE_DATA = 0;
constexpr std::int32_t FORMAT_VERSION = 1;
constexpr std::string_view MAGIC = "PAR1";

// Alternative 0 of the variant holds texts and alternative 1 holds 64-bit numbers; the std::get
// calls below rely on that order.
bool is_text(const Column& column) { return column.values.index() == 0; }

// Lowest byte first whatever the host's byte order: 258 in 4 bytes gives 02 01 00 00.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// PLAIN encoding of values [begin, end) of the column.
std::string plain_values(const Column& column, std::size_t begin, std::size_t end) {
  std::string out;
  if (is_text(column)) {
    const auto& texts = std::get<0>(column.values);
    for (std::size_t i = begin; i < end; ++i) {
      // Each text is preceded by its byte length: "ab" becomes 02 00 00 00 61 62.
      append_le(out, texts[i].size(), 4);
      out += texts[i];
    }
  } else {
    const auto& numbers = std::get<1>(column.values);
    // The unsigned cast keeps the two's-complement bits, so -1 is written as eight ff bytes.
    for (std::size_t i = begin; i < end; ++i) append_le(out, static_cast<std::uint64_t>(numbers[i]), 8);
  }
  return out;
}

// Must agree with what plain_values writes for one value, since write_chunk cuts pages by it: 6
// bytes for "ab", 8 for a number.
std::size_t plain_size(const Column& column, std::size_t row) {
  return is_text(column) ? 4 + std::get<0>(column.values)[row].size() : 8;
}

std::string zstd_compress(const std::string& raw, int level) {
  // The bound is the worst case for this input size, so one call has enough room; the string is
  // cut to the real size afterwards.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(size)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

// Both sizes leave out the header itself, and as 32-bit fields they have to stay below 2 GiB.
std::string page_header(std::size_t values, std::size_t raw_size, std::size_t packed_size) {
  CompactWriter w;
  w.begin_struct();
  w.field_i32(1, PAGE_DATA);
  w.field_i32(2, static_cast<std::int32_t>(raw_size));
  w.field_i32(3, static_cast<std::int32_t>(packed_size));
  w.field_struct(5);
  w.begin_struct();
  w.field_i32(1, static_cast<std::int32_t>(values));
  w.field_i32(2, ENCODING_PLAIN);
  // The format demands the encodings of definition and repetition levels, though these pages hold
  // no level bytes: the columns are required and not nested.
  w.field_i32(3, ENCODING_RLE);
  w.field_i32(4, ENCODING_RLE);
  w.end_struct();
  w.end_struct();
  return w.bytes();
}

struct ChunkInfo {
  std::int64_t data_page_offset = 0;
  std::int64_t uncompressed = 0;  // page headers included, as the format counts
  std::int64_t compressed = 0;
};

// Appends the column's data pages to `file` and reports where they lie.
ChunkInfo write_chunk(std::string& file, const Column& column, const WriteOptions& options) {
  // The offset is taken before anything is appended, so it points at the first page header; for
  // the first column it is 4, just behind the magic.
  ChunkInfo info{static_cast<std::int64_t>(file.size()), 0, 0};
  const std::size_t rows = column.size();
  std::size_t begin = 0;
  // A column without rows writes no page and reports zero sizes.
  while (begin < rows) {
    std::size_t end = begin;
    std::size_t bytes = 0;
    // The first value is taken whatever its size, so an oversized text gets a page of its own and
    // the outer loop always advances. With page_bytes 20, numbers go two to a page: 16 bytes fit,
    // 24 do not.
    while (end < rows && (end == begin || bytes + plain_size(column, end) <= options.page_bytes)) {
      bytes += plain_size(column, end++);
    }
    const std::string raw = plain_values(column, begin, end);
    const std::string packed = zstd_compress(raw, options.zstd_level);
    const std::string header = page_header(end - begin, raw.size(), packed.size());
    file += header;
    file += packed;
    info.uncompressed += static_cast<std::int64_t>(header.size() + raw.size());
    info.compressed += static_cast<std::int64_t>(header.size() + packed.size());
    begin = end;
  }
  return info;
}

void write_schema(CompactWriter& w, const std::vector<Column>& columns) {
  // The schema tree is stored as a flat list, root first and then its children, so two columns
  // make three elements; the root's child count lets a reader rebuild the tree.
  w.field_list(2, CompactType::struct_, columns.size() + 1);
  w.begin_struct();
  w.field_binary(4, "schema");
  w.field_i32(5, static_cast<std::int32_t>(columns.size()));
  w.end_struct();
  for (const Column& column : columns) {
    w.begin_struct();
    w.field_i32(1, is_text(column) ? TYPE_BYTE_ARRAY : TYPE_INT64);
    w.field_i32(3, REPETITION_REQUIRED);
    w.field_binary(4, column.name);
    if (is_text(column)) {
      // Marks the bytes as text twice, by the older converted type and by the newer logical type,
      // for readers that know only one. The STRING member is an empty struct; its field number
      // alone carries the meaning.
      w.field_i32(6, CONVERTED_UTF8);
      w.field_struct(10);  // LogicalType union: STRING
      w.begin_struct();
      w.field_struct(1);
      w.begin_struct();
      w.end_struct();
      w.end_struct();
    }
    w.end_struct();
  }
}

void write_column_chunk(CompactWriter& w, const Column& column, const ChunkInfo& info) {
  w.begin_struct();
  w.field_i64(2, info.data_page_offset);
  w.field_struct(3);
  w.begin_struct();
  w.field_i32(1, is_text(column) ? TYPE_BYTE_ARRAY : TYPE_INT64);
  w.field_list(2, CompactType::i32, 1);
  w.element_i32(ENCODING_PLAIN);
  // The column's path in the schema has a single name because each column lies directly below the
  // root.
  w.field_list(3, CompactType::binary, 1);
  w.element_binary(column.name);
  w.field_i32(4, CODEC_ZSTD);
  w.field_i64(5, static_cast<std::int64_t>(column.size()));
  w.field_i64(6, info.uncompressed);
  w.field_i64(7, info.compressed);
  w.field_i64(9, info.data_page_offset);
  w.end_struct();
  w.end_struct();
}

std::string footer(const std::vector<Column>& columns, const std::vector<ChunkInfo>& chunks) {
  // Needs at least one column, and any column's size will do as the row count; encode_parquet has
  // checked both before calling.
  const auto rows = static_cast<std::int64_t>(columns.front().size());
  std::int64_t uncompressed = 0;
  std::int64_t compressed = 0;
  for (const ChunkInfo& chunk : chunks) {
    uncompressed += chunk.uncompressed;
    compressed += chunk.compressed;
  }
  CompactWriter w;
  w.begin_struct();
  w.field_i32(1, FORMAT_VERSION);
  write_schema(w, columns);
  w.field_i64(3, rows);
  w.field_list(4, CompactType::struct_, 1);
  w.begin_struct();
  w.field_list(1, CompactType::struct_, columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) write_column_chunk(w, columns[i], chunks[i]);
  // The row group's total byte size is the uncompressed sum; the compressed sum goes into field 6
  // below.
  w.field_i64(2, uncompressed);
  w.field_i64(3, rows);
  w.field_i64(5, chunks.front().data_page_offset);
  w.field_i64(6, compressed);
  w.end_struct();
  w.field_binary(6, "brevane build_parquet");
  w.end_struct();
  return w.bytes();
}

}  // namespace

std::size_t Column::size() const {
  return std::visit([](const auto& v) { return v.size(); }, values);
}

std::string encode_parquet(const std::vector<Column>& columns, const WriteOptions& options) {
  if (columns.empty()) throw ParquetShapeError("a Parquet table needs at least one column");
  for (const Column& column : columns) {
    if (column.size() != columns.front().size()) {
      throw ParquetShapeError("column " + column.name + " has " + std::to_string(column.size()) + " values, " +
                              columns.front().name + " has " + std::to_string(columns.front().size()));
    }
  }
  std::string file(MAGIC);
  std::vector<ChunkInfo> chunks;
  for (const Column& column : columns) chunks.push_back(write_chunk(file, column, options));
  const std::string meta = footer(columns, chunks);
  file += meta;
  // A reader starts from the end: the last 8 bytes hold the metadata length and the magic, and the
  // length tells how far back the metadata begins.
  append_le(file, meta.size(), 4);
  file += MAGIC;
  return file;
}

void write_parquet_file(const std::filesystem::path& path, const std::vector<Column>& columns,
                        const WriteOptions& options) {
  tool_support::replace_file(path, encode_parquet(columns, options));
}

}  // namespace scripts::parquet
