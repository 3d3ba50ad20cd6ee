// The bound on what the simulated world holds: the bytes it is charged as
// it grows and released as it shrinks (figures from held_bytes.h), against
// a limit from ZURAZA_SIMULATOR_MEMORY_MB (MiB, default 512).
//
//   MemoryBudget budget(MemoryBudget::limit_from(env));
//   budget.begin_call(reserve);   // the call may grow only if `reserve` more bytes still fit
//   budget.charge(bytes);         // before growing; throws Refusal E_OUTOFMEMORY when it may not
//   budget.release(bytes);        // after shrinking
//   budget.return_freed_memory(); // gives freed pages back to the system once enough were freed
//
// The decision whether a call may grow falls at its first charge, before
// anything of the call has grown: a call that may not grow fails at its
// first growth and leaves the world as it was, while calls that only read
// still work at the bound. No charge takes the world past the limit, but
// those of a call made unbounded.
// Not thread-safe: the world's lock serialises it.
#pragma once

#include "brevane/runtime/environment.h"

#include <cstddef>

namespace runner_service::simulator {

inline constexpr const char* MEMORY_LIMIT_SETTING = "ZURAZA_SIMULATOR_MEMORY_MB";

class MemoryBudget {
 public:
  static constexpr std::size_t DEFAULT_LIMIT_MB = 512;
  static constexpr std::size_t DEFAULT_LIMIT_BYTES = DEFAULT_LIMIT_MB << 20;

  explicit MemoryBudget(std::size_t limit_bytes = DEFAULT_LIMIT_BYTES) : limit_(limit_bytes) {}

  // The limit in bytes from the setting: a whole number of MiB, at least 1;
  // unset or unparsable gives the default.
  static std::size_t limit_from(const brevane::runtime::EnvLookup& env);

  void begin_call(std::size_t reserve);
  // The rest of the current call grows without the bound: for what the
  // world cannot be without (the application object a reset makes anew).
  void grow_unbounded();
  void charge(std::size_t bytes);
  void release(std::size_t bytes);
  // malloc_trim once FREED_BEFORE_TRIM bytes were released since the last
  // time, or at once with `now`: the allocator keeps freed memory otherwise.
  void return_freed_memory(bool now = false);

  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t reserve_ = 0;
  bool decided_ = false;
  bool may_grow_ = true;
  bool unbounded_ = false;
  std::size_t freed_since_trim_ = 0;
};

}  // namespace runner_service::simulator
