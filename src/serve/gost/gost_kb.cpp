/*
 * The constructor loads the catalogue files and indexes the inventory by full designation and by
 * year-less key. lookup resolves a loosely written designation through those indexes;
 * current_standard starts from its row and follows replacements by exact designation, while refs
 * starts from it and walks edges_ by node key. The indexes hold positions in inventory_, so its
 * rows must not move or change once _build_indexes has run. The report is the one file read at
 * each call instead of at construction.
 */
#include "serve/gost/gost_kb.h"

#include "serve/foundation/config.h"
#include "serve/gost/data_file.h"
#include "serve/gost/gost_id.h"

#include "brevane/text/unicode.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

namespace serve::gost_kb {
namespace {

using brevane::text::lower;
using brevane::text::strip;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A bare number ("3", "68", "2006") carries too little to name a standard by
// the tail of its designation.
bool is_bare_number(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unlike cell, this keeps null distinct from empty text, so the JSON shows which of the two the
// record had.
nlohmann::ordered_json cell_or_null(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? nlohmann::ordered_json(nullptr) : *it;
}

}  // namespace

nlohmann::ordered_json EdgeRecord::to_json() const {
  return {{"src", src}, {"dst", dst}, {"edge_type", edge_type}, {"raw_dst", raw_dst}};
}

nlohmann::ordered_json RefsResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["found"] = found;
  if (found && gost) out["gost"] = *gost;
  // The array is set before the loop so that a result without edges still has the key, with an
  // empty list.
  out["refs"] = nlohmann::ordered_json::array();
  for (const auto& edge : refs) out["refs"].push_back(edge.to_json());
  out["replaces"] = nlohmann::ordered_json::array();
  for (const auto& edge : replaces) out["replaces"].push_back(edge.to_json());
  return out;
}

nlohmann::ordered_json GostWarning::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["severity"] = severity;
  out["rule"] = rule;
  out["gost_id"] = gost_id;
  out["message"] = message;
  out["replacement"] = replacement ? nlohmann::ordered_json(*replacement) : nlohmann::ordered_json(nullptr);
  out["withdrawn_date"] = withdrawn_date ? nlohmann::ordered_json(*withdrawn_date) : nlohmann::ordered_json(nullptr);
  out["source"] = source;
  return out;
}

std::string _row_title(const Row& row) {
  std::string title = cell(row, "title");
  if (title.empty()) title = cell(row, "notes");
  return strip(title);
}

bool _is_present(const Row& row) { return cell(row, "status") != "not_found"; }

GostKB::GostKB(std::optional<fs::path> root) : root_(root ? *root : _resolve_root()) {
  inventory_ = _read_csv(root_ / "inventory.csv");
  current_rows_ = _read_csv(root_ / "current_catalog.csv");
  obsolete_rows_ = _read_csv(root_ / "obsolete_catalog.csv");
  edges_ = _read_csv(root_ / "edges.csv");
  report_path_ = root_ / "currency_report.md";
  _build_indexes();
}

fs::path GostKB::_resolve_root() {
  const auto& settings = config::settings();
  // With an error_code a failed existence check counts as a missing folder instead of throwing.
  // The fallback is returned unchecked.
  std::error_code ec;
  if (fs::exists(settings.GOST_KB_DIR, ec)) return settings.GOST_KB_DIR;
  return settings.ROOT / "gost_documents" / "metadata";
}

std::pair<int, std::string> GostKB::_row_rank(const Row& row) {
  const std::string validity = cell(row, "validity_status");
  const std::string status = cell(row, "status");
  // Lower is better, and any other validity stays at 9. Equal ranks are ordered by the text of
  // gost_id, not by year: "2.104-2006" comes before "2.104-68".
  int rank = 9;
  if (validity == "active" && starts_with(status, "present")) {
    rank = 0;
  } else if (validity == "active") {
    rank = 1;
  } else if (validity == "superseded") {
    rank = 5;
  } else if (validity == "withdrawn") {
    rank = 6;
  }
  return {rank, cell(row, "gost_id")};
}

void GostKB::_build_indexes() {
  for (std::size_t i = 0; i < inventory_.size(); ++i) {
    const Row& row = inventory_[i];
    const std::string gid = normalize_gost_id(cell(row, "gost_id"));
    std::string key = normalize_gost_id(cell(row, "node_key"));
    // A row without a node_key is filed under the key of its own designation, "2.104" for
    // "2.104-68".
    if (key.empty()) key = node_key_from_full(gid);
    if (!gid.empty()) {
      const std::string full = lower(gid);
      if (auto it = by_full_position_.find(full); it != by_full_position_.end()) {
        // A repeated designation keeps its first place in by_full_ but now points to the later
        // row. Both rows are still listed in by_key_.
        by_full_[it->second].second = i;
      } else {
        by_full_position_.emplace(full, by_full_.size());
        by_full_.emplace_back(full, i);
      }
    }
    if (!key.empty()) by_key_[lower(key)].push_back(i);
  }
  // Ranks are worked out once per row, so the comparisons read no JSON. The stable sort leaves
  // fully equal pairs in inventory order, and lookup relies on the best row being at the front.
  for (auto& [key, rows] : by_key_) {
    std::vector<std::pair<std::pair<int, std::string>, std::size_t>> ranked;
    ranked.reserve(rows.size());
    for (std::size_t i : rows) ranked.emplace_back(_row_rank(inventory_[i]), i);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t n = 0; n < rows.size(); ++n) rows[n] = ranked[n].second;
  }
}

const std::vector<std::size_t>& GostKB::rows_for_key(const std::string& key) const {
  // An unknown key needs an object that outlives the call, since the result is a reference.
  static const std::vector<std::size_t> none;
  auto it = by_key_.find(key);
  return it == by_key_.end() ? none : it->second;
}

// Tries the exact designation, then the best row of the year-less key, then a match by tail. An
// edition the inventory lacks can therefore give another one: "2.104-99" falls back to the first
// row under "2.104".
std::optional<Row> GostKB::lookup(std::string_view gost_id) const {
  const std::string norm = normalize_gost_id(gost_id);
  // Every text ends with the empty text, so an empty designation would otherwise match the first
  // entry in the tail search below.
  if (norm.empty()) return std::nullopt;
  const std::string low = lower(norm);
  if (auto it = by_full_position_.find(low); it != by_full_position_.end()) {
    return inventory_[by_full_[it->second].second];
  }
  if (const auto& rows = rows_for_key(lower(node_key_from_full(norm))); !rows.empty()) {
    return inventory_[rows.front()];
  }
  if (is_bare_number(low)) return std::nullopt;
  for (const auto& [full, index] : by_full_) {
    // The test runs both ways because either side may carry the extra leading part, as "р 2.104"
    // does against "2.104". by_full_ is in first-insertion order, so the earliest match wins.
    if (ends_with(full, low) || ends_with(low, full)) return inventory_[index];
  }
  return std::nullopt;
}

nlohmann::ordered_json CurrentStandard::to_json() const { return {{"chain", chain}, {"end", end}}; }

std::optional<Row> GostKB::lookup_full(std::string_view designation) const {
  const auto it = by_full_position_.find(lower(normalize_gost_id(designation)));
  if (it == by_full_position_.end()) return std::nullopt;
  return inventory_[by_full_[it->second].second];
}

// The next standard of a row that is not active: its official replacement,
// else its practical analogue, each found by its full designation only (the
// best edition of the same node key may be the row itself); a designation
// the inventory lacks comes back as its stand-in map, not in the catalogue.
std::optional<GostKB::Replacement> GostKB::replacement_of(const Row& row) const {
  const std::string replacement = strip(cell(row, "superseded_by"));
  // A filled superseded_by settles the matter even when the inventory lacks that designation; the
  // practical table is read only when the cell is blank.
  if (!replacement.empty()) {
    if (auto target = lookup_full(replacement)) return Replacement{std::move(*target), true};
    return Replacement{Row{{"gost_id", replacement}}, false};
  }
  const std::string gid = cell(row, "gost_id");
  for (const auto& [withdrawn, practical] : PRACTICAL_REPLACEMENTS()) {
    // gost_id is compared as written, without normalising, so a table entry must spell the
    // designation exactly as the inventory does.
    if (withdrawn != gid) continue;
    if (auto target = lookup_full(practical)) return Replacement{std::move(*target), true};
    return Replacement{Row{{"gost_id", practical}, {"practical", true}}, false};
  }
  return std::nullopt;
}

CurrentStandard GostKB::current_standard(std::string_view gost_id) const {
  CurrentStandard result;
  auto row = lookup(gost_id);
  if (!row) return result;
  std::set<std::string> passed;
  // Adds the designation to the chain even when it is a repeat, and returns false for a repeat.
  // The chain of a cycle therefore ends with the designation that closed it.
  const auto pass = [&](const Row& at) {
    result.chain.push_back(cell(at, "gost_id"));
    return passed.insert(lower(normalize_gost_id(result.chain.back()))).second;
  };
  pass(*row);
  // Every step passes a designation not passed before, so the walk ends
  // within the inventory.
  for (;;) {
    if (cell(*row, "validity_status") == "active") {
      result.end = CHAIN_CURRENT;
      break;
    }
    auto next = replacement_of(*row);
    if (!next) {
      result.end = CHAIN_NO_REPLACEMENT;
      // A chain of one means the standard asked about is itself the dead end, so there is no
      // answer. Further along, the last row reached is kept.
      if (result.chain.size() == 1) row.reset();
      break;
    }
    if (!pass(next->row)) {
      // A row already passed is never the answer's next step; nor is the
      // standard asked about its own replacement.
      result.end = CHAIN_CYCLE;
      // Two entries mean the first step already led back, as in A, A, and row is still the one
      // asked about. For A, B, A the chain has three entries and row is B, which stays the answer.
      if (result.chain.size() == 2) row.reset();
      break;
    }
    row = std::move(next->row);
    if (!next->in_catalogue) {
      result.end = CHAIN_NOT_IN_CATALOGUE;
      break;
    }
  }
  result.current = std::move(row);
  return result;
}

std::optional<Row> GostKB::current_for(std::string_view gost_id) const { return current_standard(gost_id).current; }

RefsResult GostKB::refs(std::string_view gost_id, int depth) const {
  RefsResult result;
  auto row = lookup(gost_id);
  if (!row) return result;
  // Edges are matched on keys exactly as written, so the walk starts from the row's own cell and
  // not from the lower-cased index key.
  std::string start = cell(*row, "node_key");
  if (start.empty()) start = node_key_from_full(cell(*row, "gost_id"));
  std::set<std::string> seen{start};
  std::set<std::string> frontier{start};
  // Breadth first: each level scans all of edges_ for records that leave the current frontier. A
  // depth below 1 counts as 1, and the walk ends early once a level reaches no new key.
  for (int level = 0; level < std::max(1, depth) && !frontier.empty(); ++level) {
    std::set<std::string> next;
    for (const Row& edge : edges_) {
      const std::string src = cell(edge, "src");
      if (!frontier.count(src)) continue;
      EdgeRecord record{src, cell_or_null(edge, "dst"), cell_or_null(edge, "edge_type"), cell_or_null(edge, "raw_dst")};
      (cell(edge, "edge_type") == "replaces" ? result.replaces : result.refs).push_back(std::move(record));
      const std::string dst = cell(edge, "dst");
      // A key enters a frontier only once, but the edge to it is recorded each time. With A to B
      // and B to A at depth 2, both edges are listed and A is not walked again. An edge with an
      // empty or null dst is recorded and leads nowhere.
      if (!dst.empty() && seen.insert(dst).second) next.insert(dst);
    }
    frontier = std::move(next);
  }
  result.found = true;
  result.gost = std::move(row);
  return result;
}

std::string GostKB::report() const { return read_optional_text(report_path_).value_or(""); }

const GostKB& gost_kb() {
  static std::mutex mutex;
  static std::unique_ptr<const GostKB> instance;
  // The lock is held during the build, so concurrent first callers wait for a single instance. A
  // stored instance is not replaced, which keeps references returned earlier valid.
  std::lock_guard lock(mutex);
  if (!instance) instance = std::make_unique<const GostKB>();
  return *instance;
}

std::optional<Row> gost_lookup(std::string_view name) { return gost_kb().lookup(name); }
std::optional<Row> gost_current_for(std::string_view name) { return gost_kb().current_for(name); }

}  // namespace serve::gost_kb
