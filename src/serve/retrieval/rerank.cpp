/*
 * Scores search hits against a query by adding small boosts for shared words, kind, intent and
 * owner class. A QueryContext does the work for a query once and keeps the terms of each symbol it
 * has met; the scoring functions count overlaps against it. The overloads taking a plain string
 * build a context for each call, so use one shared context when scoring many hits.
 * QueryContext::terms fills its store from a const method without locking, so keep a context to
 * one thread.
 */
#include "serve/retrieval/rerank.h"

#include "brevane/text/ascii.h"
#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"
#include "serve/retrieval/aliases.h"
#include "serve/retrieval/tokenizer.h"

#include <algorithm>
#include <array>
#include <vector>

namespace serve::semantic_search {
namespace {

// The distinct tokens of the symbol terms of `part`.
std::vector<std::string> distinct_terms(std::string_view part) {
  std::vector<std::string> terms;
  for (auto& token : tokenize(_symbol_terms(part))) {
    // Keeps first-seen order. Without duplicates, overlap counts a repeated word once.
    if (std::find(terms.begin(), terms.end(), token) == terms.end()) terms.push_back(std::move(token));
  }
  return terms;
}

std::size_t overlap(const std::unordered_set<std::string>& query, const std::vector<std::string>& terms) {
  std::size_t count = 0;
  for (const auto& term : terms) count += query.count(term);
  return count;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Owner and member of a dotted symbol, split at the last ".".
std::pair<std::string_view, std::string_view> split_symbol(std::string_view symbol) {
  const auto dot = symbol.rfind('.');
  // Without a dot the whole symbol is the member and the owner is empty; "A.B.C" splits into "A.B"
  // and "C".
  if (dot == std::string_view::npos) return {std::string_view(), symbol};
  return {symbol.substr(0, dot), symbol.substr(dot + 1)};
}

}  // namespace

QueryContext::QueryContext(std::string_view query)
    : text(query), intent(task_intent(query)), classes(_query_owner_classes(query)) {
  // The tokens come from the text prepared by _query_text, while intent and classes are taken from
  // the raw query.
  for (auto& token : tokenize(_query_text(query))) tokens.insert(std::move(token));
}

const SymbolTerms& QueryContext::terms(std::string_view symbol) const {
  if (const auto it = terms_.find(symbol); it != terms_.end()) return it->second;
  const auto [owner, member] = split_symbol(symbol);
  SymbolTerms terms{distinct_terms(symbol), distinct_terms(member), distinct_terms(owner)};
  return terms_.emplace(std::string(symbol), std::move(terms)).first->second;
}

std::string lower_for_ascii_needles(std::string_view text) {
  // U+0130 and the Kelvin sign U+212A are the two non-ASCII characters whose lower case contains
  // an ASCII letter, i and k. Without them, lowering ASCII alone gives the same result for ASCII
  // needles.
  if (text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos) {
    return brevane::text::lower(text);
  }
  return brevane::text::ascii_lower(text);
}

double _structural_boost(const QueryContext& query, std::string_view symbol, std::string_view kind,
                         const GraphHints& hints) {
  const SymbolTerms& terms = query.terms(symbol);
  double boost = 0.0;
  if (const std::size_t shared = overlap(query.tokens, terms.symbol)) {
    // Capped at three words, so a dotted member can reach at most 0.009 + 0.006 + 0.003 + 0.0015 =
    // 0.0195.
    boost += 0.003 * static_cast<double>(std::min<std::size_t>(3, shared));
  }
  // For an undotted symbol the member terms equal the symbol terms, and the same words would be
  // rewarded twice.
  if (contains(symbol, ".")) {
    if (overlap(query.tokens, terms.member)) boost += 0.006;
    if (overlap(query.tokens, terms.owner)) boost += 0.003;
  }
  if (kind == "member") {
    boost += 0.0015;
  } else if (kind == "type") {
    boost += 0.0008;
  }
  if (kind == "doc_topic" && hints.knows(symbol)) boost -= 0.002;
  return boost;
}

double _structural_boost(std::string_view query, std::string_view symbol, std::string_view kind,
                         const GraphHints& hints) {
  return _structural_boost(QueryContext(query), symbol, kind, hints);
}

double _owner_penalty(const QueryContext& query, std::string_view owner) {
  if (owner.empty() || query.classes.empty()) return 0.0;
  const std::string klass = _owner_class_of(owner);
  if (klass.empty()) return 0.0;
  // A mismatch costs more than a match earns: with only "part" named by the query, an owner of
  // class "drawing" gets -0.03 and one of class "part" 0.012. When either side has no class, the
  // checks above return zero.
  return query.classes.count(klass) ? 0.012 : -0.03;
}

double _owner_penalty(std::string_view query, std::string_view owner) {
  return _owner_penalty(QueryContext(query), owner);
}

bool is_collection_type(std::string_view symbol) {
  // Plural interface names with an optional suffix: "IViews" and "IParts7" match, "IPart7" does
  // not.
  static const brevane::text::Pattern pattern("I[A-Z].*s(?:7|3D|2D)?");
  return pattern.full_match(symbol).has_value();
}

double _task_boost(const QueryContext& query, const Hit& hit) {
  const std::string_view sym = hit.symbol;
  const auto [owner, member] = split_symbol(sym);
  const std::string text = lower_for_ascii_needles(hit.text);
  const std::string member_name = brevane::text::lower(member);
  const SymbolTerms& terms = query.terms(sym);

  double boost = 0.0;
  // A member or owner word also counts here as a symbol word. With two shared words, one in each
  // half, the sum before the intent rules is 0.028 + 0.044 + 0.024 = 0.096.
  boost += 0.014 * static_cast<double>(std::min<std::size_t>(5, overlap(query.tokens, terms.symbol)));
  if (const std::size_t shared = overlap(query.tokens, terms.member)) {
    boost += 0.034 + 0.01 * static_cast<double>(std::min<std::size_t>(3, shared));
  }
  if (!owner.empty()) {
    if (const std::size_t shared = overlap(query.tokens, terms.owner)) {
      boost += 0.018 + 0.006 * static_cast<double>(std::min<std::size_t>(3, shared));
    }
  }

  if (query.intent == "create") {
    // These rules look for literal phrases in the hit's text, so rewording the indexed text would
    // silently switch them off.
    if (contains(text, "member_kind method") && (member_name == "add" || starts_with(member_name, "create"))) {
      boost += 0.075;
    }
    if (hit.kind == "type" && is_collection_type(sym)) boost += 0.026;
    // "returns i" accepts any return type starting with i; property_get and a plural name narrow
    // it to getters such as "Views". The empty check protects back() when a symbol ends in a dot.
    if (contains(text, "returns i") && contains(text, "property_get") && !member_name.empty() &&
        member_name.back() == 's') {
      boost += 0.032;
    }
  } else if (query.intent == "read" || query.intent == "query") {
    if (contains(text, "member_kind property_get")) boost += 0.046;
    if (one_of(member_name, {"pathname", "name", "count", "applicationname", "activeview", "path", "item"})) {
      boost += 0.026;
    }
    if (starts_with(member_name, "get")) boost += 0.018;
  } else if (query.intent == "modify") {
    if (contains(text, "member_kind property_put")) boost += 0.052;
    if (one_of(member_name, {"saveas", "close", "rebuildmodel", "save", "rebuilddocument"}) ||
        starts_with(member_name, "set")) {
      boost += 0.046;
    }
  }
  // The owner part may be negative, so a hit with few shared words can end below zero.
  return boost + _owner_penalty(query, owner);
}

double _task_boost(std::string_view query, const Hit& hit) { return _task_boost(QueryContext(query), hit); }

std::pair<double, std::string> _member_priority(const QueryContext& query, const Doc& doc) {
  // The score passed in is 0.0 because _task_boost does not read it. Equal boosts are ordered by
  // symbol when the pairs are compared.
  return {_task_boost(query, Hit{doc.symbol, doc.kind, 0.0, doc.text}), doc.symbol};
}

std::pair<double, std::string> _member_priority(std::string_view query, const Doc& doc) {
  return _member_priority(QueryContext(query), doc);
}

Hit _expanded_hit(double base, const Doc& doc, double factor, double extra) {
  // With base 0.5, factor 0.8 and extra 0.02 the new hit scores 0.42.
  return Hit{doc.symbol, doc.kind, base * factor + extra, doc.text};
}

}  // namespace serve::semantic_search
