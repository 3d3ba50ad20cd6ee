// A credential store for tests: remembers what was stored, counts reads and
// fails on demand.
#pragma once

#include "brevane/config/secrets.h"

#include <map>
#include <string>

namespace brevane::config {

class RecordingStore : public SecretStore {
 public:
  bool fail = false;
  int reads = 0;
  // Keyed by the full target, such as BREVANE/api_key, not by the bare name given to write_secret.
  std::map<std::string, std::string> entries;

  bool is_available() const override { return true; }
  std::string backend_name() const override { return "test"; }

 protected:
  void store_entry(const std::string& target, std::string_view value) override {
    // Raised before the assignment, so a failed store leaves the entries as they were.
    if (fail) raise_store_error("store", 5);
    entries[target] = std::string(value);
  }
  std::optional<std::string> load_entry(const std::string& target) override {
    // Counted ahead of the failure check, so a lookup that fails or finds nothing counts too.
    ++reads;
    if (fail) raise_store_error("load", 5);
    auto it = entries.find(target);
    return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void erase_entry(const std::string& target) override { entries.erase(target); }
};

}  // namespace brevane::config
