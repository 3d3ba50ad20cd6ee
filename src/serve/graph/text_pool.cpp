#include "serve/graph/text_pool.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace serve::graph_search {

std::optional<std::uint32_t> TextPool::find(std::string_view text) const {
  const auto it = std::lower_bound(order_.begin(), order_.end(), text,
                                   [&](std::uint32_t id, std::string_view wanted) { return this->text(id) < wanted; });
  if (it == order_.end() || this->text(*it) != text) return std::nullopt;
  return *it;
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
  pool_.starts_.push_back(static_cast<std::uint32_t>(pool_.buffer_.size()));
  return id;
}

TextPool TextPoolBuilder::build() && {
  ids_ = {};
  TextPool pool = std::move(pool_);
  pool.buffer_.shrink_to_fit();
  pool.starts_.shrink_to_fit();
  pool.order_.resize(pool.starts_.size() - 1);
  std::iota(pool.order_.begin(), pool.order_.end(), 0u);
  std::sort(pool.order_.begin(), pool.order_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return pool.text(a) < pool.text(b); });
  return pool;
}

}  // namespace serve::graph_search
