#include "serve/compiler/sandbox_constructs.h"

#include "serve/compiler/diagnostic_text.h"

#include "brevane/text/join.h"
#include "serve/python/refused_attributes.h"
#include "serve/python/script_parser.h"

namespace serve::sandbox_constructs {

namespace {

using serve::diagnostic_text::diagnostic_position;
using serve::diagnostic_text::diagnostic_text;

using Json = nlohmann::ordered_json;
using serve::python::PyNode;

Json position(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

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

std::string attribute_message(const std::string& name) {
  return "attribute '" + name + "' is refused by the runner sandbox: " +
         std::string(serve::python::REFUSED_ATTRIBUTE_RULE) +
         ". The runner stops such a script before it runs; reach ZURAZA through app and its public members.";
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
         "class statement raises NameError, and type() with three arguments is refused. Use functions, dicts or "
         "tuples instead.";
}

// "os, os.path" for `import os, os.path`; "..pkg.mod" for `from ..pkg.mod import x`.
std::string imported_name(const PyNode& node) {
  if (node.is("ImportFrom")) {
    return std::string(static_cast<std::size_t>(node.integer("level").value_or(0)), '.') +
           std::string(node.text("module").value_or(""));
  }
  std::vector<std::string> names;
  for (const PyNode* alias : node.list("names")) {
    if (alias) names.emplace_back(alias->text("name").value_or(""));
  }
  return brevane::text::join(names, ", ");
}

// A call of the plain name `name`: `type(...)`, `getattr(...)`.
bool calls(const PyNode& node, std::string_view name) {
  if (!node.is("Call")) return false;
  const PyNode* func = node.child("func");
  return func && func->is("Name") && func->text("id") == name;
}

// getattr(x, "__globals__") and hasattr(x, "_oleobj_") with the name written out.
std::optional<std::string> refused_name_argument(const PyNode& node) {
  if (!calls(node, "getattr") && !calls(node, "hasattr")) return std::nullopt;
  const auto args = node.list("args");
  if (args.size() < 2 || !args[1] || !args[1]->constant()) return std::nullopt;
  const auto* name = args[1]->constant();
  if (name->kind != serve::python::PyConstant::Kind::Str || !serve::python::is_refused_attribute(name->text)) {
    return std::nullopt;
  }
  return name->text;
}

void add_records(const PyNode& node, std::vector<Json>& diags) {
  if (auto name = refused_name_argument(node)) {
    diags.push_back(record(SANDBOX_ATTRIBUTE, *name, attribute_message(*name), node.lineno, node.col_offset));
  }
  if (calls(node, "type") && node.list("args").size() == 3) {
    diags.push_back(record(SANDBOX_CLASS, "type", class_message("type(name, bases, namespace)"), node.lineno,
                           node.col_offset));
  }
  for (const auto& use : serve::python::refused_attribute_uses(node)) {
    diags.push_back(record(SANDBOX_ATTRIBUTE, use.name, attribute_message(use.name), use.line, use.col));
  }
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
  if (!tree) return {};
  std::vector<Json> diags;
  for (const PyNode* node : serve::python::breadth_first(tree->root())) add_records(*node, diags);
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
  if (lines.size() == 1) return std::nullopt;
  return brevane::text::join(lines, "\n");
}

}  // namespace serve::sandbox_constructs
