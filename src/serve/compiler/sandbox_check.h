// Static check of the builtins an agent script reads: every builtin of the
// interpreter that the live runner's sandbox does not give scripts
// (serve/python/sandbox_builtins.h) is reported before any live run, since
// it would only fail there with a NameError.
//
//   auto diags = check_sandbox_builtins("def run(app):\n    print(app)\n");
//   // [{"code": "SANDBOX_BUILTIN", "severity": "error", "name": "print",
//   //   "message": "builtin 'print' is not in ...", "line": 2, "col": 4}]
//   sandbox_feedback_text(diags);  // the agent-facing block, or nullopt
//
// Both functions are pure and may run on several threads at once.
#pragma once

#include "serve/python/syntax_tree.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace serve::sandbox_check {

using NameSet = std::set<std::string, std::less<>>;

// One SANDBOX_BUILTIN diagnostic per read of a builtin that is not in the
// whitelist and that the script binds nowhere, in breadth-first syntax-tree
// order, with the keys code, severity, name, message, line, col. `safe_names`
// replaces the runner's whitelist when given; an empty whitelist switches the
// check off. A script that does not parse gives no diagnostics. Throws
// serve::python::InterpreterError when the interpreter cannot start.
std::vector<nlohmann::ordered_json> check_sandbox_builtins(
    std::string_view code, const std::optional<NameSet>& safe_names = std::nullopt);
// The same for a script parsed already.
std::vector<nlohmann::ordered_json> check_sandbox_builtins(
    const serve::python::SyntaxTree& tree, const std::optional<NameSet>& safe_names = std::nullopt);

// The agent-facing block for the SANDBOX_BUILTIN records among `diags` (five
// lines joined by "\n", the disallowed names sorted and listed once), or
// nullopt when there is none. Records of any other shape are skipped.
std::optional<std::string> sandbox_feedback_text(const std::vector<nlohmann::ordered_json>& diags);

}  // namespace serve::sandbox_check
