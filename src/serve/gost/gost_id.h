// GOST designations brought to one comparable form. Every comparison of
// designations in the GOST knowledge base goes through normalize_gost_id (or
// node_key_from_full for the year-less key) and is then lower-cased.
//
//   normalize_gost_id("гост  2 . 104 - 68")   -> "2.104-68"
//   normalize_gost_id("ГОСТ Р ИСО 4014-2013") -> "Р ИСО 4014-2013"
//   node_key_from_full("СПДС ГОСТ 21.101-97") -> "21.101"
//
// All functions are pure and thread-safe; the patterns are compiled once.
#pragma once

#include "brevane/text/pattern.h"

#include <string>
#include <string_view>

namespace serve::gost_kb {

// Any white-space run.
const brevane::text::Pattern& RE_WS();
// One prefix word (ГОСТ, GOST, ОСТ, ...) and white space at the start.
const brevane::text::Pattern& RE_GOST_PREFIX();
// "<key>-<year>" covering the whole text; group 1 is the key.
const brevane::text::Pattern& RE_YEAR();
// A designation-like mention; the prefix word is optional, so a bare number
// matches too. Used by the catalogue query expansion.
const brevane::text::Pattern& RE_GOST_MENTION();
// A mention that starts with a prefix word standing as a whole word, then
// white space and the number ("ГОСТ 2.104-68", "СТО 12.3"). Used by the
// obsolete-standard warnings. The word boundary keeps ordinary words that end
// in a prefix ("место 3", "the most 10") from counting as mentions.
const brevane::text::Pattern& RE_GOST_EXPLICIT_MENTION();

// Underscores to blanks, white-space runs to one blank, trimmed.
std::string _norm_space(std::string_view text);
// The comparable form of a designation; the empty text for an empty value.
std::string normalize_gost_id(std::string_view value);
// The normalised designation without its "-<year>" suffix.
std::string node_key_from_full(std::string_view value);

}  // namespace serve::gost_kb
