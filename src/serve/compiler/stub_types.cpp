#include "serve/compiler/stub_types.h"

#include <algorithm>
#include <array>
#include <utility>

namespace serve::compiler_check {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> PRIMITIVES = {{
    {"BSTR", "string"},   {"VARIANT_BOOL", "bool"}, {"BOOL", "bool"},       {"VARIANT", "object"},
    {"IUnknown", "object"}, {"IDispatch", "object"}, {"void", "void"},       {"double", "double"},
    {"float", "float"},   {"long", "int"},          {"int", "int"},         {"int64", "long"},
    {"__int64", "long"},  {"short", "short"},       {"BYTE", "byte"},       {"LPSTR", "string"},
    {"LPWSTR", "string"}, {"LPCSTR", "string"},     {"LPCWSTR", "string"},  {"OLE_HANDLE", "int"},
}};

// Sorted for binary search.
constexpr std::array<std::string_view, 77> CS_KEYWORDS = {
    "abstract", "as",       "base",      "bool",     "break",     "byte",      "case",     "catch",
    "char",     "checked",  "class",     "const",    "continue",  "decimal",   "default",  "delegate",
    "do",       "double",   "else",      "enum",     "event",     "explicit",  "extern",   "false",
    "finally",  "fixed",    "float",     "for",      "foreach",   "goto",      "if",       "implicit",
    "in",       "int",      "interface", "internal", "is",        "lock",      "long",     "namespace",
    "new",      "null",     "object",    "operator", "out",       "override",  "params",   "private",
    "protected", "public",  "readonly",  "ref",      "return",    "sbyte",     "sealed",   "short",
    "sizeof",   "stackalloc", "static",  "string",   "struct",    "switch",    "this",     "throw",
    "true",     "try",      "typeof",    "uint",     "ulong",     "unchecked", "unsafe",   "ushort",
    "using",    "virtual",  "void",      "volatile", "while",
};
static_assert(std::is_sorted(CS_KEYWORDS.begin(), CS_KEYWORDS.end()));

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string text_of(const nlohmann::ordered_json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

std::optional<std::string_view> stub_primitive(std::string_view com_type) {
  for (const auto& [com, cs] : PRIMITIVES) {
    if (com == com_type) return cs;
  }
  return std::nullopt;
}

bool is_cs_keyword(std::string_view name) {
  return std::binary_search(CS_KEYWORDS.begin(), CS_KEYWORDS.end(), name);
}

bool is_plain_identifier(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

std::string type_display_name(const nlohmann::ordered_json& type_object) {
  if (!type_object.is_object() || type_object.empty()) return "void";
  for (const char* key : {"api_type", "name", "vt_name"}) {
    std::string text = text_of(type_object, key);
    if (!text.empty()) return text;
  }
  return "?";
}

std::string stub_cs_type(const nlohmann::ordered_json& type) {
  std::string name;
  if (type.is_object()) {
    auto depth = type.find("pointer_depth");
    const bool pointer = depth != type.end() && !depth->is_null() &&
                         !(depth->is_number() && depth->get<double>() == 0) && !(depth->is_boolean() && !depth->get<bool>());
    name = type_display_name(type);
    if (pointer || name.find('*') != std::string::npos) return "object";
  } else if (type.is_string()) {
    name = type.get<std::string>();
  }
  if (name.empty() || name.find('*') != std::string::npos) return "object";
  if (auto primitive = stub_primitive(name)) return std::string(*primitive);
  if (!is_plain_identifier(name) || is_cs_keyword(name)) return "object";
  return name;
}

}  // namespace serve::compiler_check
