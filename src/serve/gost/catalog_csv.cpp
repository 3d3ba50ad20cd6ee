/*
 * A character-by-character state machine cuts the text into records of plain cells, and parse_csv
 * then pairs each later record with the header record by position. _read_csv feeds it the text of
 * a file, and cell reads a value back from a finished row. Quoting matters only while splitting: a
 * row does not tell a quoted cell from an unquoted one.
 */
#include "serve/gost/catalog_csv.h"

#include "serve/gost/data_file.h"

namespace serve::gost_kb {
namespace {

using Record = std::vector<std::string>;

// Splits CSV text into records, the way a lenient RFC 4180 reader does:
// stray quotes inside unquoted cells are kept, text after a closing quote
// joins the cell, and an unterminated quoted cell ends at the end of data.
std::vector<Record> split_records(std::string_view text) {
  enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
  std::vector<Record> records;
  Record record;
  std::string field;
  State state = State::StartRecord;

  auto end_field = [&] {
    record.push_back(std::move(field));
    // A moved-from string has no guaranteed content, so it is cleared before the next cell is
    // collected.
    field.clear();
  };
  auto end_record = [&] {
    end_field();
    records.push_back(std::move(record));
    record.clear();
    state = State::StartRecord;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\n' || c == '\r';
    switch (state) {
      case State::StartRecord:
        if (line_end) break;  // blank line, or the LF of a CR LF
        state = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (c == '"') {
          state = State::InQuoted;
        } else if (c == ',') {
          end_field();
        } else if (line_end) {
          // Reached only after a comma, so a line "a," gives two cells, the second one empty.
          end_record();
        } else {
          field += c;
          state = State::InField;
        }
        break;
      case State::InField:
        if (c == ',') {
          end_field();
          state = State::StartField;
        } else if (line_end) {
          end_record();
        } else {
          field += c;
        }
        break;
      case State::InQuoted:
        if (c == '"') {
          state = State::QuoteInQuoted;
        } else {
          field += c;
        }
        break;
      case State::QuoteInQuoted:
        // A quote inside a quoted cell is ambiguous until the next character: "a""b" gives a"b,
        // while "a"b gives ab.
        if (c == '"') {
          field += '"';
          state = State::InQuoted;
        } else if (c == ',') {
          end_field();
          state = State::StartField;
        } else if (line_end) {
          end_record();
        } else {
          field += c;
          state = State::InField;
        }
        break;
    }
  }
  // Data without a final line end still has an open record here; after a line end the state is
  // StartRecord and no empty record is added.
  if (state != State::StartRecord) end_record();
  return records;
}

}  // namespace

std::vector<Row> parse_csv(std::string_view text) {
  std::vector<Record> records = split_records(text);
  std::vector<Row> rows;
  if (records.empty()) return rows;
  const Record& header = records.front();
  rows.reserve(records.size() - 1);
  for (std::size_t r = 1; r < records.size(); ++r) {
    Row row = Row::object();
    for (std::size_t c = 0; c < header.size(); ++c) {
      // For a repeated column name the last cell present wins, and null is written only when the
      // name has no value yet: header a,b,a with record 1,2 keeps a as "1".
      if (c < records[r].size()) {
        row[header[c]] = records[r][c];
      } else if (!row.contains(header[c])) {
        row[header[c]] = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Row> _read_csv(const std::filesystem::path& path) {
  auto text = read_optional_text(path);
  return text ? parse_csv(*text) : std::vector<Row>{};
}

std::string cell(const Row& row, std::string_view column) {
  auto it = row.find(std::string(column));
  if (it == row.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace serve::gost_kb
