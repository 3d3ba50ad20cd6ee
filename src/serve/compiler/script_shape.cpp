/*
 * Decides in two steps whether a script can run, first by the parse result and then by a search of
 * the module body for the entry point, and returns the first problem as one JSON record. The text
 * overload only parses and hands over to the other. The feedback function finds such a record
 * again by its code and words it for the agent.
 */
#include "serve/compiler/script_shape.h"

#include "serve/compiler/diagnostic_text.h"

#include "serve/python/script_parser.h"

namespace serve::script_shape {

namespace {

using serve::diagnostic_text::diagnostic_position;
using serve::diagnostic_text::diagnostic_text;

using Json = nlohmann::ordered_json;
using serve::python::PyNode;

// The shift applies only to a present value: a parser column of 10 becomes 9, and an absent one
// stays null.
Json position(const std::optional<int>& value, int shift) {
  return value ? Json(*value + shift) : Json(nullptr);
}

Json syntax_error(const serve::python::ParseFailure& failure) {
  Json d;
  d["code"] = SYNTAX_ERROR;
  d["severity"] = "error";
  d["error_type"] = failure.error_type;
  d["message"] = failure.message;
  d["line"] = position(failure.line, 0);
  d["col"] = position(failure.column, -1);  // the parser counts from 1
  return d;
}

// A top-level `def run(...)` that can take the application as its first argument.
bool defines_run(const PyNode& module) {
  // Only direct children of the module count, so a run inside a class or an `if` is not found; nor
  // is an `async def`, which has another node type.
  for (const PyNode* statement : module.list("body")) {
    if (!statement || !statement->is("FunctionDef") || statement->text("name") != "run") continue;
    const PyNode* args = statement->child("args");
    if (!args) continue;
    // `def run(*args)` qualifies, while `def run()` and `def run(*, app)` do not; the search then
    // goes on, since a later definition may.
    if (!args->list("posonlyargs").empty() || !args->list("args").empty() || args->child("vararg")) return true;
  }
  return false;
}

Json missing_run() {
  Json d;
  d["code"] = MISSING_RUN;
  d["severity"] = "error";
  d["message"] = "the script defines no top-level 'def run(app):'; the runner calls run(app) and nothing else";
  d["line"] = nullptr;
  d["col"] = nullptr;
  return d;
}


}  // namespace

std::optional<Json> check_script_shape(std::string_view code) {
  return check_script_shape(serve::python::parse_script(code));
}

std::optional<Json> check_script_shape(const serve::python::ParseResult& parsed) {
  if (const auto* failure = std::get_if<serve::python::ParseFailure>(&parsed)) return syntax_error(*failure);
  // std::get throws on a variant that holds no tree, so the failure case has to return first.
  if (!defines_run(std::get<serve::python::SyntaxTree>(parsed).root())) return missing_run();
  return std::nullopt;
}

std::optional<std::string> script_shape_feedback_text(const std::vector<Json>& diags) {
  for (const Json& d : diags) {
    if (!d.is_object()) continue;
    const std::string code = diagnostic_text(d, "code");
    if (code == SYNTAX_ERROR) {
      return "Your code does not parse as Python 3.11, so it cannot run and nothing else was checked.\n"
             "  - SYNTAX_ERROR: " + diagnostic_text(d, "error_type") + ": " + diagnostic_text(d, "message") + diagnostic_position(d) +
             "\nFix the syntax and verify again.";
    }
    if (code == MISSING_RUN) {
      return "Your code cannot run: " + diagnostic_text(d, "message") +
             ".\n  - MISSING_RUN: define 'def run(app):' at the top level and put the work inside it.";
    }
  }
  return std::nullopt;
}

}  // namespace serve::script_shape
