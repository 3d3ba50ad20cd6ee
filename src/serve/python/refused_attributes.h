// The attributes an agent script may never read or write: every name that
// starts with "_" (__globals__, __subclasses__, __builtins__, _oleobj_ ...)
// and the frame, traceback, generator and coroutine attributes that walk
// back into the interpreter's frames (gi_frame, f_back, tb_frame ...). The
// one rule shared by the live runner's guard and verify-code's sandbox check.
//
//   is_refused_attribute("__globals__")   -> true
//   is_refused_attribute("ActiveDocument") -> false
//   for (const AttributeUse& use : refused_attribute_uses(tree)) report(use);
//
// Pure; safe from any thread.
#pragma once

#include "serve/python/syntax_tree.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::python {

bool is_refused_attribute(std::string_view name);

// The rule in words, for the messages that report a refused attribute.
inline constexpr std::string_view REFUSED_ATTRIBUTE_RULE =
    "attributes whose names start with '_' and the frame, traceback and generator attributes that reach the "
    "interpreter's frames are not available to scripts";

// One read, write or deletion of a refused attribute in a script: an
// attribute expression (`x.__class__`) or a keyword of a class pattern
// (`case C(__class__=c)`).
struct AttributeUse {
  std::string name;
  std::optional<int> line;  // 1-based, of the attribute's name
  std::optional<int> col;   // 0-based UTF-8 byte offset of the attribute's name
};

// The uses of refused attributes that one node makes itself (its children
// not included).
std::vector<AttributeUse> refused_attribute_uses(const PyNode& node);
// Every use of a refused attribute in a tree, in breadth-first order.
std::vector<AttributeUse> refused_attribute_uses(const SyntaxTree& tree);

}  // namespace serve::python
