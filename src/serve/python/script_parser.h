// Parses an agent script with the embedded interpreter's `ast.parse` and
// returns its syntax tree as a C++ mirror (syntax_tree.h), or why the script
// does not parse.
//
//   auto result = parse_script("def run(app):\n    return app.Visible\n");
//   if (auto* tree = std::get_if<SyntaxTree>(&result)) walk(tree->root());
//
// The grammar is that of CPython 3.11: syntax that newer versions added (for
// example the `type` statement) does not parse. Thread-safe: callers on
// several threads parse one at a time under the GIL.
#pragma once

#include "serve/python/syntax_tree.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace serve::python {

// Why a script does not parse.
struct ParseFailure {
  // The interpreter's error class: "SyntaxError", "IndentationError",
  // "TabError"; "ValueError" for a NUL character, "RecursionError" or
  // "MemoryError" for nesting too deep to build, "UnicodeDecodeError" for
  // text that is not UTF-8.
  std::string error_type;
  std::string message;        // e.g. "invalid syntax", "expected ':'"; never empty
  std::optional<int> line;    // 1-based line, when the interpreter names one
  std::optional<int> column;  // 1-based offset in characters (SyntaxError.offset), when named
};

// The message of a script whose nesting (or size) is beyond what the
// parser can build, whatever the interpreter itself says.
inline constexpr const char* TOO_DEEPLY_NESTED =
    "too deeply nested: an expression or block nests deeper than the parser can build; split it into smaller steps";

using ParseResult = std::variant<SyntaxTree, ParseFailure>;

// Parses `code` (UTF-8 text) as a whole module, as `ast.parse(code)` does.
// A script that does not parse is a result, not an error; throws
// InterpreterError when the interpreter cannot start.
ParseResult parse_script(std::string_view code);

}  // namespace serve::python
