/*
 * Counts calls per key in one ordered JSON object, with a mutex serialising updates and snapshot
 * copies.
 */
#include "serve/http/usage_meter.h"

#include <cstdint>
#include <string>

namespace serve::api {

void UsageMeter::_meter(std::string_view endpoint) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(endpoint);
  // The null marks a new key; the next line reads it as zero.
  if (it == counts_.end()) it = counts_.emplace(std::string(endpoint), nullptr).first;
  it.value() = (it->is_null() ? 0 : it->get<std::int64_t>()) + 1;
}

nlohmann::ordered_json UsageMeter::snapshot() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace serve::api
