/*
 * Estimates the heap memory behind JSON values, strings and map entries from their sizes and
 * capacities, without asking the allocator. block_bytes prices one allocation, and the other
 * functions add up such blocks, recursing through arrays and objects.
 */
#include "runner_service/simulator/held_bytes.h"

#include <algorithm>

namespace runner_service::simulator {
namespace {

using Json = nlohmann::ordered_json;

// A tree node's links and colour in front of its element (libstdc++).
constexpr std::size_t MAP_NODE_LINKS = 32;
// The characters a std::string keeps inside itself (libstdc++'s short-string buffer).
constexpr std::size_t SHORT_STRING_CAPACITY = 15;

// Takes a capacity without the terminator: 15 costs nothing, while 16 needs 17 bytes and so a
// block of 32.
std::size_t characters_bytes(std::size_t capacity) {
  return capacity > SHORT_STRING_CAPACITY ? block_bytes(capacity + 1) : 0;
}

// The buffer is priced by capacity, so reserved slots count. It already includes the elements
// themselves, and json_bytes adds only what each one holds outside itself.
std::size_t array_bytes(const Json::array_t& items) {
  std::size_t bytes = block_bytes(sizeof(Json::array_t)) + block_bytes(items.capacity() * sizeof(Json));
  for (const Json& item : items) bytes += json_bytes(item);
  return bytes;
}

std::size_t object_bytes(const Json::object_t& members) {
  // ordered_json keeps its members in a vector of pairs.
  std::size_t bytes = block_bytes(sizeof(Json::object_t)) + block_bytes(members.capacity() * sizeof(Json::object_t::value_type));
  for (const auto& [key, value] : members) bytes += key_bytes(key) + json_bytes(value);
  return bytes;
}

}  // namespace

std::size_t block_bytes(std::size_t requested) {
  if (requested == 0) return 0;
  // Adds a size_t header, rounds up to 16 and keeps a minimum of 32. With 8-byte size_t, 24 gives
  // 32 and 25 gives 48.
  return std::max<std::size_t>(32, (requested + sizeof(std::size_t) + 15) / 16 * 16);
}

std::size_t string_bytes(const std::string& text) { return characters_bytes(text.capacity()); }

// Uses the size and not the capacity, so each copy of a key gets the same figure however it was
// built.
std::size_t key_bytes(const std::string& key) { return characters_bytes(key.size()); }

std::size_t json_bytes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& text = value.get_ref<const Json::string_t&>();
      // The JSON value holds only a pointer to its string, so the string object is a block of its
      // own, besides any long text.
      return block_bytes(sizeof(Json::string_t)) + string_bytes(text);
    }
    case Json::value_t::array: return array_bytes(value.get_ref<const Json::array_t&>());
    case Json::value_t::object: return object_bytes(value.get_ref<const Json::object_t&>());
    case Json::value_t::binary: return block_bytes(sizeof(Json::binary_t)) + block_bytes(value.get_binary().size());
    default: return 0;  // numbers, booleans and null live in the value itself
  }
}

std::size_t map_node_bytes(std::size_t element_size) { return block_bytes(MAP_NODE_LINKS + element_size); }

// With a 32-byte string and a 16-byte Json, a short key with a number costs 96: 32 + 48 is 80,
// plus the header, rounded up.
std::size_t entry_bytes(const std::string& key, const Json& value) {
  return map_node_bytes(sizeof(std::string) + sizeof(Json)) + key_bytes(key) + json_bytes(value);
}

}  // namespace runner_service::simulator
