// Catalogue search, trigger words, obsolete-standard warnings and the
// standards block of a grounding context.
#include "serve/gost/gost_kb.h"

#include "serve/gost/gost_id.h"

#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <set>

namespace serve::gost_kb {
namespace {

using brevane::text::code_point_length;
using brevane::text::Pattern;
using brevane::text::lower;
using brevane::text::strip;

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// Runs of word characters, points and hyphens: the pieces of a query.
const Pattern& query_piece() {
  // A hyphen or point stays inside a piece, so "5915-70" is one piece, while a blank ends it: "р
  // 2.104" gives "р" and "2.104".
  static const Pattern p("[\\w.\\-]+");
  return p;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& PRACTICAL_REPLACEMENTS() {
  static const std::vector<std::pair<std::string, std::string>> table{
      {"5915-70", "ГОСТ ISO 4032-2014"},
      {"7798-70", "Р ИСО 4014-2013"},
      {"7805-70", "Р ИСО 4014-2013"},
  };
  return table;
}

// Keys are looked up as substrings of the lower-cased query, so they must be written in lower
// case. Values are lower-cased when used and may keep the capitals of a designation. Lower-casing
// does not turn "ё" into "е", which is why a word with both spellings needs two entries.
const std::vector<std::pair<std::string, std::vector<std::string>>>& SYNONYMS() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table{
      {"штамп", {"основная надпись", "Р 2.104"}},
      {"основная надпись", {"Р 2.104"}},
      {"чертеж", {"Р 2.109", "Р 2.104", "2.301"}},
      {"чертёж", {"Р 2.109", "Р 2.104", "2.301"}},
      {"спецификация", {"Р 2.106", "Р 2.102"}},
      {"текстовый документ", {"Р 2.105", "Р 2.106"}},
      {"изменения", {"Р 2.503"}},
      {"допуск формы", {"Р 2.308"}},
      {"шероховатость", {"2789", "Р ИСО 1302"}},
      {"единицы", {"8.417"}},
      {"схема", {"2.701"}},
      {"уго", {"2.701"}},
      {"спдс", {"21.101", "Р 21.101"}},
  };
  return table;
}

// Compared as substrings of lower-cased text, so an entry in capitals would never match.
const std::vector<std::string>& TRIGGERS() {
  static const std::vector<std::string> table{
      "гост",   "gost",   "ескд",         "спдс",          "чертеж",        "чертёж",
      "схема",  "уго",    "штамп",        "основная надпись", "размер",     "допуск",
      "шероховатость", "спецификация", "текстовый документ", "рабочая документация",
      "строительная документация",
  };
  return table;
}

// Dropped only when a whole query piece equals the entry. The filter does not touch synonyms: the
// piece "спдс" is removed here, yet comes back as a term through its key in SYNONYMS().
const std::vector<std::string>& SEARCH_STOP_TERMS() {
  static const std::vector<std::string> table{"по", "для", "и", "с", "со", "или", "гост", "gost", "ескд", "спдс"};
  return table;
}

// Collects terms from three sources in turn: the pieces of the query, the synonyms whose key
// occurs in it, and the normalised designations it mentions. For "штамп 2.104" the pieces are
// "штамп" and "2.104", and the synonym step adds "основная надпись" and "р 2.104". Synonyms are
// matched against the query alone, so an added value does not trigger further entries.
std::vector<std::string> GostKB::_expanded_query_terms(std::string_view query) const {
  const std::string low = lower(query);
  std::vector<std::string> terms;
  const auto& stop = SEARCH_STOP_TERMS();
  for (std::string_view piece : query_piece().find_all(low)) {
    // Counted in characters, since a single Cyrillic letter already takes two bytes.
    if (code_point_length(piece) < 2) continue;
    if (std::find(stop.begin(), stop.end(), piece) != stop.end()) continue;
    terms.emplace_back(piece);
  }
  for (const auto& [key, values] : SYNONYMS()) {
    if (!contains(low, key)) continue;
    terms.push_back(key);
    for (const auto& value : values) terms.push_back(lower(value));
  }
  // Mentions are sought in the query as typed; the lower-casing comes after normalising, because
  // search() compares terms with lower-cased columns.
  for (std::string_view mention : RE_GOST_MENTION().find_all(query)) {
    terms.push_back(lower(normalize_gost_id(mention)));
  }
  std::vector<std::string> unique;
  std::set<std::string> seen;
  // Repeats must go because search() adds points per term, and a term listed twice would count
  // twice. The set keeps its own copy, so the string can be moved out after the insertion.
  for (auto& term : terms) {
    if (seen.insert(term).second) unique.push_back(std::move(term));
  }
  return unique;
}

// Scans the whole inventory and adds up points per term for each row that passes the status and
// presence tests. An unavailable catalogue gives an empty result.
std::vector<Row> GostKB::search(std::string_view query, int k, bool current_only) const {
  if (!available()) return {};
  const std::vector<std::string> terms = _expanded_query_terms(query);
  struct Scored {
    int score;
    std::string gost_id;
    std::size_t row;
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < inventory_.size(); ++i) {
    const Row& row = inventory_[i];
    if (current_only && cell(row, "validity_status") != "active") continue;
    if (!_is_present(row)) continue;
    std::string hay = cell(row, "gost_id");
    for (const char* column : {"node_key", "title", "notes", "series", "group"}) hay += " " + cell(row, column);
    hay = lower(hay);
    const std::string gid = lower(cell(row, "gost_id"));
    const std::string key = lower(cell(row, "node_key"));
    int score = 0;
    for (const auto& term : terms) {
      if (term.empty()) continue;
      // A term earns only its best tier in a row. With gost_id "5915-70", the term "5915-70"
      // brings 100, a mere part of the designation or node key brings 35, and a word found just in
      // the title or another joined column brings 10.
      if (term == gid || term == key) {
        score += 100;
      } else if (contains(gid, term) || contains(key, term)) {
        score += 35;
      } else if (contains(hay, term)) {
        score += 10;
      }
    }
    if (score != 0) scored.push_back({score, cell(row, "gost_id"), i});
  }
  // Equal scores are ordered by designation, and rows equal in both keep their inventory order
  // because the sort is stable.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.gost_id < b.gost_id;
  });
  // Needs the sorted list, as the front must hold the top score. A top of 100 comes from one exact
  // match, or from a sum such as 35 + 35 + 35 = 105. Rows with one or two 10-point matches then
  // drop out, while three such matches, 30 points, stay.
  if (!scored.empty() && scored.front().score >= 100) {
    std::erase_if(scored, [](const Scored& s) { return s.score < 30; });
  }
  // A k of zero or below still allows one hit.
  const std::size_t limit = static_cast<std::size_t>(std::max(1, k));
  std::vector<Row> hits;
  for (std::size_t n = 0; n < scored.size() && n < limit; ++n) {
    Row hit = inventory_[scored[n].row];
    // The score goes into the copied row, so the inventory itself stays unchanged.
    hit["score"] = scored[n].score;
    hits.push_back(std::move(hit));
  }
  return hits;
}

// A missing text reads as empty. The trigger words are tested on the lower-cased copy, the
// designation pattern on the text as given.
bool GostKB::has_trigger(std::optional<std::string_view> text) const {
  const std::string_view value = text.value_or("");
  const std::string low = lower(value);
  for (const auto& trigger : TRIGGERS()) {
    if (contains(low, trigger)) return true;
  }
  return RE_GOST_MENTION().search(value).has_value();
}

// Looks up each explicit mention and keeps those whose own row is superseded or withdrawn, in text
// order. Mentions the catalogue does not know are passed over.
std::vector<GostWarning> GostKB::obsolete_warnings(std::optional<std::string_view> text) const {
  std::vector<GostWarning> warnings;
  if (!text || text->empty() || !available()) return warnings;
  std::set<std::string> found;
  for (std::string_view mention : RE_GOST_EXPLICIT_MENTION().find_all(*text)) {
    const std::string norm = normalize_gost_id(mention);
    auto row = lookup(norm);
    if (!row) continue;
    std::string gid = cell(*row, "gost_id");
    if (gid.empty()) gid = norm;
    // Compares the catalogue's designation and not the spelling in the text, so two spellings that
    // resolve to one row give one warning.
    if (found.count(gid)) continue;
    const std::string validity = cell(*row, "validity_status");
    if (validity != "superseded" && validity != "withdrawn") continue;
    found.insert(gid);

    GostWarning warning;
    const std::string replacement = strip(cell(*row, "superseded_by"));
    // What replaces it today: the end of its replacement chain.
    const auto today = current_standard(norm).current;
    const std::string current = today ? cell(*today, "gost_id") : std::string();
    const std::string date = cell(*row, "withdrawn_date");
    warning.message = "ГОСТ " + gid + " утратил силу";
    if (!date.empty()) warning.message += " с " + date;
    // The wording depends on two values. With superseded_by filled and a current standard found,
    // the latter is recommended; with superseded_by blank it is offered as a practical analog.
    // With no current standard, the message says that no replacement is given and
    // warning.replacement stays unset.
    if (!replacement.empty() && !current.empty()) {
      warning.message += "; используйте ГОСТ " + current;
      warning.replacement = current;
    } else if (replacement.empty() && !current.empty()) {
      warning.message += "; официальный replacement не указан; practical analog: " + current;
      warning.replacement = current;
    } else {
      warning.message += "; официальная замена не указана";
    }
    // Follows superseded_by alone, whichever message was chosen above.
    warning.rule = replacement.empty() ? "gost_withdrawn" : "gost_obsolete";
    warning.gost_id = gid;
    if (!date.empty()) warning.withdrawn_date = date;
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

// Without a trigger the result is empty and no search runs. Otherwise the hits come first, limited
// to active standards, then the warnings.
std::string GostKB::context_for_task(std::optional<std::string_view> task, int k) const {
  if (!has_trigger(task)) return "";
  const std::string_view text = task.value_or("");
  const std::vector<Row> hits = search(text, k, true);
  const std::vector<GostWarning> warnings = obsolete_warnings(text);
  std::vector<std::string> lines;
  // Tests k again because search() returns up to one hit even for k = 0; here such a k leaves only
  // the warnings.
  for (std::size_t n = 0; k > 0 && n < hits.size() && n < static_cast<std::size_t>(k); ++n) {
    const std::string gid = cell(hits[n], "gost_id");
    const std::string title = _row_title(hits[n]);
    lines.push_back("- Use current standard: ГОСТ " + gid + (title.empty() ? "" : " — " + title) + ".");
    std::vector<std::string> related;
    for (const auto& edge : refs(gid, 1).refs) {
      // The target of an edge is a JSON value, so its type is checked before it is read as a
      // string.
      if (edge.dst.is_string() && !edge.dst.get<std::string>().empty()) related.push_back(edge.dst.get<std::string>());
    }
    if (!related.empty()) {
      std::string joined;
      // Names at most eight targets; the separator is written before each one but the first.
      for (std::size_t r = 0; r < related.size() && r < 8; ++r) joined += (r ? ", " : "") + related[r];
      lines.push_back("  Related refs: " + joined + ".");
    }
  }
  for (const auto& warning : warnings) {
    const std::string repl = warning.replacement && !warning.replacement->empty() ? *warning.replacement
                                                                                  : "no official replacement";
    lines.push_back("- Avoid obsolete ГОСТ " + warning.gost_id + ": " + warning.message + " (" + repl + ").");
  }
  // The closing rule is added only below other lines, so a task with neither hits nor warnings
  // yields an empty string.
  if (!lines.empty()) {
    lines.push_back("Rule: use current replacements unless the user explicitly asks for historical compatibility.");
  }
  std::string block;
  for (std::size_t n = 0; n < lines.size(); ++n) block += (n ? "\n" : "") + lines[n];
  return block;
}

std::vector<Row> gost_search(std::string_view query, int k, bool current_only) {
  return gost_kb().search(query, k, current_only);
}

std::string gost_context_for_task(std::optional<std::string_view> task, int k) {
  return gost_kb().context_for_task(task, k);
}

std::vector<GostWarning> gost_obsolete_warnings(std::optional<std::string_view> text) {
  return gost_kb().obsolete_warnings(text);
}

}  // namespace serve::gost_kb
