/*
 * Gathers the cleaned lines of one page into chunk records. emit_chunks collects body lines in a
 * buffer, and its flush step joins them into a record when is_heading reports a heading, when the
 * next line would exceed the limit, and once more at the end.
 */
#include "scripts/gost/chunker.h"

#include "serve/gost/gost_id.h"

#include "brevane/text/unicode.h"

namespace scripts::build_gost_text_index {

using brevane::text::code_point_length;
using serve::gost_kb::cell;

const brevane::text::Pattern& RE_HEADING() {
  static const brevane::text::Pattern p(
      "^(?:\\d+(?:\\.\\d+)*\\s+\\S.*|Приложение\\s+[А-ЯA-Z].*|Таблица\\s+\\d+[\\w.\\-]*.*|[А-ЯA-Z][А-ЯA-Z\\s]{8,}$"
      "|Нормативные\\s+ссылки|Область\\s+применения|Термины\\s+и\\s+определения)$",
      {.caseless = true});
  return p;
}

bool is_heading(std::string_view line) {
  // Numbered paragraphs fit the heading pattern too; the limit keeps those of more than 160
  // characters in the body text.
  if (code_point_length(line) > MAX_HEADING_CHARS) return false;
  return RE_HEADING().full_match(brevane::text::strip(line)).has_value();
}

std::vector<nlohmann::json> emit_chunks(const serve::gost_kb::Row& row, const std::vector<std::string>& lines,
                                        const std::string& source_rel, const std::string& source_sha,
                                        std::size_t max_chars) {
  std::vector<nlohmann::json> records;
  std::vector<std::string> buffer;
  std::size_t buffered_chars = 0;
  std::string heading;
  int ordinal = 0;

  auto flush = [&] {
    std::string joined;
    for (const auto& line : buffer) joined += (joined.empty() ? "" : " ") + line;
    const std::string text = brevane::text::strip(serve::gost_kb::RE_WS().replace_all(joined, " "));
    buffer.clear();
    buffered_chars = 0;
    // Two headings in a row leave nothing to write; returning before the increment keeps the
    // ordinals, and so the chunk ids, consecutive.
    if (text.empty()) return;
    const std::string gost_id = cell(row, "gost_id");
    records.push_back(nlohmann::json{
        {"chunk_id", gost_id + "#" + std::to_string(ordinal)},
        {"gost_id", gost_id},
        {"node_key", cell(row, "node_key")},
        {"series", cell(row, "series")},
        {"group", cell(row, "group")},
        {"validity_status", cell(row, "validity_status")},
        {"status", cell(row, "status")},
        {"heading", heading},
        {"text", text},
        {"source_file", source_rel},
        {"source_sha256", source_sha},
        {"ordinal", ordinal},
    });
    ++ordinal;
  };

  for (const auto& line : lines) {
    if (is_heading(line)) {
      flush();
      // Changed only after the flush, which still needs the previous heading for the lines
      // buffered under it.
      heading = line;
      continue;
    }
    const std::size_t length = code_point_length(line);
    // With a limit of 1200, lines of 700 and 600 characters land in two chunks. A single longer
    // line is kept whole, and the joining blanks are not counted.
    if (buffered_chars + length > max_chars) flush();
    buffer.push_back(line);
    buffered_chars += length;
  }
  flush();
  return records;
}

}  // namespace scripts::build_gost_text_index
