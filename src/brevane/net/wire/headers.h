// HTTP header lists with names compared without regard to letter case, as
// both the server and the clients see them.
//
//   Headers h{{"Content-Type", "application/json"}};
//   h.get("content-type")  // -> "application/json"
//
// Order and repeated names are kept as given. A plain value type: not
// synchronised, copy it to share between threads.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevane::net {

// ASCII case-insensitive equality of header names.
bool header_name_equal(std::string_view a, std::string_view b);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Appends an entry, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every entry of that name by one entry at the first one's place
  // (appended when there was none).
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace brevane::net
