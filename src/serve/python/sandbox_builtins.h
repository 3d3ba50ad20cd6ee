// The builtins an agent script may use without an import: the one whitelist
// shared by the static sandbox-builtin check and the live runner, which
// builds every agent script's builtin namespace from exactly these names.
//
// A compile-time constant, sorted by code point; safe from any thread.
//
//   is_safe_builtin("len")    -> true
//   is_safe_builtin("print")  -> false
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace serve::python {

inline constexpr std::array<std::string_view, 46> SAFE_BUILTIN_NAMES = {
    "abs",       "all",        "any",      "ascii",    "bin",      "bool",
    "bytearray", "bytes",      "callable", "chr",      "complex",  "dict",
    "divmod",    "enumerate",  "filter",   "float",    "format",   "frozenset",
    "getattr",   "hasattr",    "hash",     "hex",      "int",      "isinstance",
    "issubclass", "iter",      "len",      "list",     "map",      "max",
    "min",       "next",       "oct",      "ord",      "pow",      "range",
    "repr",      "reversed",   "round",    "set",      "sorted",   "str",
    "sum",       "tuple",      "type",     "zip",
};

static_assert(std::is_sorted(SAFE_BUILTIN_NAMES.begin(), SAFE_BUILTIN_NAMES.end()),
              "SAFE_BUILTIN_NAMES must stay sorted for binary search");
static_assert(std::adjacent_find(SAFE_BUILTIN_NAMES.begin(), SAFE_BUILTIN_NAMES.end()) ==
                  SAFE_BUILTIN_NAMES.end(),
              "SAFE_BUILTIN_NAMES must not repeat a name");

constexpr bool is_safe_builtin(std::string_view name) {
  return std::binary_search(SAFE_BUILTIN_NAMES.begin(), SAFE_BUILTIN_NAMES.end(), name);
}

}  // namespace serve::python
