// The GOST catalogue: a read-only view of the GOST/ESKD/SPDS data folder
// (inventory, catalogue lists, reference edges, currency report) that
// resolves designations to inventory rows, tells current from obsolete
// standards, walks references, searches the inventory and builds the
// standards block of a grounding context.
//
//   const GostKB& kb = gost_kb();
//   kb.lookup("ГОСТ 2.104-68");       // copy of the inventory row, or nullopt
//   kb.current_for("2.104-68");       // the row (or stand-in) to use today: Р 2.104-2023
//   kb.obsolete_warnings(script);     // one warning per obsolete mention
//
// A GostKB is immutable after construction; every query only reads it and
// returns fresh copies, so one catalogue serves any number of threads.
#pragma once

#include "serve/gost/catalog_csv.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace serve::gost_kb {

namespace fs = std::filesystem;

// A relation between two standards, as met by refs(). `dst`, `edge_type` and
// `raw_dst` are the cells, null when the record had no such cell.
struct EdgeRecord {
  std::string src;
  nlohmann::ordered_json dst;
  nlohmann::ordered_json edge_type;
  nlohmann::ordered_json raw_dst;

  nlohmann::ordered_json to_json() const;  // src, dst, edge_type, raw_dst
};

struct RefsResult {
  bool found = false;
  std::optional<Row> gost;  // the resolved row, when found
  std::vector<EdgeRecord> refs;
  std::vector<EdgeRecord> replaces;

  // found, gost (only when found), refs, replaces.
  nlohmann::ordered_json to_json() const;
};

// One obsolete standard named in a text.
struct GostWarning {
  std::string severity = "warning";
  std::string rule;  // "gost_obsolete" (official replacement) or "gost_withdrawn"
  std::string gost_id;
  std::string message;
  std::optional<std::string> replacement;
  std::optional<std::string> withdrawn_date;
  std::string source = "gost_kb";

  // severity, rule, gost_id, message, replacement, withdrawn_date, source.
  nlohmann::ordered_json to_json() const;
};

// Where the replacement chain of a standard ends.
inline constexpr const char* CHAIN_CURRENT = "current";                    // at an active standard
inline constexpr const char* CHAIN_NOT_IN_CATALOGUE = "not_in_catalogue";  // at a designation the inventory lacks
inline constexpr const char* CHAIN_CYCLE = "cycle";                        // the chain leads back to a standard passed
inline constexpr const char* CHAIN_NO_REPLACEMENT = "no_replacement";      // at a standard not active, nothing replaces it

// What to use today instead of a standard, found by following its
// replacements (official ones, else the practical analogue) until a
// standard that nothing replaces.
struct CurrentStandard {
  // The active row; the stand-in map {gost_id[, practical]} of a designation
  // the inventory lacks; at a cycle, the last row before it; at a standard
  // nothing replaces, that row. Never the standard asked about when it is
  // not active (a cycle back to it, or nothing replaces it): nullopt then.
  // Replacements are found by their full designation only: another edition
  // of the same standard is not its replacement.
  std::optional<Row> current;
  std::vector<std::string> chain;  // designations passed, the one asked about first; empty when unknown
  std::string end;                 // one of the CHAIN_* texts; empty when unknown

  // {"chain": [...], "end": "..."}
  nlohmann::ordered_json to_json() const;
};

// Designations of withdrawn standards without an official replacement,
// mapped to a practical analogue.
const std::vector<std::pair<std::string, std::string>>& PRACTICAL_REPLACEMENTS();
// Topic texts mapped to designation fragments, in expansion order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& SYNONYMS();
// Texts whose presence marks a text as being about standards or drawings.
const std::vector<std::string>& TRIGGERS();
// Query words that carry no search value.
const std::vector<std::string>& SEARCH_STOP_TERMS();

// The title of a row: `title`, else `notes`, trimmed.
std::string _row_title(const Row& row);
// False exactly when the row's `status` is "not_found".
bool _is_present(const Row& row);

class GostKB {
 public:
  // Reads the data folder; with no folder given, the one of _resolve_root().
  // Missing files read as empty; throws DataFileDecodeError for a file that
  // is not valid UTF-8.
  explicit GostKB(std::optional<fs::path> root = std::nullopt);

  // GOST_KB_DIR when it exists, else ROOT/gost_documents/metadata.
  static fs::path _resolve_root();
  // Sort key of a row inside a node-key list: (rank, gost_id as written).
  static std::pair<int, std::string> _row_rank(const Row& row);

  const fs::path& root() const { return root_; }
  const std::vector<Row>& inventory() const { return inventory_; }
  const std::vector<Row>& current_rows() const { return current_rows_; }
  const std::vector<Row>& obsolete_rows() const { return obsolete_rows_; }
  const std::vector<Row>& edges() const { return edges_; }
  const fs::path& report_path() const { return report_path_; }
  bool available() const { return !inventory_.empty(); }

  // Lower-cased normalised designations in first-insertion order, each with
  // the inventory position of its (last) row.
  const std::vector<std::pair<std::string, std::size_t>>& by_full() const { return by_full_; }
  // Inventory positions of the rows of a lower-cased node key, best first;
  // empty for an unknown key.
  const std::vector<std::size_t>& rows_for_key(const std::string& key) const;

  // Catalogue queries.
  std::optional<Row> lookup(std::string_view gost_id) const;
  CurrentStandard current_standard(std::string_view gost_id) const;
  // current_standard(gost_id).current
  std::optional<Row> current_for(std::string_view gost_id) const;
  RefsResult refs(std::string_view gost_id, int depth = 1) const;
  std::string report() const;

  // Search and task context.
  std::vector<std::string> _expanded_query_terms(std::string_view query) const;
  std::vector<Row> search(std::string_view query, int k = 8, bool current_only = true) const;
  bool has_trigger(std::optional<std::string_view> text) const;
  std::vector<GostWarning> obsolete_warnings(std::optional<std::string_view> text) const;
  std::string context_for_task(std::optional<std::string_view> task, int k = 6) const;

 private:
  struct Replacement {
    Row row;
    bool in_catalogue;
  };
  void _build_indexes();
  // The row of exactly this full designation (normalised, any case).
  std::optional<Row> lookup_full(std::string_view designation) const;
  std::optional<Replacement> replacement_of(const Row& row) const;

  fs::path root_;
  std::vector<Row> inventory_;
  std::vector<Row> current_rows_;
  std::vector<Row> obsolete_rows_;
  std::vector<Row> edges_;
  fs::path report_path_;
  std::vector<std::pair<std::string, std::size_t>> by_full_;
  std::unordered_map<std::string, std::size_t> by_full_position_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_key_;
};

// The process-wide catalogue, built on first use from the resolved folder.
// A failed build stores nothing and the next call tries again.
const GostKB& gost_kb();

std::optional<Row> gost_lookup(std::string_view name);
std::optional<Row> gost_current_for(std::string_view name);
std::vector<Row> gost_search(std::string_view query, int k = 8, bool current_only = true);
std::string gost_context_for_task(std::optional<std::string_view> task, int k = 6);
std::vector<GostWarning> gost_obsolete_warnings(std::optional<std::string_view> text);

}  // namespace serve::gost_kb
