#include "serve/python/refused_attributes.h"

#include <algorithm>
#include <array>

namespace serve::python {

namespace {

// Attributes without a leading "_" that lead from an object to a frame, and
// from a frame to its globals, builtins or caller. Sorted.
constexpr std::array<std::string_view, 17> FRAME_ATTRIBUTES = {
    "ag_await", "ag_code",  "ag_frame",   "cr_await", "cr_code",  "cr_frame",
    "f_back",   "f_builtins", "f_code",   "f_globals", "f_locals", "f_trace",
    "gi_code",  "gi_frame", "gi_yieldfrom", "tb_frame", "tb_next",
};

static_assert(std::is_sorted(FRAME_ATTRIBUTES.begin(), FRAME_ATTRIBUTES.end()));

}  // namespace

bool is_refused_attribute(std::string_view name) {
  return name.starts_with('_') || std::binary_search(FRAME_ATTRIBUTES.begin(), FRAME_ATTRIBUTES.end(), name);
}

bool is_template_method(std::string_view name) { return name == "format" || name == "format_map"; }

bool is_refused_name_argument(std::string_view name) { return is_refused_attribute(name) || is_template_method(name); }

bool is_refused_string(std::string_view text) {
  if (text.size() <= 4 || !text.starts_with("__") || !text.ends_with("__")) return false;
  const std::string_view name = text.substr(2, text.size() - 4);
  // Every special name of the interpreter: "__globals__", "__import__", "__build_class__"...
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Bytes of non-ASCII letters count as letters: stricter, never looser.
  auto word_char = [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c & 0x80) != 0;
  };
  return name.front() != '_' && name.back() != '_' && !digit(name.front()) &&
         std::all_of(name.begin(), name.end(), word_char);
}

}  // namespace serve::python
