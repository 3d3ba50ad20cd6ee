// What the live runner's sandbox refuses in a script's source, found in its
// syntax tree: the one list the runner's guard refuses before a script
// compiles and verify-code reports (SANDBOX_ATTRIBUTE, SANDBOX_CLASS).
//
// Attribute refusals (the rule of refused_attributes.h):
//   - an attribute expression with a refused name (`x.__class__`, `g.gi_frame`),
//     read, written or deleted, also as a keyword of a class pattern;
//   - getattr or hasattr with a refused name written out (`getattr(x, "_oleobj_")`);
//   - a string constant that spells a special name (`"__globals__"`; not
//     `"__"`, `"x____y"`, nor the text between an f-string's fields);
//   - a refused name imported from what an import gives (`from m import
//     __globals__`, `import a.__dict__ as d`): the interpreter reads it as
//     an attribute;
//   - a literal template of str.format or format_map with a refused field
//     (`"{0.__traceback__}".format(e)`, `str.format("{0._x}", v)`); the
//     runner checks every other template when its method runs, and refuses
//     `.format` or `.format_map` where a script reads the method past that
//     check: as the target of an augmented assignment (`s.format += x`) or
//     in a case pattern (`case s.format:`, `case {s.format_map: v}:`).
// Module refusals:
//   - setting or deleting an attribute of the COM client's modules as the
//     namespace names them (`w.isinstance = f`, `del win32com.client.Dispatch`):
//     their own code would call what a script put there.
// Builtins refusals:
//   - the name __builtins__, read, bound, deleted or declared
//     (`__builtins__['_' + '_import__'] = f`, `__builtins__ = w`,
//     `import x as __builtins__`...): a script that holds its builtins can
//     make import statements work, and functions made after the name is
//     bound take their builtins from what it names.
// Class refusals:
//   - a class pattern of `match` (`case C(v)`): the interpreter reads the
//     attributes named by C's __match_args__ itself; but not one of a builtin
//     type (`case int(n):`, `case str():`) with at most one bare capture and
//     no keyword, whose name the script never binds;
//   - type() with other than one positional argument (three make a class),
//     and type() of a type() call (a metaclass).
//
//   for (const Refusal& r : sandbox_refusals(tree)) report(r.what, r.line, r.col);
//
// Pure; the tree may be read from several threads at once.
#pragma once

#include "serve/python/syntax_tree.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::python {

enum class RefusalKind { Attribute, Module, Builtins, Class };

struct Refusal {
  RefusalKind kind = RefusalKind::Attribute;
  std::string name;          // the attribute, string, template field or class the refusal names; "type"
  std::string what;          // e.g. "attribute '__class__'", "class pattern 'C(...)'"
  std::optional<int> line;   // 1-based
  std::optional<int> col;    // 0-based UTF-8 byte offset
  const PyNode* at = nullptr;  // the node whose visit found it (a template's refusal points at its string)
};

// The rule a refusal of this kind breaks, in words.
std::string_view refusal_rule(RefusalKind kind);

// What type() refuses of a call's shape: nullopt for one positional
// argument and no keywords, else "type() with three arguments" or
// "type() with other than one argument". Shared with the runtime guard.
std::optional<std::string> refused_type_arity(std::size_t positional, bool keywords);
// What a write to one of the COM client's modules is called in a refusal:
// "setting 'isinstance' of the module 'w'", "deleting 'Dispatch' of the
// module 'win32com.client'". Shared with the runtime guard.
std::string module_write(bool deleting, std::string_view name, std::string_view module);

// What type() refuses of a call whose argument is a class.
inline constexpr std::string_view TYPE_OF_A_CLASS = "type() of a class";

// Every refusal in `tree`, node by node in breadth-first order (the order
// of breadth_first), the refusals of one node in the order of the list
// above. A name written out for getattr is reported once, at the call.
std::vector<Refusal> sandbox_refusals(const SyntaxTree& tree);

}  // namespace serve::python
