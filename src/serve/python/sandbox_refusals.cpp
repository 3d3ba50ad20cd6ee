#include "serve/python/sandbox_refusals.h"

#include "brevane/text/json_text.h"
#include "serve/python/format_template.h"
#include "serve/python/refused_attributes.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

namespace serve::python {

namespace {

using NodeSet = std::unordered_set<const PyNode*>;

// A long string (a docstring) is named by its start in messages.
constexpr std::size_t SHOWN_BYTES = 60;

// `text` cut to SHOWN_BYTES on a UTF-8 character boundary, "..." marking the cut.
std::string shown(std::string_view text) {
  return text.size() <= SHOWN_BYTES ? std::string(text) : brevane::text::utf8_prefix(text, SHOWN_BYTES) + "...";
}

// How a script names the COM client's modules: w and win32com in its
// namespace, and the modules they hold (w.pywintypes, win32com.client.gencache).
constexpr std::array<std::string_view, 2> COM_MODULES = {"w", "win32com"};
constexpr std::array<std::string_view, 3> COM_SUBMODULES = {"client", "gencache", "pywintypes"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An expression that names one of the COM client's modules as the namespace holds them.
bool names_com_module(const PyNode* node) {
  for (; node && node->is("Attribute"); node = node->child("value")) {
    if (!is_one_of(node->text("attr").value_or(""), COM_SUBMODULES)) return false;
  }
  return node && node->is("Name") && is_one_of(node->text("id").value_or(""), COM_MODULES);
}

// The namespace's name for its builtins. A script that holds the mapping can
// put __import__ into it (an import statement then reads any attribute and
// falls back on the interpreter's module table), and functions made after
// the name is bound take their builtins from what it names, a module's
// namespace included.
constexpr std::string_view BUILTINS_NAME = "__builtins__";

// Whether a node reads, binds, deletes or declares the name `name`.
bool names(const PyNode& node, std::string_view name) {
  if (node.is("Name")) return node.text("id") == name;
  if (node.is("FunctionDef") || node.is("AsyncFunctionDef") || node.is("ClassDef") || node.is("ExceptHandler") ||
      node.is("MatchAs") || node.is("MatchStar")) {
    return node.text("name") == name;
  }
  if (node.is("alias")) {  // `import os.path` binds os
    const std::string_view bound = node.text("asname").value_or(node.text("name").value_or(""));
    return bound.substr(0, bound.find('.')) == name;
  }
  if (node.is("Global") || node.is("Nonlocal")) {
    const auto declared = node.texts("names");
    return std::find(declared.begin(), declared.end(), name) != declared.end();
  }
  if (node.is("arg")) return node.text("arg") == name;
  return node.is("MatchMapping") && node.text("rest") == name;
}

// Whether an attribute expression is assigned to or deleted rather than read.
bool writes(const PyNode& attribute) {
  const PyNode* context = attribute.child("ctx");
  return context && !context->is("Load");
}

// The builtin types whose class patterns match the subject itself (no
// attribute is read by name), allowed under their own names. Sorted.
constexpr std::array<std::string_view, 12> BUILTIN_PATTERN_TYPES = {
    "bool", "bytearray", "bytes", "complex", "dict", "float", "frozenset", "int", "list", "set", "str", "tuple",
};

static_assert(std::is_sorted(BUILTIN_PATTERN_TYPES.begin(), BUILTIN_PATTERN_TYPES.end()));

// The builtin pattern types a script binds anywhere (assigns, defines,
// imports, declares, captures, deletes): their names may mean anything there.
std::unordered_set<std::string_view> rebound_pattern_types(const SyntaxTree& tree) {
  std::unordered_set<std::string_view> rebound;
  for (const PyNode* node : breadth_first(tree.root())) {
    const PyNode* context = node->is("Name") ? node->child("ctx") : nullptr;
    if (context && context->is("Load")) continue;
    for (std::string_view type : BUILTIN_PATTERN_TYPES) {
      if (names(*node, type)) rebound.insert(type);
    }
  }
  return rebound;
}

// `case int():`, `case str(s):` or `case float(_):`: a bare capture or none, no keywords.
bool plain_builtin_pattern(const PyNode& node, const std::unordered_set<std::string_view>& rebound) {
  const PyNode* cls = node.child("cls");
  const std::string_view name = cls && cls->is("Name") ? cls->text("id").value_or("") : "";
  if (!std::binary_search(BUILTIN_PATTERN_TYPES.begin(), BUILTIN_PATTERN_TYPES.end(), name)) return false;
  if (rebound.contains(name) || !node.texts("kwd_attrs").empty()) return false;
  const auto patterns = node.list("patterns");
  return patterns.empty() ||
         (patterns.size() == 1 && patterns[0] && patterns[0]->is("MatchAs") && !patterns[0]->child("pattern"));
}

// Finds the refusals of one tree; remembers the name constants it already
// reported at their getattr call, or that are the text of an f-string.
class RefusalWalk {
 public:
  std::vector<Refusal> run(const SyntaxTree& tree) {
    rebound_ = rebound_pattern_types(tree);
    for (const PyNode* node : breadth_first(tree.root())) visit(*node);
    return std::move(found_);
  }

 private:
  void visit(const PyNode& node) {
    visiting_ = &node;
    if (node.is("Attribute")) attribute(node);
    else if (node.is("MatchClass")) class_pattern(node);
    else if (node.is("Call")) call(node);
    else if (node.is("Constant")) constant(node);
    else if (node.is("Import") || node.is("ImportFrom")) imported_names(node);
    else if (node.is("JoinedStr")) text_parts(node);
    else if (node.is("AugAssign")) augmented_target(node);
    else if (node.is("MatchValue")) pattern_value(node.child("value"));
    else if (node.is("MatchMapping")) {
      for (const PyNode* key : node.list("keys")) pattern_value(key);
    }
    if (names(node, BUILTINS_NAME)) {
      const std::string name(BUILTINS_NAME);
      add_at_start(RefusalKind::Builtins, name, "the name '" + name + "'", node);
    }
  }

  // Found at the node being visited, wherever in the source it points.
  void add(RefusalKind kind, std::string name, std::string what, std::optional<int> line, std::optional<int> col) {
    found_.push_back({kind, std::move(name), std::move(what), line, col, visiting_});
  }
  void add_at_start(RefusalKind kind, std::string name, std::string what, const PyNode& position) {
    add(kind, std::move(name), std::move(what), position.lineno, position.col_offset);
  }

  // The attribute name sits at the end of an attribute expression.
  void attribute(const PyNode& node) {
    const std::string name(node.text("attr").value_or(""));
    std::optional<int> col;
    if (node.end_col_offset && *node.end_col_offset >= static_cast<int>(name.size())) {
      col = *node.end_col_offset - static_cast<int>(name.size());
    }
    if (is_refused_attribute(name)) {
      add(RefusalKind::Attribute, name, "attribute '" + name + "'", node.end_lineno, col);
    } else if (writes(node) && names_com_module(node.child("value"))) {
      const bool deleting = node.child("ctx")->is("Del");
      add(RefusalKind::Module, name, module_write(deleting, name, dotted_name(node.child("value"))), node.end_lineno,
          col);
    } else if (is_template_method(name) && node.child("value")) {
      literal_template(*node.child("value"));
    }
  }

  // A literal template is read here; the runner checks every template when its method runs.
  void literal_template(const PyNode& node) {
    const PyConstant* literal = node.constant();
    if (!literal || literal->kind != PyConstant::Kind::Str) return;
    if (auto field = refused_template_field(literal->text)) {
      add_at_start(RefusalKind::Attribute, *field, "format field '{" + *field + "}'", node);
    }
  }

  // `s.format += x` reads the method itself, past the runner's check of templates.
  void augmented_target(const PyNode& node) {
    const PyNode* target = node.child("target");
    if (!target || !target->is("Attribute")) return;
    const std::string name(target->text("attr").value_or(""));
    if (!is_template_method(name)) return;
    add_at_start(RefusalKind::Attribute, name, "'." + name + "' as the target of an augmented assignment", *target);
  }

  // `case s.format:` compares the subject with the method itself, read past
  // the runner's check of templates (a pattern holds no call to check it by).
  void pattern_value(const PyNode* value) {
    for (const PyNode* node = value; node && node->is("Attribute"); node = node->child("value")) {
      const std::string name(node->text("attr").value_or(""));
      if (!is_template_method(name)) continue;
      add_at_start(RefusalKind::Attribute, name, "'." + name + "' in a case pattern", *node);
    }
  }

  // The text between an f-string's fields is no lookup name.
  void text_parts(const PyNode& node) {
    for (const PyNode* part : node.list("values")) {
      if (part && part->is("Constant")) reported_.insert(part);
    }
  }

  // `from m import name` and the parts after the first of `import a.b as c`
  // are read as attributes of what the import gives.
  void imported_names(const PyNode& node) {
    for (const PyNode* alias : node.list("names")) {
      if (!alias) continue;
      std::string_view path = alias->text("name").value_or("");
      if (node.is("Import")) {
        const std::size_t dot = path.find('.');
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
      }
      for (std::string_view rest = path; !rest.empty();) {
        const std::string name(rest.substr(0, rest.find('.')));
        rest = rest.substr(std::min(rest.size(), name.size() + 1));
        if (!is_refused_attribute(name)) continue;
        add_at_start(RefusalKind::Attribute, name, "imported name '" + name + "'", *alias);
      }
    }
  }

  void class_pattern(const PyNode& node) {
    for (const std::string& name : node.texts("kwd_attrs")) {
      if (is_refused_attribute(name)) add_at_start(RefusalKind::Attribute, name, "attribute '" + name + "'", node);
    }
    if (plain_builtin_pattern(node, rebound_)) return;
    const std::string cls = dotted_name(node.child("cls"));
    add_at_start(RefusalKind::Class, cls, "class pattern '" + cls + "(...)'", node);
  }

  void call(const PyNode& node) {
    if (calls(node, "getattr") || calls(node, "hasattr")) name_argument(node);
    if (calls(node, "type")) type_call(node);
    if (calls_str_template_method(node)) literal_template(*node.list("args")[0]);
  }

  // str.format('{0.x}', v) and str.format_map('{k}', m): the template is the first argument.
  static bool calls_str_template_method(const PyNode& node) {
    const PyNode* func = node.child("func");
    if (!func || !func->is("Attribute") || !is_template_method(func->text("attr").value_or(""))) return false;
    const PyNode* owner = func->child("value");
    const auto args = node.list("args");
    return owner && owner->is("Name") && owner->text("id") == "str" && !args.empty() && args[0];
  }

  // getattr(x, "__globals__") and hasattr(x, "_oleobj_") with the name written out.
  void name_argument(const PyNode& node) {
    const auto args = node.list("args");
    if (args.size() < 2 || !args[1]) return;
    const PyConstant* name = args[1]->constant();
    if (!name || name->kind != PyConstant::Kind::Str || !is_refused_name_argument(name->text)) return;
    const std::string builtin(node.child("func")->text("id").value_or(""));
    add_at_start(RefusalKind::Attribute, name->text, builtin + "(..., '" + name->text + "')", node);
    reported_.insert(args[1]);
  }

  void type_call(const PyNode& node) {
    const auto args = node.list("args");
    const bool starred = !args.empty() && args[0] && args[0]->is("Starred");
    if (auto what = refused_type_arity(starred ? 0 : args.size(), !node.list("keywords").empty())) {
      add_at_start(RefusalKind::Class, "type", *what, node);
    } else if (args[0] && calls(*args[0], "type")) {
      add_at_start(RefusalKind::Class, "type", std::string(TYPE_OF_A_CLASS), node);
    }
  }

  void constant(const PyNode& node) {
    const PyConstant* value = node.constant();
    if (!value || value->kind != PyConstant::Kind::Str || !is_refused_string(value->text)) return;
    if (reported_.contains(&node)) return;
    add_at_start(RefusalKind::Attribute, value->text, "string '" + shown(value->text) + "'", node);
  }

  // A call of the plain name `name`: `type(...)`, `getattr(...)`.
  static bool calls(const PyNode& node, std::string_view name) {
    if (!node.is("Call")) return false;
    const PyNode* func = node.child("func");
    return func && func->is("Name") && func->text("id") == name;
  }

  // "C" or "w.pywintypes.com_error" for a class pattern's class.
  static std::string dotted_name(const PyNode* node) {
    std::string name;
    for (; node && node->is("Attribute"); node = node->child("value")) {
      name = "." + std::string(node->text("attr").value_or("")) + name;
    }
    return (node && node->is("Name") ? std::string(node->text("id").value_or("")) : "...") + name;
  }

  std::vector<Refusal> found_;
  NodeSet reported_;
  std::unordered_set<std::string_view> rebound_;
  const PyNode* visiting_ = nullptr;
};

}  // namespace

std::string_view refusal_rule(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::Class: return REFUSED_CLASS_RULE;
    case RefusalKind::Module: return REFUSED_MODULE_RULE;
    case RefusalKind::Builtins: return REFUSED_BUILTINS_RULE;
    case RefusalKind::Attribute: break;
  }
  return REFUSED_ATTRIBUTE_RULE;
}

std::string module_write(bool deleting, std::string_view name, std::string_view module) {
  return std::string(deleting ? "deleting '" : "setting '") + std::string(name) + "' of the module '" +
         std::string(module) + "'";
}

std::optional<std::string> refused_type_arity(std::size_t positional, bool keywords) {
  if (positional == 1 && !keywords) return std::nullopt;
  if (positional == 3 && !keywords) return "type() with three arguments";
  return "type() with other than one argument";
}

std::vector<Refusal> sandbox_refusals(const SyntaxTree& tree) { return RefusalWalk().run(tree); }

}  // namespace serve::python
