#include "scripts/build_csharp_stubs/stub_source.h"

#include "brevane/text/unicode.h"
#include "serve/compiler/stub_types.h"
#include "serve/index/kb_file.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace scripts::build_csharp_stubs {

namespace {

namespace kb = serve::kb;
using serve::compiler_check::is_cs_keyword;
using serve::compiler_check::is_plain_identifier;

// The keywords of Python, the agents' script language.
constexpr std::array<std::string_view, 35> SCRIPT_KEYWORDS = {
    "False",  "None",   "True",    "and",      "as",     "assert", "async", "await", "break",
    "class",  "continue", "def",   "del",      "elif",   "else",   "except", "finally", "for",
    "from",   "global", "if",      "import",   "in",     "is",     "lambda", "nonlocal", "not",
    "or",     "pass",   "raise",   "return",   "try",    "while",  "with",  "yield"};

bool is_script_keyword(std::string_view name) {
  return std::find(SCRIPT_KEYWORDS.begin(), SCRIPT_KEYWORDS.end(), name) != SCRIPT_KEYWORDS.end();
}

bool usable_type_name(const std::string& name) { return is_plain_identifier(name) && !is_cs_keyword(name); }

std::string library_of(const Node& node) {
  std::string library = kb::text_field(node, "source_typelib");
  if (library.empty()) library = kb::text_field(node, "source");
  return library;
}

std::size_t namespace_index(const Node& node) {
  const std::string ns = _namespace_for(node);
  return static_cast<std::size_t>(std::find(NAMESPACES.begin(), NAMESPACES.end(), ns) - NAMESPACES.begin());
}

const kb::Json& parameters_of(const Node& member) { return kb::field(member, "parameters"); }

std::size_t parameter_count(const Node& member) {
  const kb::Json& params = parameters_of(member);
  if (params.is_null()) return 0;
  if (!params.is_array()) throw std::invalid_argument("member parameters are not a list");
  return params.size();
}

// Values sort by (integer value or 0, name), ties in index order.
struct EnumValue {
  std::int64_t order = 0;
  std::string name;
  const Node* node = nullptr;
};

std::string enum_declaration(const std::string& name, const serve::verify::EnumValues& values) {
  std::vector<EnumValue> sorted;
  for (const auto& [key, node] : values) {
    const kb::Json& value = kb::field(node, "value");
    const std::int64_t order = value.is_number_integer() ? value.get<std::int64_t>() : 0;
    sorted.push_back({order, kb::text_field(node, "name"), &node});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const EnumValue& a, const EnumValue& b) {
    if (a.order != b.order) return a.order < b.order;
    return brevane::text::to_code_points(a.name) < brevane::text::to_code_points(b.name);
  });
  std::string text = "public enum " + _ident(name) + " {";
  std::set<std::string> written;
  for (const EnumValue& value : sorted) {
    const std::string escaped = _ident(value.name.empty() ? "_" : value.name);
    if (!written.insert(escaped).second) continue;
    text += "\n    " + escaped;
    const kb::Json& number = kb::field(*value.node, "value");
    if (number.is_number_integer()) text += " = " + number.dump();
    text += ",";
  }
  return text + "\n}";
}

std::string interface_declaration(const std::string& owner, const std::vector<const Node*>& members) {
  // Member names in code-point order, each with its nodes in node order.
  std::map<std::u32string, std::pair<std::string, std::vector<const Node*>>> by_name;
  for (const Node* member : members) {
    const std::string name = kb::text_field(*member, "name");
    auto& entry = by_name[brevane::text::to_code_points(name)];
    entry.first = name;
    entry.second.push_back(member);
  }
  std::vector<std::string> lines;
  auto write = [&lines](std::string line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  };
  for (const auto& [key, entry] : by_name) {
    const auto& [name, nodes] = entry;
    if (!usable_type_name(name)) continue;
    std::vector<const Node*> getters, setters, methods, indexed_getters, indexed_setters;
    for (const Node* node : nodes) {
      const std::string kind = kb::text_field(*node, "member_kind");
      const std::size_t count = parameter_count(*node);
      if (kind == "property_get") {
        (count == 0 ? getters : indexed_getters).push_back(node);
      } else if (kind == "property_put") {
        (count == 1 ? setters : indexed_setters).push_back(node);
      } else if (kind == "method") {
        methods.push_back(node);
      }
    }
    const std::string member = _ident(name);
    if (!getters.empty() && methods.empty()) {
      write("    " + cs_type(kb::field(*getters.front(), "return_type")) + " " + member + " { get;" +
            (setters.empty() ? "" : " set;") + " }");
    }
    for (const Node* node : indexed_getters) {
      write("    " + cs_type(kb::field(*node, "return_type")) + " get_" + member + "(" +
            _param_list(parameters_of(*node)) + ");");
    }
    for (const Node* node : indexed_setters) {
      write("    void set_" + member + "(" + _param_list(parameters_of(*node)) + ");");
    }
    for (const Node* node : methods) {
      write("    " + cs_type(kb::field(*node, "return_type")) + " " + member + "(" + _param_list(parameters_of(*node)) +
            ");");
    }
  }
  std::string text = "public interface " + _ident(owner) + " {\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text + "\n}";
}

}  // namespace

std::string _ident(std::string_view name, std::string_view fallback) {
  std::string text = brevane::text::strip(name);
  if (!is_plain_identifier(text)) {
    std::u32string replaced;
    bool in_run = false;
    for (char32_t cp : brevane::text::to_code_points(text)) {
      if (cp == U'_' || brevane::text::is_alnum(cp)) {
        replaced += cp;
        in_run = false;
      } else if (!in_run) {
        replaced += U'_';
        in_run = true;
      }
    }
    text = brevane::text::from_code_points(replaced);
  }
  if (text.empty() || !is_plain_identifier(text)) text = std::string(fallback);
  if (is_cs_keyword(text) || is_script_keyword(text)) text = "@" + text;
  return text;
}

std::string cs_type(const kb::Json& type) { return serve::compiler_check::stub_cs_type(type); }

std::string _namespace_for(const Node& node) {
  const std::string library = library_of(node);
  if (library.empty()) return std::string(NAMESPACES[0]);
  for (std::string_view ns : NAMESPACES) {
    if (library == ns) return library;
  }
  if (library == "Zuraza6API2D5COM" || library == "Zuraza6API3D5COM") return "Zuraza6API5";
  return std::string(NAMESPACES[0]);
}

std::string _param_list(const kb::Json& parameters) {
  if (parameters.is_null()) return {};
  if (!parameters.is_array()) throw std::invalid_argument("member parameters are not a list");
  std::string text;
  std::set<std::string> used;  // C# refuses a repeated parameter name
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const kb::Json& param = parameters[i];
    if (!param.is_object()) throw std::invalid_argument("a member parameter is not an object");
    const std::string fallback = "a" + std::to_string(i);
    const std::string name = kb::text_field(param, "name");
    std::string ident = name.empty() ? fallback : _ident(name, fallback);
    if (!used.insert(ident).second) {
      ident = fallback;
      while (!used.insert(ident).second) ident += "_";
    }
    if (i) text += ", ";
    text += cs_type(kb::field(param, "type")) + " " + ident;
  }
  return text;
}

std::string generate_source(const Index& ix) {
  constexpr std::size_t N = NAMESPACES.size();
  std::array<std::vector<std::string>, N> declarations;
  std::array<std::set<std::string>, N> type_names;  // types that become interfaces
  std::array<std::set<std::string>, N> enum_types;   // types that are enumerations
  std::array<std::map<std::u32string, std::pair<std::string, std::vector<const Node*>>>, N> owners;

  for (const auto& [key, node] : ix.types()) {
    const std::string name = kb::text_field(node, "name");
    if (!usable_type_name(name)) continue;
    const bool is_enum = kb::text_field(node, "typekind") == "enum";
    (is_enum ? enum_types : type_names)[namespace_index(node)].insert(name);
  }

  // Enumerations, unless an interface type of the same name claims the name.
  std::array<std::set<std::string>, N> declared_enums;
  for (const auto& [key, values] : ix.enums()) {
    if (values.empty()) continue;
    const Node& first = values.begin()->second;
    std::string name = kb::text_field(first, "enum");
    if (name.empty()) name = key;
    const std::size_t ns = namespace_index(first);
    if (type_names[ns].contains(name)) continue;
    declarations[ns].push_back(enum_declaration(name, values));
    declared_enums[ns].insert(name);
  }
  // Enumeration types without values are still enumerations.
  for (std::size_t ns = 0; ns < N; ++ns) {
    for (const std::string& name : enum_types[ns]) {
      if (!declared_enums[ns].contains(name) && !type_names[ns].contains(name)) {
        declarations[ns].push_back("public enum " + _ident(name) + " {\n}");
      }
    }
  }

  for (std::size_t ns = 0; ns < N; ++ns) {
    for (const std::string& name : type_names[ns]) owners[ns][brevane::text::to_code_points(name)].first = name;
  }
  for (const auto& [key, nodes] : ix.members()) {
    if (nodes.empty()) continue;
    const std::string owner = kb::text_field(nodes.front(), "owner");
    if (!usable_type_name(owner)) continue;
    const std::size_t ns = namespace_index(nodes.front());
    if (enum_types[ns].contains(owner) && !type_names[ns].contains(owner)) continue;
    auto& entry = owners[ns][brevane::text::to_code_points(owner)];
    entry.first = owner;
    for (const Node& node : nodes) entry.second.push_back(&node);
  }
  for (std::size_t ns = 0; ns < N; ++ns) {
    for (const auto& [key, owner] : owners[ns]) declarations[ns].push_back(interface_declaration(owner.first, owner.second));
  }

  std::vector<std::string> parts;
  std::string header = "// <auto-generated by scripts.build_csharp_stubs>\n"
                       "// Graph-derived structural API stubs for compiler-only verification.";
  for (std::string_view ns : NAMESPACES) header += "\nusing " + std::string(ns) + ";";
  parts.push_back(header);
  parts.emplace_back();
  for (std::size_t ns = 0; ns < N; ++ns) {
    parts.push_back("namespace " + std::string(NAMESPACES[ns]) + " {");
    for (std::string& declaration : declarations[ns]) parts.push_back(std::move(declaration));
    parts.emplace_back("}");
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += "\n\n";
    text += parts[i];
  }
  return text + "\n";
}

}  // namespace scripts::build_csharp_stubs
