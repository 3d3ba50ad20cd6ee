// An append-only store of texts: each text added is copied once into large
// shared blocks and handed back as a view that stays valid, unchanged, as
// long as the store lives. A corpus keeps its Docs' texts in one.
//
//   TextStore store;
//   std::string_view joined = store.add({"member:", "IPart7.Name"});  // "member:IPart7.Name"
//
// add may be called from several threads at once; the views are immutable.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

class TextStore {
 public:
  TextStore() = default;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // The pieces copied back to back into the store, as one view.
  std::string_view add(std::initializer_list<std::string_view> pieces);

 private:
  char* reserve_locked(std::size_t size);

  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_size_ = 0;
  std::size_t used_ = 0;  // in the last block
};

}  // namespace serve::semantic_search
