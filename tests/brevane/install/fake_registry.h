// An in-memory registry for tests: keys in creation order, typed values, and
// switches that inject the failures a real registry can show (a key that
// cannot be opened, an enumeration error, an unreadable value). Counts the
// keys open at once, so tests can see that readers close what they open.
// Set up in one thread; reading is safe from several.
#pragma once

#include "brevane/install/registry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Keys live in one flat map under their hive and full path, and the parent's list of subkey names
// ties them into a tree. The setup methods create the key they are given and return the registry,
// so calls can be chained. A handle from open() holds just a reference and a path and looks its
// data up at each call, so the registry must outlive its handles.
class FakeRegistry : public brevane::registry::Registry {
 public:
  using Hive = brevane::registry::Hive;
  using RegistryKey = brevane::registry::RegistryKey;
  using RegistryValue = brevane::registry::RegistryValue;
  using ValueType = brevane::registry::ValueType;

  bool available() const override { return true; }

  // A key that does not exist and one that refuses to open both give nullptr, so a reader cannot
  // tell them apart. Paths are compared as exact strings, letter case included.
  std::unique_ptr<RegistryKey> open(Hive hive, const std::string& path) const override {
    auto it = keys_.find({hive, path});
    if (it == keys_.end() || it->second.refuse_open) return nullptr;
    return std::make_unique<Key>(*this, hive, path);
  }

  // Creates the key and any missing parents; subkeys enumerate in the order
  // they were first created.
  FakeRegistry& add_key(Hive hive, const std::string& path) {
    // Returning early for a known key keeps its name from being listed twice under the parent.
    if (keys_.count({hive, path})) return *this;
    keys_[{hive, path}];
    auto cut = path.rfind('\\');
    if (cut != std::string::npos) {
      // For A\B\C the recursion creates A\B and then A, where it stops for want of a backslash; on
      // the way back B is listed under A and C under A\B.
      add_key(hive, path.substr(0, cut));
      keys_[{hive, path.substr(0, cut)}].subkeys.push_back(path.substr(cut + 1));
    }
    return *this;
  }
  FakeRegistry& set(Hive hive, const std::string& path, const std::string& name, std::string text,
                    ValueType type = ValueType::string) {
    add_key(hive, path);
    keys_[{hive, path}].values[name] = RegistryValue{type, std::move(text)};
    return *this;
  }
  // The key stays in its parent's list, so an enumeration still names it and just the attempt to
  // open it fails.
  FakeRegistry& refuse_open(Hive hive, const std::string& path) {
    add_key(hive, path);
    keys_[{hive, path}].refuse_open = true;
    return *this;
  }
  // Names before the index can still be read; the index itself and those after it throw.
  FakeRegistry& fail_enumeration_at(Hive hive, const std::string& path, std::size_t index) {
    add_key(hive, path);
    keys_[{hive, path}].enumeration_fails_at = index;
    return *this;
  }
  // The value need not be set beforehand, since the mark alone makes reading it throw.
  FakeRegistry& fail_value(Hive hive, const std::string& path, const std::string& name) {
    add_key(hive, path);
    keys_[{hive, path}].unreadable.insert(name);
    return *this;
  }

  int open_keys() const { return open_now_; }
  int most_keys_open() const { return most_open_; }
  // Counts successful opens over the whole lifetime and does not go down when keys are closed;
  // missing and refused keys are not included.
  int keys_opened() const { return opened_; }

 private:
  struct KeyData {
    std::vector<std::string> subkeys;
    std::map<std::string, RegistryValue> values;
    std::set<std::string> unreadable;
    std::optional<std::size_t> enumeration_fails_at;
    bool refuse_open = false;
  };

  class Key : public RegistryKey {
   public:
    Key(const FakeRegistry& registry, Hive hive, std::string path)
        : registry_(registry), hive_(hive), path_(std::move(path)) {
      int now = ++registry_.open_now_;
      ++registry_.opened_;
      int most = registry_.most_open_;
      // Raises the recorded maximum without a lock. A failed exchange loads the current maximum
      // into most: with now at 3, if another thread has just stored 4, the loop ends and the 4
      // stays.
      while (now > most && !registry_.most_open_.compare_exchange_weak(most, now)) {
      }
    }
    ~Key() override { --registry_.open_now_; }

    std::optional<std::string> subkey_name(std::size_t index) const override {
      const KeyData& data = registry_.keys_.at({hive_, path_});
      // Checked before the end of the list, so with two subkeys and a failure at 2 the reader gets
      // both names and then an error instead of a normal end.
      if (data.enumeration_fails_at && index >= *data.enumeration_fails_at) {
        throw brevane::registry::RegistryError("enumeration failed");
      }
      if (index >= data.subkeys.size()) return std::nullopt;
      return data.subkeys[index];
    }
    std::unique_ptr<RegistryKey> open(const std::string& path) const override {
      // Goes through the registry's own open, so refused keys and the counters work for nested
      // keys as well. The path is relative to this key.
      return registry_.open(hive_, path_ + "\\" + path);
    }
    std::optional<RegistryValue> value(const std::string& name) const override {
      const KeyData& data = registry_.keys_.at({hive_, path_});
      if (data.unreadable.count(name)) throw brevane::registry::RegistryError("value unreadable");
      auto it = data.values.find(name);
      if (it == data.values.end()) return std::nullopt;
      return it->second;
    }

   private:
    const FakeRegistry& registry_;
    Hive hive_;
    std::string path_;
  };

  // The map sorts by hive and path; the order of creation is kept in the subkeys lists.
  std::map<std::pair<Hive, std::string>, KeyData> keys_;
  // The counters are mutable because opening a key is a const operation, and atomic because
  // several threads may open and close keys at once.
  mutable std::atomic<int> open_now_{0};
  mutable std::atomic<int> most_open_{0};
  mutable std::atomic<int> opened_{0};
};

}  // namespace testing_support
