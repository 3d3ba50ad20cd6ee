// Whether an agent script can run at all: it must parse as Python 3.11 and
// define the entry point `def run(app):` at the top level. Every other check
// of code verification reads the syntax tree, so a script that fails here is
// reported by this one error diagnostic alone.
//
//   auto d = check_script_shape("def run(app):\n  return (");
//   // {"code": "SYNTAX_ERROR", "severity": "error", "error_type": "SyntaxError",
//   //  "message": "'(' was never closed", "line": 2, "col": 9}
//   script_shape_feedback_text({*d});  // the agent-facing block
//
// Pure; may run on several threads at once.
#pragma once

#include "serve/python/script_parser.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::script_shape {

// Code of the diagnostic for a script that does not parse; "line" is
// 1-based and "col" 0-based as in the other diagnostics (null when the
// parser names none).
inline constexpr std::string_view SYNTAX_ERROR = "SYNTAX_ERROR";
// Code of the diagnostic for a script without a top-level `def run(app):`
// that takes the application as its first positional argument.
inline constexpr std::string_view MISSING_RUN = "MISSING_RUN";

// The one SYNTAX_ERROR or MISSING_RUN diagnostic, or nullopt when the script
// parses and defines its entry point.
std::optional<nlohmann::ordered_json> check_script_shape(std::string_view code);
// The same for a script parsed already.
std::optional<nlohmann::ordered_json> check_script_shape(const serve::python::ParseResult& parsed);

// The block that names the first SYNTAX_ERROR or MISSING_RUN diagnostic of
// `diags`, or nullopt when there is none.
std::optional<std::string> script_shape_feedback_text(const std::vector<nlohmann::ordered_json>& diags);

}  // namespace serve::script_shape
