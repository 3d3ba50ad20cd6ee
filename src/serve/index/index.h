// The API index: the ZURAZA API graph of graph/static_nodes.jsonl in memory
// (types, members by owner, enumeration values) with the installed-build
// surface, its exact lookups (letter case ignored) and its nearest-name
// suggestions (letter case respected).
//
//   const auto& ix = serve::verify::process_index();     // loaded once
//   ix.type_node("iapplication")                        // node of "IApplication"
//   ix.member_nodes("IApplication", "activedocument")   // every overload/accessor
//   ix.nearest_members("IApplication", "ActivDocument") // {"ActiveDocument", ...}
//
// An Index is built once and never changed afterwards: any number of threads
// may read it at once without locks. Lookups hand out references into the
// index; they live as long as the index.
#pragma once

#include "serve/index/build_drift.h"
#include "serve/index/kb_file.h"
#include "serve/index/nearest.h"
#include "serve/index/node_record.h"
#include "serve/index/ordered_map.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace serve::verify {

namespace fs = std::filesystem;

// A node of the nodes file: the compact record of the fields readers use.
using Node = NodeRecord;

// A text of a member key, viewing the index's node values (or, for a probe,
// the caller's text); it reads as a std::string_view or a std::string.
struct KeyText {
  std::string_view text;
  operator std::string_view() const { return text; }
  operator std::string() const { return std::string(text); }
  friend bool operator==(KeyText a, KeyText b) { return a.text == b.text; }
  friend bool operator==(KeyText a, std::string_view b) { return a.text == b; }
};

// (lower-cased owner, lower-cased member name).
struct MemberKey {
  KeyText owner;
  KeyText name;
  bool operator==(const MemberKey&) const = default;
};
struct MemberKeyHash {
  std::size_t operator()(const MemberKey& key) const noexcept;
};

// Lower-cased type name -> type node; first-occurrence order, a later node of
// the same key replacing the earlier in place.
using TypeMap = kb::OrderedMap<std::string, Node>;
// (owner, name) -> every member node of that pair, in file order.
using MemberMap = kb::OrderedMap<MemberKey, std::vector<Node>, MemberKeyHash>;
// Lower-cased owner -> the member names as written, each once, in code-point
// order; the names view the index's node values.
using MembersByOwner = kb::OrderedMap<std::string, std::vector<std::string_view>>;
// Lower-cased value name -> enumeration-value node, file order.
using EnumValues = kb::OrderedMap<std::string, Node>;
// Lower-cased enumeration name -> its values, file order.
using EnumMap = kb::OrderedMap<std::string, EnumValues>;

class Index {
 public:
  // An empty index: every lookup answers absent.
  Index() = default;
  Index(Index&&) = default;
  Index& operator=(Index&&) = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The service's loader: checks that the configured nodes file exists
  // (config::require_kb, whatever `path` says), reads `path` (empty: the
  // GRAPH_NODES setting) and the build surface at `build_surface_path`
  // (empty: graph/build_surface.jsonl of the configured KB_DIR).
  static Index load(const fs::path& path = {}, const fs::path& build_surface_path = {});

  // Reads an explicit nodes file, without consulting the settings. Throws
  // std::system_error when the file cannot be read and
  // kb::KnowledgeBaseFormatError for bytes that are not UTF-8 or a non-blank
  // line that is not a JSON object; no partial index is returned.
  static Index read(const fs::path& nodes_path, build_drift::BuildSurface surface = {});

  const TypeMap& types() const { return types_; }
  // True when the index holds no type, member or enumeration value.
  bool empty() const { return types_.empty() && members_.empty() && enums_.empty(); }
  const MemberMap& members() const { return members_; }
  const MembersByOwner& members_by_owner() const { return members_by_owner_; }
  const EnumMap& enums() const { return enums_; }
  // Lower-cased value name -> its enumeration's name as written; when two
  // enumerations define the name, the later in the file.
  const std::unordered_map<std::string, std::string_view>& enum_value_owner() const { return enum_value_owner_; }
  const build_drift::BuildSurface& build_surface() const { return build_surface_; }
  // A number no other index read by this process carries: what an answer
  // cached for this index is keyed by, so a reloaded knowledge base misses.
  std::uint64_t generation() const { return generation_; }

  // "build_confirmed", "kb_only" or "unknown" for the symbol named by the
  // parts ("type": type; "member": owner, member; "enum_value": enum, value).
  std::string build_status_for(std::string_view kind, std::initializer_list<std::string_view> parts) const;

  // The type node, or nullptr.
  const Node* type_node(std::string_view name) const;
  // Every node of the member (overloads, accessors) in file order; empty when none.
  const std::vector<Node>& member_nodes(std::string_view owner, std::string_view name) const;
  // The value node of `enum_name` (when not empty; only that enumeration is
  // searched) or of the enumeration recorded as the value name's owner.
  const Node* enum_value_node(std::string_view value_name, std::string_view enum_name = {}) const;

  // Up to `k` type names with a similarity of at least 0.5 to `name`.
  // Throws std::invalid_argument when k < 1.
  std::vector<std::string> nearest_types(std::string_view name, int k = 5) const;
  // Up to `k` member names of `owner` with a similarity of at least 0.4.
  // Throws std::invalid_argument when k < 1.
  std::vector<std::string> nearest_members(std::string_view owner, std::string_view name, int k = 5) const;

 private:
  // The handles of a member record's key texts, interned into values_.
  std::array<std::uint32_t, 2> intern_member_key(const Node& member);
  // Files the records (their values sealed) into the maps, in file order;
  // `member_keys` holds the key handles of the member records, in order.
  void add_nodes(const std::vector<Node>& records, const std::vector<std::array<std::uint32_t, 2>>& member_keys);
  void prepare_candidates();

  std::unique_ptr<NodeValues> values_ = std::make_unique<NodeValues>();  // what every record reads

  TypeMap types_;
  MemberMap members_;
  MembersByOwner members_by_owner_;
  EnumMap enums_;
  std::unordered_map<std::string, std::string_view> enum_value_owner_;
  build_drift::BuildSurface build_surface_;
  std::uint64_t generation_ = 0;
  // The names of types_ in its order, and the member names of each owner of
  // members_by_owner_ in its order, decoded once for the nearest-name search.
  CandidateList type_names_;
  std::vector<CandidateList> member_names_;
};

// Cut-offs of the nearest-name searches.
inline constexpr double NEAREST_TYPE_CUTOFF = 0.5;
inline constexpr double NEAREST_MEMBER_CUTOFF = 0.4;

// The process's index, loaded with Index::load() on the first call; later
// calls return the same index. Thread-safe. A failed load throws and is not
// remembered: the next call tries again.
const Index& process_index();

// The process's index when it has been loaded, else nullptr; never loads.
const Index* loaded_process_index();

}  // namespace serve::verify
