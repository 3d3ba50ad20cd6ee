/*
 * Turns two kinds of findings into records of one shape: the refusals returned by
 * serve::python::sandbox_refusals, and the import and class statements met during a breadth-first
 * walk. The walk drives the merge, taking the pending refusals of a node before that node's own
 * import or class record. The feedback function later filters a list of records by code, so
 * records of other checks can be mixed in.
 */
#include "serve/compiler/sandbox_constructs.h"

#include "serve/compiler/diagnostic_text.h"

#include "brevane/text/join.h"
#include "serve/python/sandbox_refusals.h"
#include "serve/python/script_parser.h"

namespace serve::sandbox_constructs {

namespace {

using serve::diagnostic_text::diagnostic_position;
using serve::diagnostic_text::diagnostic_text;

using Json = nlohmann::ordered_json;
using serve::python::PyNode;
using serve::python::Refusal;
using serve::python::RefusalKind;

Json position(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

// ordered_json keeps insertion order, so the order of these assignments is the key order readers
// see.
Json record(std::string_view code, const std::string& name, const std::string& message, const std::optional<int>& line,
            const std::optional<int>& col) {
  Json d;
  d["code"] = code;
  d["severity"] = "error";
  d["name"] = name;
  d["message"] = message;
  d["line"] = position(line);
  d["col"] = position(col);
  return d;
}

std::string refusal_message(const Refusal& refusal) {
  const std::string advice = refusal.kind == RefusalKind::Class
                                 ? "Use functions, dicts or tuples instead."
                                 : "Reach ZURAZA through app and its public members; use f-strings for text.";
  return refusal.what + " is refused by the runner sandbox: " + std::string(serve::python::refusal_rule(refusal.kind)) +
         ". The runner stops such a script before it runs. " + advice;
}

std::string import_message(const std::string& name) {
  return "import of '" + name +
         "' cannot run in the runner sandbox: __import__ is not in its builtins whitelist, so every import "
         "statement raises ImportError. Use the whitelisted builtins and app; w, win32com and cast are already "
         "defined.";
}

std::string class_message(const std::string& name) {
  return "class '" + name +
         "' cannot be defined in the runner sandbox: __build_class__ is not in its builtins whitelist, so every "
         "class statement raises NameError. Use functions, dicts or tuples instead.";
}

// "os, os.path" for `import os, os.path`; "..pkg.mod" for `from ..pkg.mod import x`.
std::string imported_name(const PyNode& node) {
  // level counts the leading dots, so `from . import x` has level 1 and no module and gives "."; a
  // missing level counts as 0.
  if (node.is("ImportFrom")) {
    return std::string(static_cast<std::size_t>(node.integer("level").value_or(0)), '.') +
           std::string(node.text("module").value_or(""));
  }
  std::vector<std::string> names;
  for (const PyNode* alias : node.list("names")) {
    // The module's own name is taken, not its alias: `import os as o` gives "os".
    if (alias) names.emplace_back(alias->text("name").value_or(""));
  }
  return brevane::text::join(names, ", ");
}

// Class refusals share their code with class statements; every other kind is filed under the
// attribute code.
Json refusal_record(const Refusal& refusal) {
  return record(refusal.kind == RefusalKind::Class ? SANDBOX_CLASS : SANDBOX_ATTRIBUTE, refusal.name,
                refusal_message(refusal), refusal.line, refusal.col);
}

// Imports and class statements, which never run in the runner's builtins.
void add_unrunnable(const PyNode& node, std::vector<Json>& diags) {
  if (node.is("Import") || node.is("ImportFrom")) {
    const std::string name = imported_name(node);
    diags.push_back(record(SANDBOX_IMPORT, name, import_message(name), node.lineno, node.col_offset));
  } else if (node.is("ClassDef")) {
    const std::string name(node.text("name").value_or(""));
    diags.push_back(record(SANDBOX_CLASS, name, class_message(name), node.lineno, node.col_offset));
  }
}

}  // namespace

bool is_construct_code(std::string_view code) {
  return code == SANDBOX_ATTRIBUTE || code == SANDBOX_IMPORT || code == SANDBOX_CLASS;
}

std::vector<Json> check_sandbox_constructs(std::string_view code) {
  auto parsed = serve::python::parse_script(code);
  const auto* tree = std::get_if<serve::python::SyntaxTree>(&parsed);
  return tree ? check_sandbox_constructs(*tree) : std::vector<Json>{};
}

std::vector<Json> check_sandbox_constructs(const serve::python::SyntaxTree& tree) {
  // Both lists follow the breadth-first walk; merged, the records keep its order.
  const std::vector<Refusal> refusals = serve::python::sandbox_refusals(tree);
  // A cursor that only moves forward and matches nodes by address, so the refusals must point into
  // this same tree and follow the walk's order; one out of order would hold the cursor and drop
  // itself and all later ones.
  auto next = refusals.begin();
  std::vector<Json> diags;
  for (const PyNode* node : serve::python::breadth_first(tree.root())) {
    // A loop, because one node may carry several refusals; an import node can then add its own
    // record after them.
    for (; next != refusals.end() && next->at == node; ++next) diags.push_back(refusal_record(*next));
    add_unrunnable(*node, diags);
  }
  return diags;
}

std::optional<std::string> sandbox_constructs_feedback_text(const std::vector<Json>& diags) {
  std::vector<std::string> lines = {
      "Your code uses constructs that the live ZURAZA runner's sandbox refuses or cannot execute, so the run "
      "would fail before doing anything \u2014 fix them now to save a live run."};
  for (const Json& d : diags) {
    if (!d.is_object() || !is_construct_code(diagnostic_text(d, "code"))) continue;
    lines.push_back("  - " + diagnostic_text(d, "code") + diagnostic_position(d) + ": " + diagnostic_text(d, "message"));
  }
  // The header is already in the list, so a size of 1 means no record matched.
  if (lines.size() == 1) return std::nullopt;
  return brevane::text::join(lines, "\n");
}

}  // namespace serve::sandbox_constructs
