// What objects hold, changed only here: each growth is charged to the
// budget before it happens and each shrink released after it, so the
// budget holds what the world holds. Closed documents are freed with
// everything they own.
#include "runner_service/simulator/held_bytes.h"
#include "runner_service/simulator/world.h"

#include "brevane/text/digest.h"

namespace runner_service::simulator {
namespace {

// One saved file: its node, and a digest's 64 characters for its key.
const std::size_t SAVED_FILE_BYTES = map_node_bytes(sizeof(std::string) + sizeof(int)) + block_bytes(64 + 1);


}  // namespace

void World::set_prop(Object& object, std::string key, Json value) {
  std::vector<std::pair<std::string, Json>> values;
  values.emplace_back(std::move(key), std::move(value));
  set_props(object, std::move(values));
}

// All of `values` are charged at once, so that none is kept when they do not fit.
void World::set_props(Object& object, std::vector<std::pair<std::string, Json>> values) {
  std::size_t added = 0, dropped = 0;
  for (const auto& [key, value] : values) {
    added += entry_bytes(key, value);
    auto old = object.props.find(key);
    if (old != object.props.end()) dropped += entry_bytes(old->first, old->second);
  }
  if (added > dropped) budget_.charge(added - dropped);
  for (auto& [key, value] : values) object.props[key] = std::move(value);
  if (dropped > added) budget_.release(dropped - added);
  object.bytes = object.bytes + added - dropped;
}

void World::add_child(Object& parent, std::string key, std::int64_t id) {
  const std::size_t bytes = map_node_bytes(sizeof(std::string) + sizeof(std::int64_t)) + key_bytes(key);
  budget_.charge(bytes);
  parent.children[std::move(key)] = id;
  parent.bytes += bytes;
}

void World::add_item(Object& owner, std::vector<std::int64_t>& list, std::int64_t id) {
  budget_.charge(sizeof(std::int64_t));
  list.push_back(id);
  owner.bytes += sizeof(std::int64_t);
}

void World::remove_items(Object& owner, std::vector<std::int64_t>& list, const std::function<bool(std::int64_t)>& gone) {
  const std::size_t removed = std::erase_if(list, gone) * sizeof(std::int64_t);
  budget_.release(removed);
  owner.bytes -= removed;
}

void World::keep_saved_file(const std::string& file, int doc_type) {
  std::string key = brevane::text::sha256_hex(file);
  if (!saved_files_.count(key)) budget_.charge(SAVED_FILE_BYTES);
  saved_files_[std::move(key)] = doc_type;
}

std::optional<int> World::saved_file(const std::string& file) const {
  auto it = saved_files_.find(brevane::text::sha256_hex(file));
  if (it == saved_files_.end()) return std::nullopt;
  return it->second;
}

void World::free_closed() {
  for (std::int64_t id : closed_) free_tree(id);
  closed_.clear();
}

// An object and everything it owns, down to the last element.
void World::free_tree(std::int64_t root) {
  std::vector<std::int64_t> pending{root};
  while (!pending.empty()) {
    auto it = objects_.find(pending.back());
    pending.pop_back();
    if (it == objects_.end()) continue;  // reached twice: a collection's element can be its child as well
    for (const auto& [key, id] : it->second.children) pending.push_back(id);
    pending.insert(pending.end(), it->second.items.begin(), it->second.items.end());
    budget_.release(it->second.bytes);
    objects_.erase(it);
  }
}

}  // namespace runner_service::simulator
