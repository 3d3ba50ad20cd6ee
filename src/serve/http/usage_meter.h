// The per-route usage counter (`_usage`): how often each usage key was
// called since the process started, reported by the health and admin-state
// answers. Never reset, not even by a graph reload.
//
//   meter._meter("symbol");
//   meter.snapshot()   // {"symbol": 1}, keys in first-use order
//
// Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string_view>

namespace serve::api {

class UsageMeter {
 public:
  // Adds one to the key's count (a new key starts at zero).
  void _meter(std::string_view endpoint);
  // A copy of the counts: usage key -> integer.
  nlohmann::ordered_json snapshot() const;

 private:
  mutable std::mutex mutex_;
  nlohmann::ordered_json counts_ = nlohmann::ordered_json::object();
};

}  // namespace serve::api
