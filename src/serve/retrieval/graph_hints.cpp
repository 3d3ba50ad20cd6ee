#include "serve/retrieval/graph_hints.h"

#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"
#include "serve/foundation/json_lines_parallel.h"
#include "serve/graph/kb_lines.h"

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <numeric>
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

constexpr std::array<std::pair<std::string_view, double>, 5> EDGE_WEIGHTS{{
    {"api_transition", 0.95},
    {"has_member", 0.86},
    {"returns", 0.78},
    {"has_enum_value", 0.58},
    {"documented_in", 0.18},
}};

// The place of an edge kind in EDGE_WEIGHTS, or nothing for a kind without a weight.
std::optional<std::uint8_t> edge_kind(std::string_view kind) {
  for (std::uint8_t i = 0; i < EDGE_WEIGHTS.size(); ++i) {
    if (EDGE_WEIGHTS[i].first == kind) return i;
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
std::optional<std::string_view> edge_end(const kb::Json& row, std::string_view key) {
  const kb::Json& value = kb::field(row, key);
  if (!serve::graph_search::truthy(value)) return std::string_view();
  if (!value.is_string()) return std::nullopt;
  return value.get_ref<const std::string&>();
}

}  // namespace

// The id a record holds for a name, or NameIndex::NONE.
using NameLookup = std::function<std::uint32_t(std::string_view)>;

// The links of a run of edge lines, both ends without prefixes and
// suffixes; `stopped` when a line failed there (the links before it stand).
// An end is the record's id of its name or, for a name the record does not
// hold, SPELLED | k for the k-th name spelled out in `names`.
struct EdgeLinks {
  static constexpr std::uint32_t SPELLED = 1u << 31;
  struct Link {
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint8_t kind = 0;  // place in EDGE_WEIGHTS
  };
  std::vector<Link> links;
  std::string names;
  std::vector<std::uint32_t> name_ends;  // where the k-th spelled name ends in `names`
  bool stopped = false;

  std::uint32_t end_of(std::string_view name, const NameLookup& find) {
    const std::uint32_t id = find(name);
    if (id != NameIndex::NONE) return id;
    names += name;
    name_ends.push_back(static_cast<std::uint32_t>(names.size()));
    return SPELLED | static_cast<std::uint32_t>(name_ends.size() - 1);
  }
  // The name of a SPELLED end.
  std::string_view spelled(std::uint32_t end) const {
    const std::uint32_t k = end & ~SPELLED;
    const std::uint32_t start = k == 0 ? 0 : name_ends[k - 1];
    return std::string_view(names).substr(start, name_ends[k] - start);
  }
};

namespace {

// Reads one edge line into `out`; false when the reading stops there.
bool read_edge_line(kb::KbJsonParser& parser, std::string_view line, const NameLookup& find, EdgeLinks& out) {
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
  const auto weighed = kind.is_string() ? edge_kind(kind.get_ref<const std::string&>()) : std::nullopt;
  if (!weighed) return true;
  src = without_suffixes(src);
  dst = without_suffixes(dst);
  // Links with an empty end or to themselves are no links.
  if (src.empty() || dst.empty() || src == dst) return true;
  out.links.push_back({out.end_of(src, find), out.end_of(dst, find), *weighed});
  return true;
}

EdgeLinks read_edge_part(std::string_view part, const NameLookup& find) {
  EdgeLinks out;
  kb::KbJsonParser parser;
  kb::for_each_line(part, [&](std::string_view line, std::size_t) {
    if (!out.stopped) out.stopped = !read_edge_line(parser, line, find, out);
  });
  out.links.shrink_to_fit();
  return out;
}

// Appends the links of one piece of the edge file to `links`, reading it in
// parts on several threads (`find` is called from all of them); true when a
// line failed there.
bool read_edge_piece(std::string_view piece, const NameLookup& find, std::vector<EdgeLinks>& links) {
  const auto read_part = [&find](std::string_view part, std::size_t) { return read_edge_part(part, find); };
  bool stopped = false;
  for (auto& part : kb::read_line_parts(piece, 0, read_part)) {
    EdgeLinks read = part.get();
    if (stopped) continue;
    stopped = read.stopped;
    links.push_back(std::move(read));
  }
  return stopped;
}

// The links of the edge file up to its first line that fails, in file order,
// none when it cannot be read. The file is read a piece at a time.
std::vector<EdgeLinks> read_edge_links(const fs::path& path, const NameLookup& find) {
  std::vector<EdgeLinks> links;
  try {
    brevane::text::LineChunks pieces(path, kb::KB_FILE_PIECE_BYTES);
    while (const auto piece = pieces.next()) {
      if (read_edge_piece(*piece, find, links)) break;
    }
  } catch (const std::system_error&) {
    links.clear();
  }
  return links;
}

// The return type name of returned_type_in, in place; empty when none.
std::string_view returned_type_name(std::string_view member_text) {
  static const brevane::text::Pattern returns(R"(\breturns\s+([A-Za-z_][A-Za-z0-9_]*)\b)");
  static constexpr std::array<std::string_view, 7> not_a_type{"long", "void", "double", "VARIANT", "VARIANT_BOOL",
                                                              "BSTR", "params"};
  const auto match = returns.search(member_text);
  if (!match || !match->matched(1)) return {};
  const std::string_view name = match->group(1);
  if (std::find(not_a_type.begin(), not_a_type.end(), name) != not_a_type.end()) return {};
  return name;
}

// returned_type_name of every member Doc (empty for other Docs), on several
// threads for a large corpus.
std::vector<std::string_view> returned_types(const std::vector<Doc>& docs) {
  std::vector<std::string_view> types(docs.size());
  auto scan = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      if (docs[i].kind == "member") types[i] = returned_type_name(docs[i].text);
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

constexpr std::uint32_t NO_ID = NameIndex::NONE;

// Values of one key after another (the run of key k from start[k] to
// start[k + 1]), each with its weight when weighed.
struct KeyRuns {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> values;
  std::vector<double> weights;
};

// The values of `rows` and `offers` (keys below `id_count`) by key, the
// values held first, then the offered ones in offer order.
KeyRuns by_key(const IdRows& rows, const std::vector<double>* weights, const std::vector<IdOffer>& offers,
               std::size_t id_count) {
  KeyRuns runs;
  runs.start.assign(id_count + 1, 0);
  for (std::uint32_t key = 0; key + 1 < rows.offsets.size(); ++key) {
    runs.start[key + 1] = static_cast<std::uint32_t>(rows.row(key).size());
  }
  for (const IdOffer& offer : offers) ++runs.start[offer.key + 1];
  std::partial_sum(runs.start.begin(), runs.start.end(), runs.start.begin());
  runs.values.resize(runs.start.back());
  if (weights) runs.weights.resize(runs.values.size());
  std::vector<std::uint32_t> next(runs.start.begin(), runs.start.end() - 1);
  const auto place = [&](std::uint32_t key, std::uint32_t value, double weight) {
    const std::uint32_t at = next[key]++;
    runs.values[at] = value;
    if (weights) runs.weights[at] = weight;
  };
  for (std::uint32_t key = 0; key + 1 < rows.offsets.size(); ++key) {
    for (std::uint32_t i = rows.offsets[key]; i < rows.offsets[key + 1]; ++i) {
      place(key, rows.values[i], weights ? (*weights)[i] : 0.0);
    }
  }
  for (const IdOffer& offer : offers) place(offer.key, offer.value, offer.weight);
  return runs;
}

// Keeps the first of each value in every run, in place; a kept value's
// weight is the largest its run offered, 0.0 when none was positive (a link
// starts at 0.0 and takes each larger weight).
void keep_first_values(KeyRuns& runs, std::size_t id_count) {
  const bool weighed = !runs.weights.empty();
  std::vector<std::uint32_t> kept_at(id_count, NO_ID);  // value -> its place in the current run
  std::uint32_t out = 0;
  for (std::size_t key = 0; key < id_count; ++key) {
    const std::uint32_t first = out;
    for (std::uint32_t i = runs.start[key]; i < runs.start[key + 1]; ++i) {
      const double weight = weighed ? runs.weights[i] : 0.0;
      std::uint32_t& at = kept_at[runs.values[i]];
      if (at == NO_ID) {
        at = out;
        runs.values[out] = runs.values[i];
        if (weighed) runs.weights[out] = 0.0;
        ++out;
      }
      if (weighed && weight > runs.weights[at]) runs.weights[at] = weight;
    }
    for (std::uint32_t i = first; i < out; ++i) kept_at[runs.values[i]] = NO_ID;
    runs.start[key] = first;
  }
  runs.start[id_count] = out;
  runs.values.resize(out);
  runs.values.shrink_to_fit();
  if (weighed) {
    runs.weights.resize(out);
    runs.weights.shrink_to_fit();
  }
}

// Adds `offers` to `rows` (keys and values below `id_count`): each value
// once per key, the values held first, then the new ones in offer order.
// With `weights` (aligned with rows.values) each pair keeps the largest
// weight offered for it, 0.0 when none was positive.
void merge_offers(IdRows& rows, std::vector<double>* weights, std::vector<IdOffer> offers, std::size_t id_count) {
  KeyRuns runs = by_key(rows, weights, offers, id_count);
  offers = {};
  keep_first_values(runs, id_count);
  rows = IdRows{std::move(runs.start), std::move(runs.values)};
  if (weights) *weights = std::move(runs.weights);
}

}  // namespace

std::span<const std::uint32_t> IdRows::row(std::uint32_t key) const {
  if (static_cast<std::size_t>(key) + 1 >= offsets.size()) return {};
  return std::span<const std::uint32_t>(values).subspan(offsets[key], offsets[key + 1] - offsets[key]);
}

GraphHints::GraphHints(DocList docs) : docs_(std::move(docs)) {
  if (!docs_) return;
  // Room for the owners and return types of a corpus made mostly of members.
  const std::size_t names = docs_->size() + docs_->size() / 16;
  index_.reserve(names);
  names_.reserve(names);
  doc_of_.reserve(names);
  is_node_.reserve(names);
  member_owner_.reserve(names);
  member_returns_.reserve(names);
  for (std::uint32_t i = 0; i < docs_->size(); ++i) {
    const std::uint32_t id = intern((*docs_)[i].symbol, true);
    doc_of_[id] = i;
  }
}

const Doc* GraphHints::doc(std::string_view symbol) const {
  const std::uint32_t id = find(symbol);
  return id == NONE || doc_of_[id] == NONE ? nullptr : &(*docs_)[doc_of_[id]];
}

const std::vector<Doc>& GraphHints::docs() const { return docs_ ? *docs_ : no_docs(); }

std::uint32_t GraphHints::find(std::string_view name) const {
  return index_.find(name, [&](std::uint32_t id) { return names_[id]; });
}

std::uint32_t GraphHints::intern(std::string_view name, bool lasting) {
  const std::uint32_t held = find(name);
  if (held != NONE) return held;
  if (name.empty()) {
    name = {};
  } else if (!lasting) {
    if (!arena_) arena_ = std::make_unique<std::pmr::monotonic_buffer_resource>();
    char* copy = static_cast<char*>(arena_->allocate(name.size(), 1));
    name = std::string_view(copy, name.copy(copy, name.size()));
  }
  const auto id = static_cast<std::uint32_t>(names_.size());
  names_.push_back(name);
  index_.insert(name, id);
  doc_of_.push_back(NONE);
  is_node_.push_back(false);
  member_owner_.push_back(NONE);
  member_returns_.push_back(NONE);
  return id;
}

void GraphHints::offer_link(std::vector<IdOffer>& offers, std::string_view src, std::string_view dst, double weight,
                            bool lasting) {
  if (src.empty() || dst.empty() || src == dst) return;
  offer_link(offers, IdOffer{intern(src, lasting), intern(dst, lasting), weight});
}

void GraphHints::offer_link(std::vector<IdOffer>& offers, IdOffer link) {
  for (const std::uint32_t end : {link.key, link.value}) {
    if (!is_node_[end]) ++node_count_;
    is_node_[end] = true;
  }
  offers.push_back(link);
}

void GraphHints::merge_links(std::vector<IdOffer> offers) {
  merge_offers(links_, &weights_, std::move(offers), names_.size());
}

void GraphHints::add_link(std::string_view src, std::string_view dst, double weight) {
  std::vector<IdOffer> offer;
  offer_link(offer, src, dst, weight, false);
  if (!offer.empty()) merge_links(std::move(offer));
}

std::optional<double> GraphHints::weight(std::string_view src, std::string_view dst) const {
  const auto from = node_id(src);
  const auto to = node_id(dst);
  if (!from || !to) return std::nullopt;
  const LinkRow links = links_of(*from);
  for (std::size_t i = 0; i < links.targets.size(); ++i) {
    if (links.targets[i] == *to) return links.weights[i] > 0.0 ? std::optional<double>(links.weights[i]) : std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string_view> GraphHints::neighbors(std::string_view src) const {
  std::vector<std::string_view> out;
  if (const auto id = node_id(src)) {
    for (const std::uint32_t target : links_.row(*id)) out.push_back(names_[target]);
  }
  return out;
}

ScoreList GraphHints::neighbor_weights(std::string_view src) const {
  ScoreList out;
  if (const auto id = node_id(src)) {
    const LinkRow links = links_of(*id);
    for (std::size_t i = 0; i < links.targets.size(); ++i) {
      if (links.weights[i] > 0.0) out.emplace_back(names_[links.targets[i]], links.weights[i]);
    }
  }
  return out;
}

std::optional<std::uint32_t> GraphHints::node_id(std::string_view name) const {
  const std::uint32_t id = find(name);
  if (id == NONE || !is_node_[id]) return std::nullopt;
  return id;
}

LinkRow GraphHints::links_of(std::uint32_t id) const {
  const std::span<const std::uint32_t> targets = links_.row(id);
  if (targets.empty()) return {};
  return {targets, std::span<const double>(weights_).subspan(links_.offsets[id], targets.size())};
}

void GraphHints::add_member(std::string_view symbol, std::string_view owner) {
  const std::uint32_t member = intern(symbol, false);
  const std::uint32_t of = intern(owner, false);
  member_owner_[member] = of;
  merge_offers(owner_members_, nullptr, {IdOffer{of, member}}, names_.size());
}

void GraphHints::set_member_return(std::string_view symbol, std::string_view type) {
  const std::uint32_t member = intern(symbol, false);
  const std::uint32_t returned = intern(type, false);
  member_returns_[member] = returned;
}

std::vector<std::string_view> GraphHints::owner_members(std::string_view owner) const {
  std::vector<std::string_view> out;
  const std::uint32_t id = find(owner);
  if (id == NONE) return out;
  for (const std::uint32_t member : owner_members_.row(id)) out.push_back(names_[member]);
  return out;
}

const std::string_view* GraphHints::member_owner(std::string_view symbol) const {
  const std::uint32_t id = find(symbol);
  return id == NONE || member_owner_[id] == NONE ? nullptr : &names_[member_owner_[id]];
}

const std::string_view* GraphHints::member_returns(std::string_view symbol) const {
  const std::uint32_t id = find(symbol);
  return id == NONE || member_returns_[id] == NONE ? nullptr : &names_[member_returns_[id]];
}

void GraphHints::add_member_links(std::vector<IdOffer>& links, const std::vector<std::string_view>& returns) {
  std::vector<IdOffer> members;
  for (std::size_t i = 0; i < docs().size(); ++i) {
    const Doc& doc = docs()[i];
    if (doc.kind != "member") continue;
    const std::string_view symbol = doc.symbol;
    const auto dot = symbol.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view owner = symbol.substr(0, dot);
    const std::uint32_t member = intern(symbol, true);
    const std::uint32_t of = intern(owner, true);
    member_owner_[member] = of;
    members.push_back({of, member});
    offer_link(links, symbol, owner, MEMBER_TO_OWNER, true);
    offer_link(links, owner, symbol, OWNER_TO_MEMBER, true);
    if (const std::string_view type = returns[i]; !type.empty()) {
      const std::uint32_t returned = intern(type, true);
      member_returns_[member] = returned;
      offer_link(links, symbol, type, MEMBER_TO_RETURN, true);
      offer_link(links, type, symbol, RETURN_TO_MEMBER, true);
    }
  }
  merge_offers(owner_members_, nullptr, std::move(members), names_.size());
}

void GraphHints::add_edge_links(std::vector<IdOffer>& links, const EdgeLinks& part) {
  const auto id_of = [&](std::uint32_t end) {
    return end & EdgeLinks::SPELLED ? intern(part.spelled(end), false) : end;
  };
  for (const EdgeLinks::Link& link : part.links) {
    const std::uint32_t src = id_of(link.src);
    const std::uint32_t dst = id_of(link.dst);
    const double weight = EDGE_WEIGHTS[link.kind].second;
    offer_link(links, {src, dst, weight});
    offer_link(links, {dst, src, weight * REVERSE_FACTOR});
  }
}

void GraphHints::shrink_to_fit() {
  names_.shrink_to_fit();
  doc_of_.shrink_to_fit();
  is_node_.shrink_to_fit();
  member_owner_.shrink_to_fit();
  member_returns_.shrink_to_fit();
}

void _hint_edge(GraphHints& hints, std::string_view src, std::string_view dst, double weight) {
  hints.add_link(src, dst, weight);
}

std::optional<std::string> returned_type_in(std::string_view member_text) {
  const std::string_view name = returned_type_name(member_text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// At most the number of links the member Docs offer.
std::size_t member_link_bound(const std::vector<Doc>& docs, const std::vector<std::string_view>& returns) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (docs[i].kind == "member") count += returns[i].empty() ? 2 : 4;
  }
  return count;
}

GraphHints _build_graph_hints(DocList docs, const fs::path& edges_path) {
  GraphHints hints(std::move(docs));
  // The edge file is read while the corpus is scanned for return types; the
  // reading looks names up in the record, which nothing changes meanwhile.
  const NameLookup find = [&hints](std::string_view name) { return hints.find(name); };
  auto edges = std::async(std::launch::async, read_edge_links,
                          edges_path.empty() ? serve::config::settings().GRAPH_EDGES : edges_path, std::cref(find));
  const std::vector<std::string_view> returns = returned_types(hints.docs());
  std::vector<EdgeLinks> parts = edges.get();
  std::size_t bound = member_link_bound(hints.docs(), returns);
  for (const EdgeLinks& part : parts) bound += 2 * part.links.size();
  std::vector<IdOffer> links;
  links.reserve(bound);
  hints.add_member_links(links, returns);
  for (EdgeLinks& part : parts) {
    hints.add_edge_links(links, part);
    part = {};
  }
  hints.merge_links(std::move(links));
  hints.shrink_to_fit();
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
  const auto graph_nodes = static_cast<std::uint32_t>(hints.id_count());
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
      const LinkRow links = hints.links_of(src);
      double denom = 0.0;
      bool any = false;
      for (const double weight : links.weights) {
        if (!(weight > 0.0)) continue;
        any = true;
        denom += std::max(0.0, weight);
      }
      if (!any) continue;
      if (denom == 0.0) denom = 1.0;
      const double val = scores.values[i];
      for (std::size_t j = 0; j < links.targets.size(); ++j) {
        const double weight = links.weights[j];
        if (!(weight > 0.0) || !hints.node_known(links.targets[j])) continue;
        next.add(links.targets[j], ((damping * val) * std::max(0.0, weight)) / denom);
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
