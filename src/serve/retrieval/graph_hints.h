// Graph signals over API symbol names for retrieval: a weighted directed
// graph derived from the corpus (member <-> owner, member <-> returned type)
// and the knowledge-base edge file, the member maps, and a sparse
// personalised PageRank seeded with retrieval scores.
//
//   GraphHints hints = graph_hints_for(docs);            // configured edge file
//   hints.member_owner("IPart7.Name")                    // "IPart7"
//   auto ppr = _ppr_scores({{"IPart7", 1.0}}, hints, 8, 0.72, 900);
//
// Nodes are plain names compared exactly; links carry the largest weight
// ever offered and keep the order in which they were first added. A record
// is complete when built and only read afterwards: any number of threads may
// read one record. It shares the immutable corpus it was built from.
#pragma once

#include "serve/graph/string_hash.h"
#include "serve/retrieval/corpus.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace serve::semantic_search {

namespace fs = std::filesystem;

// An insertion-ordered map text -> score (keys unique).
using ScoreList = std::vector<std::pair<std::string, double>>;

struct Link {
  std::uint32_t target = 0;  // node id
  double weight = 0.0;
  bool weighted = false;  // false: joined the neighbour set without a positive weight
};

class GraphHints {
 public:
  GraphHints() = default;  // empty record
  // A record whose by_symbol holds every Doc of `docs` by symbol (a later Doc
  // of the same symbol replaces an earlier one), with no links yet.
  explicit GraphHints(DocList docs);

  // --- by_symbol
  const Doc* doc(std::string_view symbol) const;
  bool knows(std::string_view symbol) const { return doc(symbol) != nullptr; }
  std::size_t symbol_count() const { return by_symbol_.size(); }
  const std::vector<Doc>& docs() const;

  // --- links
  // Adds `dst` to the neighbours of `src` and stores `weight` when it is
  // larger than the link's current weight (absent: 0.0). Empty ends and
  // self-links are ignored.
  void add_link(std::string_view src, std::string_view dst, double weight);
  // Room for `more` links beyond those held, before adding many at once.
  void reserve_links(std::size_t more);
  // The stored weight of the link, or nothing.
  std::optional<double> weight(std::string_view src, std::string_view dst) const;
  // The neighbours of `src` in first-link order (empty when none).
  std::vector<std::string_view> neighbors(std::string_view src) const;
  // The weighted links of `src` in first-link order (neighbor_weights).
  ScoreList neighbor_weights(std::string_view src) const;

  // Node ids for the PageRank.
  std::optional<std::uint32_t> node_id(std::string_view name) const;
  std::span<const Link> links_of(std::uint32_t node) const { return links_[node]; }
  const std::string& node_name(std::uint32_t node) const { return node_names_[node]; }
  bool node_known(std::uint32_t node) const { return node_known_[node]; }
  std::size_t node_count() const { return node_names_.size(); }

  // --- member maps
  void add_member(const std::string& symbol, const std::string& owner);
  void set_member_return(const std::string& symbol, const std::string& type);
  // The member symbols of `owner` (each once, first-seen order); empty when none.
  std::span<const std::string> owner_members(std::string_view owner) const;
  const std::string* member_owner(std::string_view symbol) const;
  const std::string* member_returns(std::string_view symbol) const;

 private:
  std::uint32_t intern(std::string_view name);

  DocList docs_;
  serve::graph_search::StringMap<std::uint32_t> by_symbol_;  // symbol -> index in docs_
  serve::graph_search::StringMap<std::uint32_t> node_ids_;
  std::vector<std::string> node_names_;
  std::vector<bool> node_known_;
  std::vector<std::vector<Link>> links_;
  std::unordered_map<std::uint64_t, std::uint32_t> link_slot_;  // (src << 32 | dst) -> index in links_[src]
  serve::graph_search::StringMap<std::vector<std::string>> owner_members_;
  serve::graph_search::StringMap<std::string> member_owner_;
  serve::graph_search::StringMap<std::string> member_returns_;
};

// Adds or strengthens one directed link.
void _hint_edge(GraphHints& hints, std::string_view src, std::string_view dst, double weight);

// The return type name a member Doc's text names after "returns", or
// nothing: no match, one of the primitive names long, void, double, VARIANT,
// VARIANT_BOOL, BSTR, or "params" (the next field label, which stands there
// when the member has no return type).
std::optional<std::string> returned_type_in(std::string_view member_text);

// Builds the whole record: member links from `docs`, then the links of the
// edge file at `edges_path` (empty: the configured GRAPH_EDGES). Reading the
// edge file stops silently at its first bad line and keeps what it read.
GraphHints _build_graph_hints(DocList docs, const fs::path& edges_path = {});
inline GraphHints graph_hints_for(DocList docs, const fs::path& edges_path = {}) {
  return _build_graph_hints(std::move(docs), edges_path);
}

// The `limit` entries with the largest values, best first, earlier entries
// winning ties; `scores` unchanged when limit <= 0 or it has no more entries.
ScoreList _top_items(const ScoreList& scores, std::int64_t limit);

// Personalised PageRank seeded with `seed_scores` over the weighted links,
// max(1, iterations) rounds, spreading only to known symbols, at most
// `max_nodes` names kept per round (<= 0: no cut).
ScoreList _ppr_scores(const ScoreList& seed_scores, const GraphHints& hints, std::int64_t iterations, double damping,
                      std::int64_t max_nodes);

}  // namespace serve::semantic_search
