#include "serve/retrieval/text_store.h"

#include <algorithm>
#include <cstring>

namespace serve::semantic_search {
namespace {

// Large enough that a block is mapped on its own (no heap fragmentation) and
// a corpus needs few of them; a text never spans two blocks, so what is left
// at the end of a block (less than one text) is the only waste.
constexpr std::size_t BLOCK_BYTES = 1 << 20;

}  // namespace

std::string_view TextStore::add(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  if (size == 0) return {};
  std::lock_guard lock(mutex_);
  char* const start = reserve_locked(size);
  char* out = start;
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
  return {start, size};
}

// Room for `size` bytes at the end of the last block, opening a new block
// when they do not fit (a text larger than a block gets a block of its own).
char* TextStore::reserve_locked(std::size_t size) {
  if (blocks_.empty() || block_size_ - used_ < size) {
    block_size_ = std::max(size, BLOCK_BYTES);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    used_ = 0;
  }
  char* const out = blocks_.back().get() + used_;
  used_ += size;
  return out;
}

}  // namespace serve::semantic_search
