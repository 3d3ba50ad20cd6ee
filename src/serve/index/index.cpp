/*
 * Builds the in-memory API index from the nodes file and answers exact and nearest-name lookups on
 * it. Reading runs in a fixed order: records and member keys are collected while the shared value
 * pool grows, the pool is sealed, the maps are filled with views into it, and the candidate lists
 * are then made from the finished maps. Those views stay valid when an Index is moved, because the
 * pool sits behind a unique_ptr. One index per process is loaded on demand and published through
 * an atomic pointer.
 */
#include "serve/index/index.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"
#include "serve/foundation/json_lines_parallel.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace serve::verify {
namespace {

using brevane::text::lower;

// The first index read gets 1, so 0 remains the mark of a default-constructed index. The atomic
// increment keeps numbers distinct when several threads read at once.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// Callers cast k to std::size_t afterwards, where -1 would turn into a huge limit.
void check_count(int k) {
  if (k < 1) throw std::invalid_argument("k must be at least 1, got " + std::to_string(k));
}

}  // namespace

// Multiplying one side keeps the order of the pair in the hash. A plain XOR would give (a, b) and
// (b, a) the same value, and 0 whenever owner and name are equal.
std::size_t MemberKeyHash::operator()(const MemberKey& key) const noexcept {
  const std::hash<std::string_view> hash;
  return hash(key.owner.text) * 31 ^ hash(key.name.text);
}

Index Index::load(const fs::path& path, const fs::path& build_surface_path) {
  config::require_kb();
  const fs::path nodes = path.empty() ? config::settings().GRAPH_NODES : path;
  // The surface is a file of its own: read it while the nodes are parsed.
  auto surface = std::async(std::launch::async, [&] { return build_drift::BuildSurface::load(build_surface_path); });
  // If this throws, the future's destructor still waits for the surface task, so the path the task
  // captured by reference outlives it.
  Index ix = read(nodes);
  // An exception from the surface task is rethrown here, so a failed surface read fails the whole
  // load.
  ix.build_surface_ = surface.get();
  return ix;
}

namespace {

// True for the kinds of node the index files; others (documentation topics,
// unknown kinds) are not kept.
bool filed_kind(const NodeFields& fields) {
  const kb::Json& kind = fields[static_cast<std::size_t>(NodeField::kind)];
  if (!kind.is_string()) return false;
  const std::string& text = kind.get_ref<const std::string&>();
  return text == "type" || text == "member" || text == "enum_value";
}

// The key comes from the map itself, so operator[] finds an existing entry and inserts nothing; it
// serves to reach the value for writing.
template <class Map>
void shrink_values(Map& map) {
  for (const auto& entry : map) map[entry.first].shrink_to_fit();
}

}  // namespace

Index Index::read(const fs::path& nodes_path, build_drift::BuildSurface surface) {
  Index ix;
  const kb::JsonLinesOptions strict{.not_json = kb::BadLine::reject, .not_object = kb::NonObjectRow::reject};
  // Each line keeps only its record's fields, and only a piece of the file's
  // lines is held at once.
  std::vector<Node> records;
  // Holds one pair per member record and none for other kinds, in the order of the records.
  // Handles are kept instead of views because texts may still move until the pool is sealed.
  std::vector<std::array<std::uint32_t, 2>> member_keys;
  const auto kept_fields = [](kb::Json&& node, std::size_t) -> std::optional<NodeFields> {
    NodeFields fields = take_node_fields(std::move(node));
    if (!filed_kind(fields)) return std::nullopt;
    return fields;
  };
  kb::map_json_lines_in_file<NodeFields>(nodes_path, strict, kept_fields, [&](NodeFields&& fields) {
    const Node& node = records.emplace_back(*ix.values_, std::move(fields));
    if (node.text(NodeField::kind) == "member") member_keys.push_back(ix.intern_member_key(node));
  });
  records.shrink_to_fit();
  member_keys.shrink_to_fit();
  // Sealed, the values no longer move: the maps may view their texts.
  ix.values_->seal();
  ix.add_nodes(records, member_keys);
  ix.prepare_candidates();
  ix.build_surface_ = std::move(surface);
  ix.generation_ = next_generation();
  return ix;
}

std::array<std::uint32_t, 2> Index::intern_member_key(const Node& member) {
  // Each text is lower-cased into a copy before the pool grows.
  const std::uint32_t owner = values_->intern(kb::Json(lower(member.text(NodeField::owner))));
  const std::uint32_t name = values_->intern(kb::Json(lower(member.text(NodeField::name))));
  return {owner, name};
}

// Runs after sealing, since the maps keep views of pool texts. A repeated type or enumeration
// value replaces the earlier node, while member nodes accumulate.
void Index::add_nodes(const std::vector<Node>& records, const std::vector<std::array<std::uint32_t, 2>>& member_keys) {
  members_.reserve(member_keys.size());
  auto member_key = member_keys.begin();
  for (const Node& node : records) {
    const std::string_view kind = node.text(NodeField::kind);
    const std::string_view name = node.text(NodeField::name);
    if (kind == "type") {
      types_.insert_or_assign(lower(name), node);
    } else if (kind == "member") {
      const MemberKey key{KeyText{values_->text((*member_key)[0])}, KeyText{values_->text((*member_key)[1])}};
      // Advances only on member records, which keeps the cursor in step with member_keys; skipping
      // or adding a pair would file later members under wrong keys.
      ++member_key;
      members_by_owner_[std::string(key.owner)].push_back(name);
      members_[key].push_back(node);
    } else {
      const std::string_view enum_name = node.text(NodeField::enum_name);
      std::string value_key = lower(name);
      enums_[lower(enum_name)].insert_or_assign(value_key, node);
      // The last enumeration in the file wins: if A and then B both define "x", a lookup of "x"
      // without an enumeration name goes to B.
      enum_value_owner_[std::move(value_key)] = enum_name;
    }
  }
  types_.shrink_to_fit();
  members_.shrink_to_fit();
  shrink_values(members_);
  enums_.shrink_to_fit();
  shrink_values(enums_);
  for (const auto& entry : members_by_owner_) {
    auto& names = members_by_owner_[entry.first];
    // Each overload pushed its name again, and std::unique removes only adjacent equals, so
    // sorting must come first. Names that differ in letter case both stay.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    names.shrink_to_fit();
  }
  members_by_owner_.shrink_to_fit();
}

// Entry i of member_names_ belongs to the owner at position i of members_by_owner_. The map must
// therefore be complete before this runs and must not change afterwards.
void Index::prepare_candidates() {
  std::vector<std::string_view> type_names;
  type_names.reserve(types_.size());
  for (const auto& [key, node] : types_) type_names.push_back(node.text(NodeField::name));
  type_names_ = CandidateList(type_names);
  member_names_.reserve(members_by_owner_.size());
  for (const auto& [owner, names] : members_by_owner_) member_names_.emplace_back(names);
}

std::string Index::build_status_for(std::string_view kind, std::initializer_list<std::string_view> parts) const {
  const std::string key = build_drift::normalize_key(kind, parts);
  // An empty key names no symbol; passing it on would report "kb_only" when a surface is
  // available.
  if (key.empty()) return std::string(build_drift::STATUS_UNKNOWN);
  return build_surface_.status_for(key);
}

const Node* Index::type_node(std::string_view name) const { return types_.find(lower(name)); }

const std::vector<Node>& Index::member_nodes(std::string_view owner, std::string_view name) const {
  // Gives absent members an empty vector that outlives the call, as the result is a reference.
  static const std::vector<Node> none;
  const std::string owner_key = lower(owner), name_key = lower(name);
  // The probe key only views the two local strings, so they must live until the search is done.
  const auto* nodes = members_.find(MemberKey{KeyText{owner_key}, KeyText{name_key}});
  return nodes ? *nodes : none;
}

const Node* Index::enum_value_node(std::string_view value_name, std::string_view enum_name) const {
  const std::string value_key = lower(value_name);
  std::string enum_key;
  if (!enum_name.empty()) {
    enum_key = lower(enum_name);
  } else {
    auto owner = enum_value_owner_.find(value_key);
    // A value whose recorded enumeration name is empty is reachable by no name here, and counts as
    // absent.
    if (owner == enum_value_owner_.end() || owner->second.empty()) return nullptr;
    enum_key = lower(owner->second);
  }
  const auto* values = enums_.find(enum_key);
  return values ? values->find(value_key) : nullptr;
}

std::vector<std::string> Index::nearest_types(std::string_view name, int k) const {
  check_count(k);
  return close_matches(name, type_names_, static_cast<std::size_t>(k), NEAREST_TYPE_CUTOFF);
}

std::vector<std::string> Index::nearest_members(std::string_view owner, std::string_view name, int k) const {
  check_count(k);
  // The owner is matched without regard to case, but the name is compared as written. An unknown
  // owner gives the position one past the end, hence an empty result.
  const std::size_t at = members_by_owner_.position(lower(owner));
  if (at == member_names_.size()) return {};
  return close_matches(name, member_names_[at], static_cast<std::size_t>(k), NEAREST_MEMBER_CUTOFF);
}

namespace {

struct ProcessIndexSlot {
  std::mutex loading;
  std::unique_ptr<const Index> index;
  std::atomic<const Index*> published{nullptr};
};

ProcessIndexSlot& process_slot() {
  static ProcessIndexSlot slot;
  return slot;
}

}  // namespace

const Index& process_index() {
  auto& slot = process_slot();
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the fully built index and needs no lock.
  if (const Index* ready = slot.published.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(slot.loading);
  // Checked again under the lock, because another thread may have finished loading while this one
  // waited. If the load throws, the slot stays empty and the lock is released.
  if (!slot.index) {
    slot.index = std::make_unique<const Index>(Index::load());
    slot.published.store(slot.index.get(), std::memory_order_release);
  }
  return *slot.index;
}

const Index* loaded_process_index() { return process_slot().published.load(std::memory_order_acquire); }

}  // namespace serve::verify
