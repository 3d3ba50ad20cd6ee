// Interned texts: each distinct text once, with a dense 32-bit id in the
// order texts were first added; the texts lie back to back in one buffer and
// a NameIndex of the ids finds them, so a text costs its bytes plus a few
// words, and a lookup builds no key. For the names and terms that large
// indexes repeat in hundreds of thousands of records.
//
//   TextTable terms;
//   terms.add("document");   // {0, true}
//   terms.add("document");   // {0, false}
//   terms.find("document");  // 0; TextTable::NONE for a text never added
//   terms.text(0);           // "document", valid until the next add
//   for (std::string_view text : terms) ...   // the texts in id order
//
// Texts compare exactly. Adding is not thread-safe; const lookups may run
// concurrently.
#pragma once

#include "serve/foundation/id_index.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serve {

class TextTable {
 public:
  static constexpr std::uint32_t NONE = NameIndex::NONE;

  // The id of `key`, adding it when new, and whether it was added.
  std::pair<std::uint32_t, bool> add(std::string_view key);
  // The id of `key`, or NONE.
  std::uint32_t find(std::string_view key) const;
  std::string_view text(std::uint32_t id) const;
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const TextTable* table, std::uint32_t id) : table_(table), id_(id) {}
    std::string_view operator*() const { return table_->text(id_); }
    const_iterator& operator++() {
      ++id_;
      return *this;
    }
    const_iterator operator++(int) { return {table_, id_++}; }
    bool operator==(const const_iterator& other) const { return id_ == other.id_; }

   private:
    const TextTable* table_ = nullptr;
    std::uint32_t id_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<std::uint32_t>(ends_.size())}; }

  // Drops the slack of the buffers once every text is added.
  void shrink_to_fit();

 private:
  std::string texts_;
  std::vector<std::uint32_t> ends_;  // by id: where its text ends in texts_
  NameIndex index_;
};

}  // namespace serve
