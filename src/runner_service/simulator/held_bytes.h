// What the pieces of the simulated world hold on the heap, in bytes, as the
// allocator hands blocks out: the figures the world's memory bound is kept
// by (see memory_budget.h).
//
//   block_bytes(100)                        -> 112: the request, the block header, rounded
//   string_bytes(std::string(30000, 'x'))   -> 30016
//   entry_bytes(key, value)                 -> a node of a std::map<std::string, Json>
//
// Heap bytes only: what a value holds inside its container is the
// container's own. Pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace runner_service::simulator {

// One heap block of `requested` bytes: glibc's chunk header, 16-byte
// alignment, 32 bytes at least.
std::size_t block_bytes(std::size_t requested);

// The heap block of a string's characters; none while they fit in the string itself.
std::size_t string_bytes(const std::string& text);

// The heap block of a copy of `key`, as a map keeps it: a copy is exactly as
// long as its text.
std::size_t key_bytes(const std::string& key);

// The heap a JSON value holds beyond its own 16 bytes: texts, arrays, objects.
std::size_t json_bytes(const nlohmann::ordered_json& value);

// A tree node of a std::map whose element (key and value) takes `element_size` bytes.
std::size_t map_node_bytes(std::size_t element_size);

// One entry of a std::map<std::string, Json>: its node, its key's and its value's heap.
std::size_t entry_bytes(const std::string& key, const nlohmann::ordered_json& value);

}  // namespace runner_service::simulator
