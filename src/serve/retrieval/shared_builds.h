// Values built once per key and shared while anyone holds them: the indexes
// that several retrieval backends over one corpus have in common.
//
//   static SharedBuilds<Key, Index> shared;
//   std::shared_ptr<const Index> index = shared.get(key, [&] { return build_index(docs); });
//   std::shared_ptr<const Index> same = shared.find(key);  // null when none lives
//
// Thread-safe. Concurrent callers of one key wait for the build under way
// instead of starting a second one; a build that throws stores nothing (its
// caller gets the error, the next caller builds again). An entry lives only
// while some holder keeps the value, so a key that names an object (a corpus
// address, say) must be kept alive by the value itself.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace serve::semantic_search {

template <class Key, class Value>
class SharedBuilds {
 public:
  template <class Build>
  std::shared_ptr<const Value> get(const Key& key, Build&& build) {
    const std::shared_ptr<Slot> slot = slot_for(key);
    std::lock_guard building(slot->mutex);
    if (auto alive = slot->value.lock()) return alive;
    std::shared_ptr<const Value> built = std::forward<Build>(build)();
    slot->value = built;
    return built;
  }

  // The value of `key` while someone holds it (waiting for a build under
  // way), else null; builds nothing.
  std::shared_ptr<const Value> find(const Key& key) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex_);
      const auto it = slots_.find(key);
      if (it == slots_.end()) return nullptr;
      slot = it->second;
    }
    std::lock_guard building(slot->mutex);
    return slot->value.lock();
  }

 private:
  struct Slot {
    std::mutex mutex;  // held while the value is built
    std::weak_ptr<const Value> value;
  };

  std::shared_ptr<Slot> slot_for(const Key& key) {
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [](const auto& entry) {
      return entry.second.use_count() == 1 && entry.second->value.expired();
    });
    auto& slot = slots_[key];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
  }

  std::mutex mutex_;
  std::map<Key, std::shared_ptr<Slot>> slots_;
};

}  // namespace serve::semantic_search
