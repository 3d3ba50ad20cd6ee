#include "runner_service/simulator/memory_budget.h"

#include "runner_service/simulator/refusal.h"

#include "brevane/text/number.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>

namespace runner_service::simulator {
namespace {

// Trimming walks every arena: often enough that closing documents gives
// their memory back, rarely enough that closing thousands stays quick.
constexpr std::size_t FREED_BEFORE_TRIM = 8u << 20;
// Beyond this a setting would overflow the byte count; nothing is that big here.
constexpr std::int64_t MAX_LIMIT_MB = std::int64_t{1} << 30;

}  // namespace

std::size_t MemoryBudget::limit_from(const brevane::runtime::EnvLookup& env) {
  const auto text = env(MEMORY_LIMIT_SETTING);
  const auto mb = text ? brevane::text::parse_int(*text) : std::nullopt;
  if (!mb) return DEFAULT_LIMIT_BYTES;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(*mb, 1, MAX_LIMIT_MB)) << 20;
}

void MemoryBudget::begin_call(std::size_t reserve) {
  reserve_ = reserve;
  decided_ = false;
  may_grow_ = true;
  unbounded_ = false;
}

void MemoryBudget::grow_unbounded() { unbounded_ = true; }

void MemoryBudget::charge(std::size_t bytes) {
  if (unbounded_) {
    held_ += bytes;
    return;
  }
  if (bytes == 0) return;
  if (!decided_) {
    may_grow_ = reserve_ <= limit_ && held_ <= limit_ - reserve_;
    decided_ = true;
  }
  if (!may_grow_ || bytes > limit_ - std::min(held_, limit_)) com_fail(E_OUTOFMEMORY);
  held_ += bytes;
}

void MemoryBudget::release(std::size_t bytes) {
  held_ -= std::min(bytes, held_);
  freed_since_trim_ += bytes;
}

void MemoryBudget::return_freed_memory(bool now) {
  if (!now && freed_since_trim_ < FREED_BEFORE_TRIM) return;
  ::malloc_trim(0);
  freed_since_trim_ = 0;
}

}  // namespace runner_service::simulator
