// Cutting the cleaned lines of one page into GOST text chunk records that
// never cross a heading line.
//
//   emit_chunks(row, lines, "eskd/gost_2.104.html", sha)
//     -> records of at most about MAX_CHARS characters of line text, each
//        with the heading it stood under and its ordinal from 0.
//
// No text is dropped: a short section ("Масса 5 кг." between two headings)
// becomes a small record of its own, so that it can still be found.
#pragma once

#include "brevane/text/pattern.h"
#include "serve/gost/catalog_csv.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scripts::build_gost_text_index {

inline constexpr std::size_t MAX_CHARS = 1200;       // line text per chunk before a cut
inline constexpr std::size_t MAX_HEADING_CHARS = 160;

// Section numbers, appendix and table captions, upper-case titles and the
// fixed section names; matched case-insensitively against a whole line.
const brevane::text::Pattern& RE_HEADING();

bool is_heading(std::string_view line);

// The chunk records of one page (twelve fields, keys sorted).
std::vector<nlohmann::json> emit_chunks(const serve::gost_kb::Row& row, const std::vector<std::string>& lines,
                                        const std::string& source_rel, const std::string& source_sha,
                                        std::size_t max_chars = MAX_CHARS);

}  // namespace scripts::build_gost_text_index
