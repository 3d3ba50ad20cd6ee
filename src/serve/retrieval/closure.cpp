/*
 * Turns retrieval hits into one ranked, bounded list of API symbols. Each hit gets a base score
 * from its own score and its position, and related symbols receive a scaled share of it: a
 * member's owner and return type, a type's foremost members and their return types, and the graph
 * neighbours relevant to the query. ScoreMap gathers the candidates, drops those the index does
 * not hold and keeps the highest score per symbol, so the final sort sees each symbol once.
 */
#include "serve/retrieval/closure.h"

#include "brevane/text/unicode.h"
#include "serve/retrieval/rerank.h"

#include <algorithm>

namespace serve::semantic_search {
namespace {

constexpr double OWNER_FACTOR = 0.98;
constexpr double RETURN_FACTOR = 0.92;
constexpr double MEMBER_FACTOR = 0.72;
constexpr std::size_t MEMBERS_PER_TYPE = 8;
constexpr double MEMBER_RETURN_FACTOR = 0.62;
constexpr double NEIGHBOUR_THRESHOLD = 0.015;
constexpr double NEIGHBOUR_FACTOR = 0.45;

bool field_is(const serve::verify::Node& node, std::string_view key, std::string_view value) {
  return kb::text_field(node, key) == value;
}

// The best score of each recorded symbol, in first-record order.
class ScoreMap {
 public:
  explicit ScoreMap(const serve::verify::Index& ix) : ix_(ix) {}

  // Known symbols are tested first, so a repeat costs one map lookup and skips the index check. A
  // lower score for a known symbol is ignored. Scores are never summed, so being reached by many
  // paths does not raise a symbol.
  void add(std::string_view symbol, double score) {
    if (symbol.empty()) return;
    const auto it = positions_.find(symbol);
    if (it != positions_.end()) {
      if (score > entries_[it->second].second) entries_[it->second].second = score;
      return;
    }
    if (!index_has_symbol(ix_, symbol)) return;
    positions_.emplace(std::string(symbol), entries_.size());
    entries_.emplace_back(std::string(symbol), score);
  }
  void add(const std::string_view* symbol, double score) {
    if (symbol) add(*symbol, score);
  }

  // Empties entries_ while positions_ keeps its old indices, so nothing may be added after this
  // call.
  ScoreList take() { return std::move(entries_); }

 private:
  const serve::verify::Index& ix_;
  ScoreList entries_;
  serve::graph_search::StringMap<std::size_t> positions_;
};

}  // namespace

// Splits at the last dot, so in "A.B.C" the owner is "A.B". Each lookup result is compared again
// with the exact spelling, which rejects a node found under different letter case.
bool index_has_symbol(const serve::verify::Index& ix, std::string_view symbol) {
  const auto dot = symbol.rfind('.');
  if (dot == std::string_view::npos) {
    if (const auto* node = ix.type_node(symbol); node && field_is(*node, "name", symbol)) return true;
    const auto* values = ix.enums().find(brevane::text::lower(symbol));
    return values && !values->empty() && field_is(values->begin()->second, "enum", symbol);
  }
  const std::string_view owner = symbol.substr(0, dot);
  const std::string_view name = symbol.substr(dot + 1);
  for (const auto& node : ix.member_nodes(owner, name)) {
    if (field_is(node, "owner", owner) && field_is(node, "name", name)) return true;
  }
  const auto* value = ix.enum_value_node(name, owner);
  return value && field_is(*value, "enum", owner) && field_is(*value, "name", name);
}

std::vector<std::string> api_closure_symbols(const serve::verify::Index& ix, const std::vector<Hit>& hits,
                                             std::string_view query, const GraphHints& hints,
                                             std::int64_t max_symbols) {
  const QueryContext task(query);
  ScoreMap scores(ix);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const Hit& hit = hits[i];
    const double rank = static_cast<double>(i + 1);
    // The position bonus shrinks down the list: a score of 0.5 gives 0.833 in first place and 0.75
    // in second.
    const double base = hit.score + 1.0 / (rank + 2.0);
    scores.add(hit.symbol, base);
    if (hit.kind == "member") {
      scores.add(hints.member_owner(hit.symbol), base * OWNER_FACTOR);
      scores.add(hints.member_returns(hit.symbol), base * RETURN_FACTOR);
    }
    if (hit.kind == "type") {
      std::vector<std::pair<std::pair<double, std::string>, const Doc*>> members;
      for (const auto& symbol : hints.owner_members(hit.symbol)) {
        if (const Doc* doc = hints.doc(symbol)) members.emplace_back(_member_priority(task, *doc), doc);
      }
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      members.resize(std::min(members.size(), MEMBERS_PER_TYPE));
      for (const auto& [priority, doc] : members) {
        // With base 1.0 and priority 0.1 the member gets 0.82, while its return type gets 0.62
        // without the priority.
        scores.add(doc->symbol, base * MEMBER_FACTOR + priority.first);
        scores.add(hints.member_returns(doc->symbol), base * MEMBER_RETURN_FACTOR);
      }
    }
    auto neighbours = hints.neighbors(hit.symbol);
    std::sort(neighbours.begin(), neighbours.end());
    for (const auto neighbour : neighbours) {
      const Doc* doc = hints.doc(neighbour);
      if (!doc) continue;
      const double rel = _structural_boost(task, doc->symbol, doc->kind, hints) +
                         _task_boost(task, Hit{doc->symbol, doc->kind, 0.0, doc->text});
      if (rel > NEIGHBOUR_THRESHOLD) scores.add(doc->symbol, base * NEIGHBOUR_FACTOR + rel);
    }
  }

  ScoreList entries = scores.take();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  });
  std::vector<std::string> out;
  // Clamping comes before the cast, since a negative limit would otherwise become a huge unsigned
  // one.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, max_symbols));
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) out.push_back(std::move(entries[i].first));
  return out;
}

}  // namespace serve::semantic_search
