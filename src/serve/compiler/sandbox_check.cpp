/*
 * Reports a builtin read by testing each name that a script loads against three sets: the names
 * the interpreter serves, the whitelist, and the names the script binds itself. One breadth-first
 * node list feeds two passes, the first collecting bindings and the second testing reads, so a
 * collected binding counts wherever it stands. Both entry points choose the whitelist first and
 * share the same walk, one of them after parsing. The feedback text is built from finished JSON
 * records alone and needs neither tree nor interpreter.
 */
#include "serve/compiler/sandbox_check.h"

#include "brevane/text/join.h"
#include "serve/python/interpreter.h"
#include "serve/python/sandbox_builtins.h"
#include "serve/python/script_parser.h"

#include <array>

namespace serve::sandbox_check {

namespace {

using serve::python::PyNode;

constexpr std::string_view CODE = "SANDBOX_BUILTIN";

// Builtin names that scripts read as if they were keywords; never reported.
constexpr std::array<std::string_view, 5> KEYWORD_LIKE = {"__name__", "__doc__", "True", "None",
                                                          "False"};

// Copied into a NameSet so that the default whitelist has the same type as a caller's own set.
NameSet safe_builtin_names() {
  return NameSet(serve::python::SAFE_BUILTIN_NAMES.begin(), serve::python::SAFE_BUILTIN_NAMES.end());
}

NameSet served_builtins() {
  NameSet names;
  for (std::string& name : serve::python::builtin_names()) names.insert(std::move(name));
  for (std::string_view name : KEYWORD_LIKE) {
    if (auto found = names.find(name); found != names.end()) names.erase(found);
  }
  return names;
}

void add_name(const PyNode* node, std::string_view field, NameSet& bound) {
  if (!node) return;
  if (auto name = node->text(field)) bound.emplace(*name);
}

// A Name binds itself; tuples, lists and starred targets bind what they hold;
// attributes and subscripts bind nothing.
void add_target(const PyNode* node, NameSet& bound) {
  if (!node) return;
  if (node->is("Name")) {
    add_name(node, "id", bound);
  } else if (node->is("Tuple") || node->is("List")) {
    // Targets nest, so `a, (b, *c) = v` recurses into the inner tuple and the star and binds a, b
    // and c, while `x.y = v` falls through and adds nothing.
    for (const PyNode* element : node->list("elts")) add_target(element, bound);
  } else if (node->is("Starred")) {
    add_target(node->child("value"), bound);
  }
}

void add_parameters(const PyNode* arguments, NameSet& bound) {
  if (!arguments) return;
  for (std::string_view group : {"posonlyargs", "args", "kwonlyargs"}) {
    for (const PyNode* arg : arguments->list(group)) add_name(arg, "arg", bound);
  }
  add_name(arguments->child("vararg"), "arg", bound);
  add_name(arguments->child("kwarg"), "arg", bound);
}

void add_import(const PyNode* alias, bool from_import, NameSet& bound) {
  if (!alias) return;
  if (auto as_name = alias->text("asname")) {
    bound.emplace(*as_name);
    return;
  }
  // Without an alias, `import os.path` binds only os, since find gives 2 and the cut keeps two
  // characters; for a name without a dot find gives npos and substr keeps it whole. A star import
  // adds no name, as the tree does not say what it brings in.
  std::string_view name = alias->text("name").value_or("");
  if (from_import) {
    if (name != "*") bound.emplace(name);
  } else {
    bound.emplace(name.substr(0, name.find('.')));
  }
}

// Every name the script binds in any scope through a definition, parameter,
// assignment, loop, with, comprehension or import.
NameSet bound_names(const std::vector<const PyNode*>& nodes) {
  // One flat set stands for all scopes: a parameter named `print` in one function exempts reads of
  // print in the whole script.
  NameSet bound;
  for (const PyNode* node : nodes) {
    const std::string& type = node->type;
    if (type == "FunctionDef" || type == "AsyncFunctionDef") {
      add_parameters(node->child("args"), bound);
      add_name(node, "name", bound);
    } else if (type == "Lambda") {
      add_parameters(node->child("args"), bound);
    } else if (type == "ClassDef") {
      add_name(node, "name", bound);
    } else if (type == "Assign") {
      for (const PyNode* target : node->list("targets")) add_target(target, bound);
    } else if (type == "AnnAssign" || type == "AugAssign" || type == "For") {
      add_target(node->child("target"), bound);
    } else if (type == "With" || type == "AsyncWith") {
      for (const PyNode* item : node->list("items")) {
        if (item) add_target(item->child("optional_vars"), bound);
      }
    } else if (type == "ListComp" || type == "SetComp" || type == "DictComp" ||
               type == "GeneratorExp") {
      for (const PyNode* clause : node->list("generators")) {
        if (clause) add_target(clause->child("target"), bound);
      }
    } else if (type == "Import" || type == "ImportFrom") {
      for (const PyNode* alias : node->list("names")) add_import(alias, type == "ImportFrom", bound);
    }
  }
  return bound;
}

nlohmann::ordered_json position(const std::optional<int>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json diagnostic(const PyNode& name_node, const std::string& name) {
  nlohmann::ordered_json d;
  d["code"] = CODE;
  d["severity"] = "error";
  d["name"] = name;
  d["message"] = "builtin '" + name +
                 "' is not in the runner sandbox whitelist and will raise NameError at runtime. "
                 "Use a whitelisted alternative or inline the logic without " +
                 name + ".";
  d["line"] = position(name_node.lineno);
  d["col"] = position(name_node.col_offset);
  return d;
}

// Assignments and deletions also appear as Name nodes; only the Load context marks a read. A node
// without a context counts as no read.
bool is_load(const PyNode& name_node) {
  const PyNode* context = name_node.child("ctx");
  return context && context->is("Load");
}

std::vector<nlohmann::ordered_json> builtin_records(const serve::python::SyntaxTree& tree, const NameSet& whitelist) {
  const auto nodes = serve::python::breadth_first(tree.root());
  // Must be complete before the reads are tested, because a binding can come later in the walk
  // than the read it exempts.
  const NameSet bound = bound_names(nodes);
  const NameSet builtins = served_builtins();

  std::vector<nlohmann::ordered_json> diags;
  for (const PyNode* node : nodes) {
    if (!node->is("Name") || !is_load(*node)) continue;
    const std::string name(node->text("id").value_or(""));
    // All three tests are needed: the first leaves misspelt or undefined names alone, the others
    // exempt what the runner provides and what the script defines. In `def run(app): print(app)`,
    // app fails the first test, and print passes all three as long as the whitelist lacks it.
    if (builtins.contains(name) && !whitelist.contains(name) && !bound.contains(name)) {
      diags.push_back(diagnostic(*node, name));
    }
  }
  return diags;
}

}  // namespace

std::vector<nlohmann::ordered_json> check_sandbox_builtins(std::string_view code,
                                                           const std::optional<NameSet>& safe_names) {
  const NameSet whitelist = safe_names ? *safe_names : safe_builtin_names();
  // Tested before parsing, so a switched-off check does no parsing work. A given but empty set
  // lands here, whereas nullopt selects the default.
  if (whitelist.empty()) return {};
  auto parsed = serve::python::parse_script(code);
  const auto* tree = std::get_if<serve::python::SyntaxTree>(&parsed);
  return tree ? builtin_records(*tree, whitelist) : std::vector<nlohmann::ordered_json>{};
}

std::vector<nlohmann::ordered_json> check_sandbox_builtins(const serve::python::SyntaxTree& tree,
                                                           const std::optional<NameSet>& safe_names) {
  const NameSet whitelist = safe_names ? *safe_names : safe_builtin_names();
  return whitelist.empty() ? std::vector<nlohmann::ordered_json>{} : builtin_records(tree, whitelist);
}

std::optional<std::string> sandbox_feedback_text(const std::vector<nlohmann::ordered_json>& diags) {
  // Kept apart from the names: a record with the right code but no usable name still yields the
  // block, with nothing listed.
  bool any = false;
  NameSet names;
  for (const auto& d : diags) {
    if (!d.is_object()) continue;
    auto code = d.find("code");
    // get_ref throws on a value of another type, so is_string has to come first.
    if (code == d.end() || !code->is_string() || code->get_ref<const std::string&>() != CODE) continue;
    any = true;
    auto name = d.find("name");
    if (name != d.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      names.insert(name->get<std::string>());
    }
  }
  if (!any) return std::nullopt;

  // The allowed and forbidden lists are fixed text, so neither a changed whitelist nor safe_names
  // alters them.
  return "Your code uses Python builtins that the live ZURAZA runner does NOT expose (its sandbox "
         "restricts __builtins__). Each would raise NameError at runtime \u2014 fix them now to "
         "save a live run.\n"
         "Disallowed builtins used: " +
         brevane::text::join(names, ", ") +
         "\n"
         "Allowed builtins include: zip, sorted, reversed, map, filter, enumerate, getattr, "
         "hasattr, isinstance, len, range, list, dict, set, tuple, int, float, str, bool, abs, "
         "round, min, max, sum, type, callable, ...\n"
         "Do NOT use: print (corrupts the runner protocol), open, eval, exec, compile, globals, "
         "locals, vars, dir, __import__.\n"
         "If you need reflection, prefer getattr(obj, 'Name') over dir(obj)/vars(obj).";
}

}  // namespace serve::sandbox_check
