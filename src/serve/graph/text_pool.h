// Interned texts: each distinct text stored once in one immutable buffer and
// named by a dense 32-bit id, for graphs that repeat a few thousand names in
// hundreds of thousands of records.
//
//   TextPoolBuilder names;
//   const auto id = names.intern("IPart7");     // same id for the same text
//   const TextPool pool = std::move(names).build();
//   pool.text(id)          // "IPart7", valid as long as the pool
//   pool.find("IPart7")    // id; nullopt for a text never interned
//
// Ids count up from 0 in first-interned order. A built pool is never changed:
// any number of threads may read it at once. Texts compare exactly.
#pragma once

#include "serve/graph/string_hash.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::graph_search {

class TextPool {
 public:
  TextPool() = default;

  std::size_t size() const { return starts_.size() - 1; }
  // The text of an id below size().
  std::string_view text(std::uint32_t id) const {
    return {buffer_.data() + starts_[id], starts_[id + 1] - starts_[id]};
  }
  // The id of `text`; nullopt when it was never interned, and for every
  // text of a pool built without lookup.
  std::optional<std::uint32_t> find(std::string_view text) const;

 private:
  friend class TextPoolBuilder;

  std::string buffer_;                    // every text, back to back
  std::vector<std::uint32_t> starts_{0};  // text id starts at starts_[id], ends at starts_[id + 1]
  // Open-addressing hash table for find: id + 1 per slot, 0 for empty; a
  // power of two at least twice the texts, so probe runs stay short.
  std::vector<std::uint32_t> slots_;
};

class TextPoolBuilder {
 public:
  // Whether the built pool answers find (its table costs 8 to 16 bytes a text).
  enum class Lookup { by_text, none };

  std::uint32_t intern(std::string_view text);
  // The pool, sized exactly; the builder is spent.
  TextPool build(Lookup lookup = Lookup::by_text) &&;

 private:
  TextPool pool_;
  StringMap<std::uint32_t> ids_;
};

}  // namespace serve::graph_search
