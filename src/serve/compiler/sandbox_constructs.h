// Static check of what the live runner's sandbox refuses or cannot execute,
// beside the builtin check (sandbox_check.h): everything the runner's guard
// refuses before a script runs (serve/python/sandbox_refusals.h: refused
// attributes, strings that start with "__", format templates that read
// them, getattr and hasattr with refused names written out, writes to the
// COM client's modules, the name __builtins__, imports of refused names, as
// SANDBOX_ATTRIBUTE; class patterns of match and type() calls that make
// classes or reach a metaclass, as SANDBOX_CLASS), an import statement,
// which needs __import__, and a class definition, which needs
// __build_class__ (neither is in the builtins whitelist, so both always fail
// at run time).
//
//   auto diags = check_sandbox_constructs("import math\ndef run(app):\n    return app.__class__\n");
//   // [{"code": "SANDBOX_IMPORT", "severity": "error", "name": "math", "message": ..., "line": 1, "col": 0},
//   //  {"code": "SANDBOX_ATTRIBUTE", "severity": "error", "name": "__class__", ..., "line": 3, "col": 15}]
//   sandbox_constructs_feedback_text(diags);  // the agent-facing block, or nullopt
//
// Records have the keys of SANDBOX_BUILTIN records, in the same order:
// code, severity, name, message, line (1-based), col (0-based UTF-8 bytes).
// Pure; may run on several threads at once.
#pragma once

#include "serve/python/syntax_tree.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::sandbox_constructs {

inline constexpr std::string_view SANDBOX_ATTRIBUTE = "SANDBOX_ATTRIBUTE";
inline constexpr std::string_view SANDBOX_IMPORT = "SANDBOX_IMPORT";
inline constexpr std::string_view SANDBOX_CLASS = "SANDBOX_CLASS";

// Whether a diagnostic code is one of the three above.
bool is_construct_code(std::string_view code);

// The records in breadth-first syntax-tree order, attributes, imports and
// classes interleaved as they come; empty for a script that does not parse.
// Throws serve::python::InterpreterError when the interpreter cannot start.
std::vector<nlohmann::ordered_json> check_sandbox_constructs(std::string_view code);
// The same for a script parsed already.
std::vector<nlohmann::ordered_json> check_sandbox_constructs(const serve::python::SyntaxTree& tree);

// The agent-facing block for the records of these codes among `diags` (one
// line per record after a header), or nullopt when there is none.
std::optional<std::string> sandbox_constructs_feedback_text(const std::vector<nlohmann::ordered_json>& diags);

}  // namespace serve::sandbox_constructs
