/*
 * Interns texts through a hash map in the builder, then lays out a compact linear-probing table
 * that find reads. build and find must use the same hash, mask and step, or interned texts would
 * be missed.
 */
#include "serve/graph/text_pool.h"

#include <bit>
#include <functional>
#include <limits>
#include <stdexcept>

namespace serve::graph_search {

std::optional<std::uint32_t> TextPool::find(std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  // Ends at an empty slot for an unknown text; at least half the slots stay empty, so there is one
  // to reach.
  for (std::size_t at = std::hash<std::string_view>{}(text) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    if (this->text(slots_[at] - 1) == text) return slots_[at] - 1;
  }
  return std::nullopt;
}

std::uint32_t TextPoolBuilder::intern(std::string_view text) {
  if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
  // Offsets and ids are 32-bit to halve the tables; no knowledge base comes near.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - pool_.buffer_.size()) {
    throw std::length_error("text pool beyond 4 GiB");
  }
  const auto id = static_cast<std::uint32_t>(ids_.size());
  ids_.emplace(text, id);
  pool_.buffer_.append(text);
  // The end of this text is also the start of the next, so starts_ holds one entry more than there
  // are texts.
  pool_.starts_.push_back(static_cast<std::uint32_t>(pool_.buffer_.size()));
  return id;
}

TextPool TextPoolBuilder::build(Lookup lookup) && {
  ids_ = {};
  TextPool pool = std::move(pool_);
  pool.buffer_.shrink_to_fit();
  pool.starts_.shrink_to_fit();
  if (lookup == Lookup::none || pool.size() == 0) return pool;
  // A power of two lets the mask replace a modulo: 3 texts give 6, rounded up to 8 slots and mask
  // 7.
  pool.slots_.assign(std::bit_ceil(2 * pool.size()), 0);
  const std::size_t mask = pool.slots_.size() - 1;
  for (std::uint32_t id = 0; id < pool.size(); ++id) {
    std::size_t at = std::hash<std::string_view>{}(pool.text(id)) & mask;
    while (pool.slots_[at] != 0) at = (at + 1) & mask;
    pool.slots_[at] = id + 1;
  }
  return pool;
}

}  // namespace serve::graph_search
