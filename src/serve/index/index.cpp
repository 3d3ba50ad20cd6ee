#include "serve/index/index.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"
#include "serve/foundation/json_lines_parallel.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace serve::verify {
namespace {

using brevane::text::lower;

std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

void check_count(int k) {
  if (k < 1) throw std::invalid_argument("k must be at least 1, got " + std::to_string(k));
}

}  // namespace

std::size_t MemberKeyHash::operator()(const MemberKey& key) const noexcept {
  const std::hash<std::string> hash;
  return hash(key.owner) * 31 ^ hash(key.name);
}

Index Index::load(const fs::path& path, const fs::path& build_surface_path) {
  config::require_kb();
  const fs::path nodes = path.empty() ? config::settings().GRAPH_NODES : path;
  // The surface is a file of its own: read it while the nodes are parsed.
  auto surface = std::async(std::launch::async, [&] { return build_drift::BuildSurface::load(build_surface_path); });
  Index ix = read(nodes);
  ix.build_surface_ = surface.get();
  return ix;
}

Index Index::read(const fs::path& nodes_path, build_drift::BuildSurface surface) {
  Index ix;
  const kb::JsonLinesOptions strict{.not_json = kb::BadLine::reject, .not_object = kb::NonObjectRow::reject};
  // Each line keeps only its record's fields while the file is read.
  auto nodes = kb::map_json_lines_in_file<NodeFields>(nodes_path, strict, [](kb::Json&& node, std::size_t) {
    return std::optional(take_node_fields(std::move(node)));
  });
  for (NodeFields& fields : nodes) ix.add_node(std::move(fields));
  ix.values_->seal();
  ix.prepare_candidates();
  ix.build_surface_ = std::move(surface);
  ix.generation_ = next_generation();
  return ix;
}

void Index::add_node(NodeFields&& fields) {
  const auto text_of = [&](NodeField field) {
    const kb::Json& value = fields[static_cast<std::size_t>(field)];
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  const std::string kind = text_of(NodeField::kind);
  if (kind == "type") {
    const std::string key = lower(text_of(NodeField::name));
    types_.insert_or_assign(key, Node(*values_, std::move(fields)));
  } else if (kind == "member") {
    const std::string owner_key = lower(text_of(NodeField::owner));
    std::string name = text_of(NodeField::name);
    members_by_owner_[owner_key].insert(name);
    members_[MemberKey{owner_key, lower(name)}].push_back(Node(*values_, std::move(fields)));
  } else if (kind == "enum_value") {
    std::string enum_name = text_of(NodeField::enum_name);
    const std::string value_key = lower(text_of(NodeField::name));
    enum_value_owner_[value_key] = enum_name;
    enums_[lower(enum_name)].insert_or_assign(value_key, Node(*values_, std::move(fields)));
  }
}

void Index::prepare_candidates() {
  for (const auto& [key, node] : types_) type_names_.add(kb::text_field(node, "name"));
  for (const auto& [owner, names] : members_by_owner_) {
    auto& candidates = member_names_[owner];
    for (const auto& name : names) candidates.add(name);
  }
}

std::string Index::build_status_for(std::string_view kind, std::initializer_list<std::string_view> parts) const {
  const std::string key = build_drift::normalize_key(kind, parts);
  if (key.empty()) return std::string(build_drift::STATUS_UNKNOWN);
  return build_surface_.status_for(key);
}

const Node* Index::type_node(std::string_view name) const { return types_.find(lower(name)); }

const std::vector<Node>& Index::member_nodes(std::string_view owner, std::string_view name) const {
  static const std::vector<Node> none;
  const auto* nodes = members_.find(MemberKey{lower(owner), lower(name)});
  return nodes ? *nodes : none;
}

const Node* Index::enum_value_node(std::string_view value_name, std::string_view enum_name) const {
  const std::string value_key = lower(value_name);
  std::string enum_key;
  if (!enum_name.empty()) {
    enum_key = lower(enum_name);
  } else {
    auto owner = enum_value_owner_.find(value_key);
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
  auto candidates = member_names_.find(lower(owner));
  if (candidates == member_names_.end()) return {};
  return close_matches(name, candidates->second, static_cast<std::size_t>(k), NEAREST_MEMBER_CUTOFF);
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
  if (const Index* ready = slot.published.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(slot.loading);
  if (!slot.index) {
    slot.index = std::make_unique<const Index>(Index::load());
    slot.published.store(slot.index.get(), std::memory_order_release);
  }
  return *slot.index;
}

const Index* loaded_process_index() { return process_slot().published.load(std::memory_order_acquire); }

}  // namespace serve::verify
