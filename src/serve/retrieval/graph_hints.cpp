#include "serve/retrieval/graph_hints.h"

#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"
#include "serve/foundation/json_lines_parallel.h"
#include "serve/graph/kb_lines.h"

#include <algorithm>
#include <array>
#include <future>
#include <iterator>
#include <thread>

namespace serve::semantic_search {
namespace {

constexpr double MEMBER_TO_OWNER = 1.0;
constexpr double OWNER_TO_MEMBER = 0.9;
constexpr double MEMBER_TO_RETURN = 0.78;
constexpr double RETURN_TO_MEMBER = 0.62;
constexpr double REVERSE_FACTOR = 0.72;
// A corpus with fewer documents than this is scanned for return types on one thread.
constexpr std::size_t PARALLEL_SCAN_DOCS = 20000;
constexpr std::size_t MAX_SCAN_PARTS = 8;

std::optional<double> edge_weight(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, double>, 5> weights{{
      {"api_transition", 0.95},
      {"has_member", 0.86},
      {"returns", 0.78},
      {"has_enum_value", 0.58},
      {"documented_in", 0.18},
  }};
  for (const auto& [name, weight] : weights) {
    if (name == kind) return weight;
  }
  return std::nullopt;
}

const std::vector<Doc>& no_docs() {
  static const std::vector<Doc> empty;
  return empty;
}

std::string_view without_prefix(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  return text;
}

// An id with two or more ":" keeps the part before its second-last ":".
std::string_view without_suffixes(std::string_view id) {
  const auto last = id.rfind(':');
  if (last == std::string_view::npos || last == 0) return id;
  const auto second_last = id.rfind(':', last - 1);
  if (second_last == std::string_view::npos) return id;
  return id.substr(0, second_last);
}

// An edge end as text: falsy values are empty; nothing for any other value
// that is not text (the reading stops there).
std::optional<std::string> edge_end(const kb::Json& row, std::string_view key) {
  const kb::Json& value = kb::field(row, key);
  if (!serve::graph_search::truthy(value)) return std::string();
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// A link the edge file gives, both ends without prefixes and suffixes.
struct EdgeLink {
  std::string src;
  std::string dst;
  double weight = 0.0;
};

// The links of a run of edge lines; `stopped` when a line failed there
// (the links before it stand).
struct EdgeLinks {
  std::vector<EdgeLink> links;
  bool stopped = false;
};

// Reads one edge line into `out`; false when the reading stops there.
bool read_edge_line(kb::KbJsonParser& parser, std::string_view line, std::vector<EdgeLink>& out) {
  if (kb::is_blank(line)) return true;
  const auto row = brevane::text::is_valid_utf8(line) ? parser.parse(line) : std::nullopt;
  if (!row || !row->is_object()) return false;
  const auto from = edge_end(*row, "from");
  const auto to = edge_end(*row, "to");
  const kb::Json& kind = kb::field(*row, "kind");
  if (!from || !to) return false;
  std::string_view src = without_prefix(without_prefix(*from, "type:"), "member:");
  std::string_view dst = without_prefix(without_prefix(without_prefix(*to, "type:"), "member:"), "enum_value:");
  if (src.empty() || dst.empty()) return true;
  const auto weight = kind.is_string() ? edge_weight(kind.get_ref<const std::string&>()) : std::nullopt;
  if (!weight) return true;
  out.push_back({std::string(without_suffixes(src)), std::string(without_suffixes(dst)), *weight});
  return true;
}

EdgeLinks read_edge_part(std::string_view part) {
  EdgeLinks out;
  kb::KbJsonParser parser;
  kb::for_each_line(part, [&](std::string_view line, std::size_t) {
    if (!out.stopped) out.stopped = !read_edge_line(parser, line, out.links);
  });
  return out;
}

// Appends the links of one piece of the edge file to `links`, reading it in
// parts on several threads; true when a line failed there.
bool read_edge_piece(std::string_view piece, std::vector<EdgeLink>& links) {
  std::vector<std::future<EdgeLinks>> reading;
  const std::vector<std::string_view> parts = kb::json_line_parts(piece);
  const auto launch = parts.size() == 1 ? std::launch::deferred : std::launch::async;
  for (const std::string_view part : parts) reading.push_back(std::async(launch, read_edge_part, part));
  bool stopped = false;
  for (auto& part : reading) {
    EdgeLinks read = part.get();
    if (stopped) continue;
    std::move(read.links.begin(), read.links.end(), std::back_inserter(links));
    stopped = read.stopped;
  }
  return stopped;
}

// The links of the edge file up to its first line that fails, none when it
// cannot be read. The file is read a piece at a time, links in file order.
std::vector<EdgeLink> read_edge_links(const fs::path& path) {
  std::vector<EdgeLink> links;
  try {
    brevane::text::LineChunks pieces(path, kb::KB_FILE_PIECE_BYTES);
    while (const auto piece = pieces.next()) {
      if (read_edge_piece(*piece, links)) break;
    }
  } catch (const std::system_error&) {
    links.clear();
  }
  return links;
}

// returned_type_in of every member Doc (nothing for other Docs), on several
// threads for a large corpus.
std::vector<std::optional<std::string>> returned_types(const std::vector<Doc>& docs) {
  std::vector<std::optional<std::string>> types(docs.size());
  auto scan = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      if (docs[i].kind == "member") types[i] = returned_type_in(docs[i].text);
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = docs.size() < PARALLEL_SCAN_DOCS ? 1 : std::min<std::size_t>(MAX_SCAN_PARTS, cores);
  const std::size_t step = docs.size() / count + 1;
  std::vector<std::future<void>> scanning;
  for (std::size_t first = step; first < docs.size(); first += step) {
    scanning.push_back(std::async(std::launch::async, scan, first, std::min(docs.size(), first + step)));
  }
  scan(0, std::min(docs.size(), step));
  for (auto& part : scanning) part.get();
  return types;
}

}  // namespace

GraphHints::GraphHints(DocList docs) : docs_(std::move(docs)) {
  if (!docs_) return;
  // Room for the member links of a corpus made mostly of members, so the
  // tables do not grow step by step while the hints are built.
  const std::size_t size = docs_->size();
  by_symbol_.reserve(size);
  node_ids_.reserve(size);
  link_slot_.reserve(4 * size);
  member_owner_.reserve(size);
  member_returns_.reserve(size);
  for (std::uint32_t i = 0; i < docs_->size(); ++i) by_symbol_.insert_or_assign((*docs_)[i].symbol, i);
}

const Doc* GraphHints::doc(std::string_view symbol) const {
  const auto it = by_symbol_.find(symbol);
  return it == by_symbol_.end() ? nullptr : &(*docs_)[it->second];
}

const std::vector<Doc>& GraphHints::docs() const { return docs_ ? *docs_ : no_docs(); }

std::uint32_t GraphHints::intern(std::string_view name) {
  const auto it = node_ids_.find(name);
  if (it != node_ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(node_names_.size());
  node_ids_.emplace(std::string(name), id);
  node_names_.emplace_back(name);
  node_known_.push_back(knows(name));
  links_.emplace_back();
  return id;
}

void GraphHints::add_link(std::string_view src, std::string_view dst, double weight) {
  if (src.empty() || dst.empty() || src == dst) return;
  const std::uint32_t from = intern(src);
  const std::uint32_t to = intern(dst);
  const std::uint64_t key = (static_cast<std::uint64_t>(from) << 32) | to;
  auto [slot, inserted] = link_slot_.try_emplace(key, static_cast<std::uint32_t>(links_[from].size()));
  if (inserted) links_[from].push_back(Link{to, 0.0, false});
  Link& link = links_[from][slot->second];
  const double current = link.weighted ? link.weight : 0.0;
  if (weight > current) {
    link.weight = weight;
    link.weighted = true;
  }
}

void GraphHints::reserve_links(std::size_t more) { link_slot_.reserve(link_slot_.size() + more); }

std::optional<double> GraphHints::weight(std::string_view src, std::string_view dst) const {
  const auto from = node_id(src);
  const auto to = node_id(dst);
  if (!from || !to) return std::nullopt;
  const auto it = link_slot_.find((static_cast<std::uint64_t>(*from) << 32) | *to);
  if (it == link_slot_.end()) return std::nullopt;
  const Link& link = links_[*from][it->second];
  return link.weighted ? std::optional<double>(link.weight) : std::nullopt;
}

std::vector<std::string_view> GraphHints::neighbors(std::string_view src) const {
  std::vector<std::string_view> out;
  if (const auto id = node_id(src)) {
    for (const Link& link : links_[*id]) out.emplace_back(node_names_[link.target]);
  }
  return out;
}

ScoreList GraphHints::neighbor_weights(std::string_view src) const {
  ScoreList out;
  if (const auto id = node_id(src)) {
    for (const Link& link : links_[*id]) {
      if (link.weighted) out.emplace_back(node_names_[link.target], link.weight);
    }
  }
  return out;
}

std::optional<std::uint32_t> GraphHints::node_id(std::string_view name) const {
  const auto it = node_ids_.find(name);
  if (it == node_ids_.end()) return std::nullopt;
  return it->second;
}

void GraphHints::add_member(const std::string& symbol, const std::string& owner) {
  auto& members = owner_members_[owner];
  if (std::find(members.begin(), members.end(), symbol) == members.end()) members.push_back(symbol);
  member_owner_.insert_or_assign(symbol, owner);
}

void GraphHints::set_member_return(const std::string& symbol, const std::string& type) {
  member_returns_.insert_or_assign(symbol, type);
}

std::span<const std::string> GraphHints::owner_members(std::string_view owner) const {
  const auto it = owner_members_.find(owner);
  if (it == owner_members_.end()) return {};
  return it->second;
}

const std::string* GraphHints::member_owner(std::string_view symbol) const {
  const auto it = member_owner_.find(symbol);
  return it == member_owner_.end() ? nullptr : &it->second;
}

const std::string* GraphHints::member_returns(std::string_view symbol) const {
  const auto it = member_returns_.find(symbol);
  return it == member_returns_.end() ? nullptr : &it->second;
}

void _hint_edge(GraphHints& hints, std::string_view src, std::string_view dst, double weight) {
  hints.add_link(src, dst, weight);
}

std::optional<std::string> returned_type_in(std::string_view member_text) {
  static const brevane::text::Pattern returns(R"(\breturns\s+([A-Za-z_][A-Za-z0-9_]*)\b)");
  static constexpr std::array<std::string_view, 7> not_a_type{"long", "void", "double", "VARIANT", "VARIANT_BOOL",
                                                              "BSTR", "params"};
  const auto match = returns.search(member_text);
  if (!match || !match->matched(1)) return std::nullopt;
  const std::string_view name = match->group(1);
  if (std::find(not_a_type.begin(), not_a_type.end(), name) != not_a_type.end()) return std::nullopt;
  return std::string(name);
}

GraphHints _build_graph_hints(DocList docs, const fs::path& edges_path) {
  // The edge file is read while the member links are made.
  auto edges = std::async(std::launch::async, read_edge_links,
                          edges_path.empty() ? serve::config::settings().GRAPH_EDGES : edges_path);
  GraphHints hints(docs);
  const std::vector<std::optional<std::string>> returns = returned_types(hints.docs());
  for (std::size_t i = 0; i < hints.docs().size(); ++i) {
    const Doc& doc = hints.docs()[i];
    if (doc.kind != "member") continue;
    const auto dot = doc.symbol.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string owner = doc.symbol.substr(0, dot);
    hints.add_member(doc.symbol, owner);
    _hint_edge(hints, doc.symbol, owner, MEMBER_TO_OWNER);
    _hint_edge(hints, owner, doc.symbol, OWNER_TO_MEMBER);
    if (const auto& type = returns[i]) {
      hints.set_member_return(doc.symbol, *type);
      _hint_edge(hints, doc.symbol, *type, MEMBER_TO_RETURN);
      _hint_edge(hints, *type, doc.symbol, RETURN_TO_MEMBER);
    }
  }
  const std::vector<EdgeLink> links = edges.get();
  hints.reserve_links(2 * links.size());
  for (const EdgeLink& link : links) {
    _hint_edge(hints, link.src, link.dst, link.weight);
    _hint_edge(hints, link.dst, link.src, link.weight * REVERSE_FACTOR);
  }
  return hints;
}

namespace {

// Positions of the `limit` best entries (value desc, earlier first).
template <class Value>
std::vector<std::size_t> best_positions(const std::vector<Value>& values, std::size_t limit) {
  std::vector<std::size_t> rank(values.size());
  for (std::size_t i = 0; i < rank.size(); ++i) rank[i] = i;
  const auto better = [&](std::size_t a, std::size_t b) {
    return values[a] > values[b] || (!(values[b] > values[a]) && a < b);
  };
  const std::size_t take = std::min(limit, rank.size());
  std::partial_sort(rank.begin(), rank.begin() + static_cast<std::ptrdiff_t>(take), rank.end(), better);
  rank.resize(take);
  return rank;
}

// Node ids with scores, in first-insertion order.
struct NodeScores {
  std::vector<std::uint32_t> ids;
  std::vector<double> values;

  // The `limit` best entries, best first (earlier first among equals);
  // unchanged when limit <= 0 or there are no more entries.
  void keep_top(std::int64_t limit) {
    if (limit <= 0 || ids.size() <= static_cast<std::size_t>(limit)) return;
    NodeScores top;
    for (const std::size_t i : best_positions(values, static_cast<std::size_t>(limit))) {
      top.ids.push_back(ids[i]);
      top.values.push_back(values[i]);
    }
    *this = std::move(top);
  }
};

// Builds one round's NodeScores; finding an id's entry is one array read
// (a per-thread table indexed by node id, cleared after every round).
class RoundAccumulator {
 public:
  explicit RoundAccumulator(std::size_t id_count) : slot_(table(id_count)) {}
  ~RoundAccumulator() { clear_slots(); }
  RoundAccumulator(const RoundAccumulator&) = delete;
  RoundAccumulator& operator=(const RoundAccumulator&) = delete;

  void add(std::uint32_t id, double amount) {
    std::uint32_t& slot = slot_[id];
    if (slot == 0) {
      scores_.ids.push_back(id);
      scores_.values.push_back(0.0);
      slot = static_cast<std::uint32_t>(scores_.ids.size());
    }
    scores_.values[slot - 1] += amount;
  }

  NodeScores take() {
    clear_slots();
    return std::move(scores_);
  }

 private:
  static std::vector<std::uint32_t>& table(std::size_t id_count) {
    thread_local std::vector<std::uint32_t> slots;
    if (slots.size() < id_count) slots.resize(id_count, 0);
    return slots;
  }
  void clear_slots() {
    for (const std::uint32_t id : scores_.ids) slot_[id] = 0;
  }

  std::vector<std::uint32_t>& slot_;  // id -> 1 + position in scores_, 0: absent
  NodeScores scores_;
};

}  // namespace

ScoreList _top_items(const ScoreList& scores, std::int64_t limit) {
  if (limit <= 0 || scores.size() <= static_cast<std::size_t>(limit)) return scores;
  std::vector<double> values;
  values.reserve(scores.size());
  for (const auto& entry : scores) values.push_back(entry.second);
  ScoreList out;
  for (const std::size_t i : best_positions(values, static_cast<std::size_t>(limit))) out.push_back(scores[i]);
  return out;
}

ScoreList _ppr_scores(const ScoreList& seed_scores, const GraphHints& hints, std::int64_t iterations, double damping,
                      std::int64_t max_nodes) {
  if (seed_scores.empty()) return {};
  // Seeds that are no graph node get ids past the graph's; they have no links.
  std::vector<std::uint32_t> seed_ids;
  std::vector<std::string> extra_names;
  const auto graph_nodes = static_cast<std::uint32_t>(hints.node_count());
  double total = 0.0;
  for (const auto& [name, score] : seed_scores) {
    if (const auto id = hints.node_id(name)) {
      seed_ids.push_back(*id);
    } else {
      seed_ids.push_back(graph_nodes + static_cast<std::uint32_t>(extra_names.size()));
      extra_names.push_back(name);
    }
    total += std::max(0.0, score);
  }
  if (total == 0.0) total = 1.0;
  std::vector<double> teleport;
  for (const auto& entry : seed_scores) teleport.push_back(std::max(0.0, entry.second) / total);

  // Seed names are distinct, and so are their ids.
  NodeScores scores{seed_ids, teleport};
  const std::size_t id_count = graph_nodes + extra_names.size();
  for (std::int64_t round = 0; round < std::max<std::int64_t>(1, iterations); ++round) {
    RoundAccumulator next(id_count);
    for (std::size_t i = 0; i < seed_ids.size(); ++i) next.add(seed_ids[i], (1.0 - damping) * teleport[i]);
    for (std::size_t i = 0; i < scores.ids.size(); ++i) {
      const std::uint32_t src = scores.ids[i];
      if (src >= graph_nodes) continue;
      const auto links = hints.links_of(src);
      double denom = 0.0;
      bool any = false;
      for (const Link& link : links) {
        if (!link.weighted) continue;
        any = true;
        denom += std::max(0.0, link.weight);
      }
      if (!any) continue;
      if (denom == 0.0) denom = 1.0;
      const double val = scores.values[i];
      for (const Link& link : links) {
        if (!link.weighted || !hints.node_known(link.target)) continue;
        next.add(link.target, ((damping * val) * std::max(0.0, link.weight)) / denom);
      }
    }
    scores = next.take();
    scores.keep_top(max_nodes);
  }

  ScoreList out;
  out.reserve(scores.ids.size());
  for (std::size_t i = 0; i < scores.ids.size(); ++i) {
    const std::uint32_t id = scores.ids[i];
    out.emplace_back(id < graph_nodes ? hints.node_name(id) : extra_names[id - graph_nodes], scores.values[i]);
  }
  return out;
}

}  // namespace serve::semantic_search
