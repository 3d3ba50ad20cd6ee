// A process-lifetime cache of one value, filled by the first call that
// succeeds. A fill that throws stores nothing, and a fill may also hand back
// a value without keeping it (data read after an I/O failure), so a later
// call tries again.
//
//   static SingleEntryCache<Groups> cache;
//   auto groups = cache.get([] { return Fill<Groups>{read_groups(), true}; });
//
// Thread-safe: the fill runs under the cache's lock, so concurrent first
// callers wait for one fill instead of reading the file twice. Values are
// shared read-only; they live as long as any holder of the pointer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace serve::graph_search {

template <class T>
struct Fill {
  std::shared_ptr<const T> value;
  bool keep = true;  // false: serve this value once, try again next time
};

template <class T>
class SingleEntryCache {
 public:
  // The cached value, or the result of `fill` (a callable returning Fill<T>).
  // `kept` tells whether the returned value is the cache's entry.
  template <class F>
  Fill<T> get_entry(F&& fill) {
    std::lock_guard lock(mutex_);
    if (value_) return {value_, true};
    Fill<T> filled = std::forward<F>(fill)();
    if (filled.keep) value_ = filled.value;
    return filled;
  }

  template <class F>
  std::shared_ptr<const T> get(F&& fill) {
    return get_entry(std::forward<F>(fill)).value;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace serve::graph_search
