/*
 * Designations are normalised by a fixed sequence of text steps: spacing, prefix words, the case
 * of ISO and ИСО, then blanks around dots and hyphens. node_key_from_full cuts the year from that
 * result, so it needs no cleaned input. Each pattern is a function-local static, built on its
 * first use.
 */
#include "serve/gost/gost_id.h"

#include "brevane/text/unicode.h"

namespace serve::gost_kb {

using brevane::text::Pattern;

namespace {

#define GOST_PREFIX_WORDS "(?:ГОСТ|GOST|ОСТ|OST|СТО|STO|ЕСКД|ESKD|СПДС|SPDS)"

const Pattern& prefix_word() {
  static const Pattern p("\\b" GOST_PREFIX_WORDS "\\b", {.caseless = true});
  return p;
}

const Pattern& latin_iso() {
  static const Pattern p("\\bISO\\b", {.caseless = true});
  return p;
}

const Pattern& cyrillic_iso() {
  static const Pattern p("\\bИСО\\b", {.caseless = true});
  return p;
}

void replace_literal(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

const Pattern& RE_WS() {
  static const Pattern p("\\s+");
  return p;
}

const Pattern& RE_GOST_PREFIX() {
  static const Pattern p("^\\s*" GOST_PREFIX_WORDS "\\s+", {.caseless = true});
  return p;
}

// The first group is greedy, so only the last hyphenated number is cut: "4014-1-2013" gives the
// key "4014-1". A single digit does not count as a year, so "4014-1" has no match.
const Pattern& RE_YEAR() {
  static const Pattern p("^(.+)-(\\d{2,4})$");
  return p;
}

const Pattern& RE_GOST_MENTION() {
  static const Pattern p("(?:ГОСТ\\s+)?(?:Р\\s+)?(?:ИСО\\s+|ISO\\s+)?\\d+(?:[.\\-]\\d+){0,3}(?:-\\d{2,4})?", {.caseless = true});
  return p;
}

const Pattern& RE_GOST_EXPLICIT_MENTION() {
  static const Pattern p(
      "\\b" GOST_PREFIX_WORDS "\\s+(?:Р\\s+)?(?:ИСО\\s+|ISO\\s+)?\\d+(?:[.\\-]\\d+){0,3}(?:-\\d{2,4})?", {.caseless = true});
  return p;
}

std::string _norm_space(std::string_view text) {
  std::string s(text);
  for (char& c : s) if (c == '_') c = ' ';
  return brevane::text::strip(RE_WS().replace_all(s, " "));
}

std::string normalize_gost_id(std::string_view value) {
  std::string s = _norm_space(value);
  s = RE_GOST_PREFIX().replace_all(s, "");
  // The anchored pattern above takes one leading prefix; this pass takes those left over, such as
  // ГОСТ in "СПДС ГОСТ 21.101-97" once СПДС is gone.
  s = brevane::text::strip(prefix_word().replace_all(s, ""));
  s = latin_iso().replace_all(s, "ISO");
  s = cyrillic_iso().replace_all(s, "ИСО");
  // "2 . 104 - 68" becomes "2. 104 - 68", "2.104 - 68", "2.104- 68" and then "2.104-68".
  replace_literal(s, " .", ".");
  replace_literal(s, ". ", ".");
  replace_literal(s, " -", "-");
  replace_literal(s, "- ", "-");
  // A prefix word removed from the middle leaves two blanks side by side, which this second pass
  // joins.
  return _norm_space(s);
}

std::string node_key_from_full(std::string_view value) {
  std::string s = normalize_gost_id(value);
  if (auto match = RE_YEAR().search(s); match && match->matched(1)) return brevane::text::strip(match->group(1));
  return s;
}

}  // namespace serve::gost_kb
