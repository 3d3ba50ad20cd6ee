#include "serve/http/usage_meter.h"

#include <cstdint>
#include <string>

namespace serve::api {

void UsageMeter::_meter(std::string_view endpoint) {
  std::lock_guard lock(mutex_);
  auto& count = counts_[std::string(endpoint)];
  count = (count.is_null() ? 0 : count.get<std::int64_t>()) + 1;
}

nlohmann::ordered_json UsageMeter::snapshot() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace serve::api
