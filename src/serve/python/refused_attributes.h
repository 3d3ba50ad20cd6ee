// The names an agent script may never reach an attribute or item by: every
// attribute name that starts with "_" (__globals__, __subclasses__,
// __builtins__, _oleobj_ ...) and the frame, traceback, generator and
// coroutine attributes that walk back into the interpreter's frames
// (gi_frame, f_back, tb_frame ...). The one rule shared by the live runner's
// guard and verify-code's sandbox check (sandbox_refusals.h applies it to a
// script's syntax tree).
//
//   is_refused_attribute("__globals__")    -> true
//   is_refused_attribute("ActiveDocument") -> false
//   is_refused_name_argument("format")     -> true   (getattr(s, "format"))
//   is_refused_string("__class__")         -> true   (a string constant)
//   is_refused_string("__")                -> false  (text, not a special name)
//
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace serve::python {

bool is_refused_attribute(std::string_view name);

// A name getattr and hasattr refuse: a refused attribute, or one of the
// string methods that read attributes by the names in a template
// (str.format, str.format_map), which scripts call only as written-out
// attributes, where the runner checks the template when the call runs.
bool is_refused_name_argument(std::string_view name);

// Whether `name` is str.format or str.format_map.
bool is_template_method(std::string_view name);

// A string constant refused in a script's source: one that spells a special
// name of the interpreter, "__" + identifier + "__" ("__globals__"), the
// shape of every such name a script could pass to a lookup. Other text with
// underscores ("__", "x____y", "__rev", "______") is ordinary text.
bool is_refused_string(std::string_view text);

// The rules in words, for the messages that report a refusal.
inline constexpr std::string_view REFUSED_ATTRIBUTE_RULE =
    "attributes whose names start with '_' and the frame, traceback and generator attributes that reach the "
    "interpreter's frames are not available to scripts, neither written out, nor as a string that spells a "
    "special name ('__name__'), nor as a field of a format template ('{0.__class__}', '{0[_key]}')";

inline constexpr std::string_view REFUSED_MODULE_RULE =
    "the COM client's modules (w, win32com and the modules they hold) are read-only to scripts: setting or deleting "
    "one of their names would change what the modules' own code calls";

inline constexpr std::string_view REFUSED_BUILTINS_RULE =
    "__builtins__ names the script's builtins, which scripts may neither read, bind nor delete: holding them, a "
    "script could put __import__ into them, and functions made after a binding take their builtins from what it "
    "names";

inline constexpr std::string_view REFUSED_CLASS_RULE =
    "scripts may not create classes or reach a metaclass: type() takes one argument that is not a class, and "
    "the only class patterns of match are those of the builtin types bool, int, float, complex, str, bytes, "
    "bytearray, list, tuple, dict, set and frozenset, with at most one capture and under names the script never "
    "binds (`case int(n):`; use isinstance otherwise)";

}  // namespace serve::python
