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
// read one record. It shares the immutable corpus it was built from and
// refers to the corpus's symbols and texts in place, so the corpus's strings
// must stay where they are while the corpus lives; names from elsewhere are
// copied into the record.
#pragma once

#include "serve/retrieval/corpus.h"
#include "serve/foundation/id_index.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serve::semantic_search {

namespace fs = std::filesystem;

// An insertion-ordered map text -> score (keys unique).
using ScoreList = std::vector<std::pair<std::string, double>>;

// Rows of ids, one run of values per key id (compressed sparse rows).
struct IdRows {
  std::vector<std::uint32_t> offsets{0};  // the row of key k is values[offsets[k], offsets[k + 1])
  std::vector<std::uint32_t> values;
  // Empty for a key past the rows held.
  std::span<const std::uint32_t> row(std::uint32_t key) const;
};

// The links of one node in first-link order.
struct LinkRow {
  std::span<const std::uint32_t> targets;  // node ids
  std::span<const double> weights;         // 0.0: joined the neighbour set without a positive weight
};

// One offered (key, value) pair of ids, with the weight offered for it.
struct IdOffer {
  std::uint32_t key = 0;
  std::uint32_t value = 0;
  double weight = 0.0;
};

class GraphHints;
struct EdgeLinks;
// Builds the whole record: member links from `docs`, then the links of the
// edge file at `edges_path` (empty: the configured GRAPH_EDGES). Reading the
// edge file stops silently at its first bad line and keeps what it read.
GraphHints _build_graph_hints(DocList docs, const fs::path& edges_path = {});

class GraphHints {
 public:
  GraphHints() = default;  // empty record
  // A record whose by_symbol holds every Doc of `docs` by symbol (a later Doc
  // of the same symbol replaces an earlier one), with no links yet.
  explicit GraphHints(DocList docs);

  // --- by_symbol
  const Doc* doc(std::string_view symbol) const;
  bool knows(std::string_view symbol) const { return doc(symbol) != nullptr; }
  const std::vector<Doc>& docs() const;

  // --- links
  // Adds `dst` to the neighbours of `src` and stores `weight` when it is
  // larger than the link's current weight (absent: 0.0). Empty ends and
  // self-links are ignored. Takes time in proportion to the links held:
  // _build_graph_hints adds a whole graph at once.
  void add_link(std::string_view src, std::string_view dst, double weight);
  // The stored weight of the link, or nothing.
  std::optional<double> weight(std::string_view src, std::string_view dst) const;
  // The neighbours of `src` in first-link order (empty when none).
  std::vector<std::string_view> neighbors(std::string_view src) const;
  // The weighted links of `src` in first-link order (neighbor_weights).
  ScoreList neighbor_weights(std::string_view src) const;

  // Ids for the PageRank: every name the record holds has one below
  // id_count(); the nodes are the names that end a link.
  std::optional<std::uint32_t> node_id(std::string_view name) const;
  std::size_t id_count() const { return names_.size(); }
  LinkRow links_of(std::uint32_t id) const;
  std::string_view node_name(std::uint32_t id) const { return names_[id]; }
  bool node_known(std::uint32_t id) const { return doc_of_[id] != NONE; }
  std::size_t node_count() const { return node_count_; }

  // --- member maps
  // Like add_link, each call takes time in proportion to the members held.
  void add_member(std::string_view symbol, std::string_view owner);
  void set_member_return(std::string_view symbol, std::string_view type);
  // The member symbols of `owner` (each once, first-seen order); empty when none.
  std::vector<std::string_view> owner_members(std::string_view owner) const;
  // Valid while the record lives unchanged.
  const std::string_view* member_owner(std::string_view symbol) const;
  const std::string_view* member_returns(std::string_view symbol) const;

 private:
  friend GraphHints _build_graph_hints(DocList docs, const fs::path& edges_path);
  static constexpr std::uint32_t NONE = NameIndex::NONE;

  std::uint32_t find(std::string_view name) const;
  // The id of `name`, new when not held; a new name that is not `lasting`
  // (a view into the corpus) is copied into the record.
  std::uint32_t intern(std::string_view name, bool lasting);
  // Adds the link to `offers` when both ends are non-empty and differ.
  void offer_link(std::vector<IdOffer>& offers, std::string_view src, std::string_view dst, double weight,
                  bool lasting);
  // Adds a link between two held names to `offers`, both ends now nodes.
  void offer_link(std::vector<IdOffer>& offers, IdOffer link);
  // The member maps, and the member links of the corpus (`returns`: the
  // return type of each Doc, empty when none) added to `links`.
  void add_member_links(std::vector<IdOffer>& links, const std::vector<std::string_view>& returns);
  // The links one part of the edge file gives, both ways, added to `links`.
  void add_edge_links(std::vector<IdOffer>& links, const EdgeLinks& part);
  void merge_links(std::vector<IdOffer> offers);
  // Drops the room the name tables grew beyond their size.
  void shrink_to_fit();

  DocList docs_;
  // Names are views into the corpus or into arena_.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  std::vector<std::string_view> names_;
  NameIndex index_;                    // name -> id
  std::vector<std::uint32_t> doc_of_;  // id -> index in docs_ or NONE
  std::vector<bool> is_node_;
  std::size_t node_count_ = 0;
  IdRows links_;
  std::vector<double> weights_;  // aligned with links_.values
  IdRows owner_members_;
  std::vector<std::uint32_t> member_owner_;    // id -> id or NONE
  std::vector<std::uint32_t> member_returns_;  // id -> id or NONE
};

// Adds or strengthens one directed link.
void _hint_edge(GraphHints& hints, std::string_view src, std::string_view dst, double weight);

// The return type name a member Doc's text names after "returns", or
// nothing: no match, one of the primitive names long, void, double, VARIANT,
// VARIANT_BOOL, BSTR, or "params" (the next field label, which stands there
// when the member has no return type).
std::optional<std::string> returned_type_in(std::string_view member_text);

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
