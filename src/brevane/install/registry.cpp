/*
 * Provides the platform registry as one shared static object that is never available and opens no
 * key, so callers find nothing.
 */
#include "brevane/install/registry.h"

namespace brevane::registry {
namespace {

class NoRegistry final : public Registry {
 public:
  bool available() const override { return false; }
  std::unique_ptr<RegistryKey> open(Hive, const std::string&) const override { return nullptr; }
};

}  // namespace

const Registry& system_registry() {
  static const NoRegistry none;
  return none;
}

}  // namespace brevane::registry
