// The small additive signals that separate fused retrieval candidates: a
// lexical and structural tie-breaker, owner-class compatibility, the
// intent-aware call-shape boost, the member sort key of a type, and the hit
// record of an expanded symbol.
//
//   QueryContext task("Создай эскиз");        // tokens, intent, classes once
//   _task_boost(task, hit)                     // e.g. 0.075 for a method Add
//   _structural_boost(task, "IPart7.Name", "member", hints)   // < 0.02
//
// Each function also takes the raw task text (it then derives the context
// itself). Pure; the only shared data are read-only tables and the owner-class
// caches. Safe from any thread.
#pragma once

#include "serve/graph/string_hash.h"
#include "serve/retrieval/graph_hints.h"
#include "serve/retrieval/query_intent.h"
#include "serve/retrieval/retriever.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace serve::semantic_search {

// The distinct lower-case tokens of the symbol terms of a symbol, of its
// member part (after the last ".") and of its owner part (before it).
struct SymbolTerms {
  std::vector<std::string> symbol;
  std::vector<std::string> member;
  std::vector<std::string> owner;
};

// What the signals need of a task, computed once per query. It remembers
// the terms of the symbols it was asked about, so one context serves one
// thread at a time.
class QueryContext {
 public:
  explicit QueryContext(std::string_view query);

  std::string text;                        // the raw task
  std::unordered_set<std::string> tokens;  // tokens of _query_text(text)
  std::string intent;                      // task_intent(text)
  OwnerClasses classes;                    // _query_owner_classes(text)

  const SymbolTerms& terms(std::string_view symbol) const;

 private:
  mutable serve::graph_search::StringMap<SymbolTerms> terms_;
};

double _structural_boost(const QueryContext& query, std::string_view symbol, std::string_view kind,
                         const GraphHints& hints);
double _structural_boost(std::string_view query, std::string_view symbol, std::string_view kind,
                         const GraphHints& hints);

// 0.012 when the owner's class is one the task names, -0.03 when the task
// names classes and the owner's class is another, else 0.0.
double _owner_penalty(const QueryContext& query, std::string_view owner);
double _owner_penalty(std::string_view query, std::string_view owner);

double _task_boost(const QueryContext& query, const Hit& hit);
double _task_boost(std::string_view query, const Hit& hit);

// (task boost of the Doc as a hit of score 0.0, symbol): sort descending.
std::pair<double, std::string> _member_priority(const QueryContext& query, const Doc& doc);
std::pair<double, std::string> _member_priority(std::string_view query, const Doc& doc);

// The Doc as a hit scored base x factor + extra.
Hit _expanded_hit(double base, const Doc& doc, double factor, double extra = 0.0);

// The text lower-cased as far as tests for ASCII needles can tell: ASCII
// letters folded in place, unless the text holds one of the two characters
// whose full lower case has ASCII letters (U+0130, U+212A), which go through
// full Unicode lower-casing.
std::string lower_for_ascii_needles(std::string_view text);

// Whether `symbol` looks like a collection type: I, a capital, anything, "s",
// then optionally 7, 3D or 2D.
bool is_collection_type(std::string_view symbol);

}  // namespace serve::semantic_search
