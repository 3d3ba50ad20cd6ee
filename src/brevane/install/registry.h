// Read-only access to a hierarchical settings registry (the Windows registry
// where one exists), for installation discovery. Code that reads the
// registry takes a `Registry&`, so tests can hand it an in-memory fake.
//
//   auto key = registry.open(Hive::local_machine, "SOFTWARE\\TARVELIN\\ZURAZA-3D");
//   if (key) for (std::size_t i = 0; auto name = key->subkey_name(i); ++i) ...
//
// Key paths use "\" between names; the value name "" is a key's default
// value. Implementations must be safe to read from several threads; an open
// key is used by one thread at a time and closes when its object ends.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brevane::registry {

enum class Hive { classes_root, current_user, local_machine };

enum class ValueType {
  string,         // plain text
  expand_string,  // text with %VAR% references, which readers take as stored
  other,          // numbers, binary data, multi-strings, ...
};

struct RegistryValue {
  ValueType type = ValueType::string;
  std::string data;  // the text, UTF-8, for the two text types
};

// A failure while reading an open key (not a missing entry).
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open key; closed when the object ends.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The name of the subkey at `index` (from 0), or nothing when no entry is
  // left. Throws RegistryError when the enumeration fails.
  virtual std::optional<std::string> subkey_name(std::size_t index) const = 0;
  // Opens a key below this one; null when it cannot be opened.
  virtual std::unique_ptr<RegistryKey> open(const std::string& path) const = 0;
  // The value named `name`, or nothing when there is none. Throws
  // RegistryError when it cannot be read.
  virtual std::optional<RegistryValue> value(const std::string& name) const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // False on a platform without a registry.
  virtual bool available() const = 0;
  // Opens a key for reading; null when it cannot be opened.
  virtual std::unique_ptr<RegistryKey> open(Hive hive, const std::string& path) const = 0;
};

// This platform's registry: Linux has none, so it is never available and
// opens nothing.
const Registry& system_registry();

}  // namespace brevane::registry
