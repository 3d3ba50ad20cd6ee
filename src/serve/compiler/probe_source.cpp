/*
 * Writes a C# class in which each path becomes one static method whose statements walk the path
 * through variables v0, v1 and so on. _source_for lays out the methods and records their line
 * ranges, while _emit_step writes one statement and hands back the variable number and type for
 * the step after it. Overloads, arguments and result types come from the index's node records,
 * with COM type names mapped to C# ones by _cs_type. The line ranges hold only as long as each
 * entry of the line list is exactly one source line.
 */
#include "serve/compiler/probe_source.h"

#include "brevane/text/ascii.h"
#include "brevane/text/join.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"
#include "serve/graph/safe_int.h"

#include <algorithm>

namespace serve::compiler_oracle {

namespace {

namespace kb = serve::kb;
using brevane::text::ascii_lower;

constexpr const char* PAD = "        ";

// The field of a parsed value or of a node record when it is an object, else {}.
template <class Value>
const kb::Json& object_field(const Value& value, std::string_view key) {
  static const kb::Json empty_object = kb::Json::object();
  const kb::Json& found = kb::field(value, key);
  return found.is_object() ? found : empty_object;
}

std::string first_text(const kb::Json& type_object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = kb::text_field(type_object, key);
    if (!text.empty()) return text;
  }
  return {};
}

std::size_t parameter_count(const Node& node) {
  const kb::Json& params = kb::field(node, "parameters");
  return params.is_array() ? params.size() : 0;
}

}  // namespace

std::string _cs_type(std::string_view type_name) {
  const std::string name = brevane::text::strip(type_name);
  if (name.empty()) return "object";
  const std::string lower = ascii_lower(name);
  struct Family {
    std::initializer_list<std::string_view> names;
    const char* cs;
  };
  static const Family families[] = {
      {{"variant", "object"}, "object"},
      {{"bstr", "string", "lpwstr", "lpstr"}, "string"},
      {{"bool", "variant_bool", "boolean"}, "bool"},
      {{"float", "single", "double"}, "double"},
      {{"short", "long", "integer", "byte", "int"}, "int"},
      {{"void", "hresult"}, "void"},
  };
  // Whole names are compared, without regard to case: " LONG " becomes "int", while "LongList"
  // matches no family and comes back as it is.
  for (const Family& family : families) {
    if (std::find(family.names.begin(), family.names.end(), lower) != family.names.end()) return family.cs;
  }
  return name;
}

const Node* _member_node(const Index& ix, std::string_view owner, std::string_view member, std::int64_t req) {
  const auto& nodes = ix.member_nodes(owner, member);
  if (nodes.empty()) return nullptr;
  for (const Node& node : nodes) {
    const std::int64_t required = serve::graph_search::_safe_int(kb::field(node, "required_param_count"));
    // Either count may match, since a call can leave out optional parameters or pass them all. A
    // node with 1 required of 3 parameters fits req 1 and req 3, but not req 2.
    if (required == req || static_cast<std::int64_t>(parameter_count(node)) == req) return &node;
  }
  return &nodes.front();
}

std::string _param_default(const kb::Json& param) {
  const kb::Json& type = object_field(param, "type");
  const std::string name = first_text(type, {"api_type", "name"});
  const std::string kind = kb::text_field(type, "typekind");
  const std::string cs = _cs_type(name);
  const bool enum_by_name = !name.empty() && name[0] != 'I' && name[0] >= 'A' && name[0] <= 'Z' &&
                            ascii_lower(name).find("enum") != std::string::npos;
  if (kind == "enum" || enum_by_name) return "((" + cs + ")0)";
  const std::string lower = ascii_lower(cs);
  if (lower == "string") return "\"\"";
  if (lower == "bool") return "false";
  if (lower == "double") return "0.0";
  if (lower == "int") return "0";
  return "null";
}

std::string _args_for(const Index& ix, std::string_view owner, std::string_view member, std::int64_t req) {
  const Node* node = _member_node(ix, owner, member, req);
  if (!node) return {};
  const kb::Json& params = kb::field(*node, "parameters");
  if (!params.is_array()) return {};
  // Clamped at both ends: with 3 parameters, req 2 gives two placeholders and req 5 gives three. A
  // negative req becomes 0 before the cast, which would otherwise turn it into a huge count.
  const std::size_t count = std::min<std::size_t>(params.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, req)));
  std::string args;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) args += ", ";
    args += _param_default(params[i]);
  }
  return args;
}

std::string _return_type(const Index& ix, const PathStep& step) {
  const Node* node = _member_node(ix, step.from.value_or(""), step.member.value_or(""), step.req);
  const kb::Json& ret = node ? object_field(*node, "return_type") : object_field(kb::Json(), "");
  std::string name = first_text(ret, {"api_type", "name"});
  // The index's return type takes precedence over the step's own target, which fills in when the
  // record names none or no node was found.
  if (name.empty()) name = step.to;
  if (name.empty()) return "object";
  return _cs_type(name);
}

std::pair<int, std::string> _emit_step(const Index& ix, std::vector<std::string>& lines, int var_idx,
                                       const std::string& current_type, const PathStep& step) {
  const std::string kind = step.kind.value_or("");
  const std::string member = step.member.value_or("");
  const std::string target = step.to.empty() ? "object" : _cs_type(step.to);
  const std::string current = "v" + std::to_string(var_idx);
  const std::string next = "v" + std::to_string(var_idx + 1);

  if (kind == "cast") {
    // Going through object lets the compiler accept a cast between types it sees as unrelated.
    lines.push_back(PAD + target + " " + next + " = (" + target + ")(object)" + current + ";");
    return {var_idx + 1, target};
  }
  // The owner only steers the index lookup; the call is still made on the current variable, so a
  // member its type lacks is a compile error in this probe.
  const std::string owner = step.from && !step.from->empty() ? *step.from : current_type;
  const std::string args = _args_for(ix, owner, member, step.req);
  std::string expression = current + "." + member;
  if (kind == "method") {
    expression = current + "." + member + "(" + args + ")";
  } else if (kind == "property_get" && !args.empty()) {
    // Plain property syntax has no place for these arguments, so the accessor is called as a
    // method: on v0, Item with one int argument becomes v0.get_Item(0).
    expression = current + ".get_" + member + "(" + args + ")";
  }
  if (kind == "property_put") {
    const Node* node = _member_node(ix, owner, member, step.req);
    std::string value = "null";
    if (node) {
      const kb::Json& params = kb::field(*node, "parameters");
      if (params.is_array() && !params.empty()) value = _param_default(params[0]);
    }
    lines.push_back(PAD + current + "." + member + " = " + value + ";");
    return {var_idx, current_type};
  }
  const std::string value_type = _return_type(ix, step);
  if (value_type == "void") {
    lines.push_back(PAD + expression + ";");
    return {var_idx, current_type};
  }
  lines.push_back(PAD + value_type + " " + next + " = " + expression + ";");
  return {var_idx + 1, value_type};
}

ProbeSource _source_for(const Index& ix, const std::vector<Path>& paths, std::string_view start) {
  std::vector<std::string> lines;
  for (std::string_view ns : _USINGS) lines.push_back("using " + std::string(ns) + ";");
  lines.emplace_back();
  lines.emplace_back("public static class Probe {");
  lines.emplace_back();

  ProbeSource result;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Path& path = paths[i];
    _Probe probe{static_cast<int>(i), path_signature(path), static_cast<int>(lines.size()) + 1, 0};
    lines.push_back("    public static void C" + std::to_string(i) + "(IApplication app) {");

    std::string first_type(start);
    if (!path.empty() && path.front().from && !path.front().from->empty()) first_type = *path.front().from;
    std::string current_type;
    if (first_type == start) {
      // The probe's parameter is always IApplication; any other start is
      // reached through object so that the declaration compiles.
      lines.push_back(start == "IApplication" ? PAD + first_type + " v0 = app;"
                                              : PAD + first_type + " v0 = (" + first_type + ")(object)app;");
      current_type = first_type;
    } else {
      const std::string type = _cs_type(first_type);
      // The path starts at some other type, so v0 only has to be declared with it; default gives
      // it a value without a route from app.
      lines.push_back(PAD + type + " v0 = default(" + type + ");");
      current_type = type;
    }
    int var_idx = 0;
    // _emit_step reads current_type by reference and returns a new pair, so tie overwrites it only
    // after the call is done.
    for (const PathStep& step : path) std::tie(var_idx, current_type) = _emit_step(ix, lines, var_idx, current_type, step);
    lines.emplace_back("    }");
    probe.end_line = static_cast<int>(lines.size());
    result.probes.push_back(std::move(probe));
    lines.emplace_back();
  }
  lines.emplace_back("}");

  result.source = brevane::text::join(lines, "\n");
  return result;
}

double _safe_float(std::string_view text, double fallback) {
  return brevane::text::parse_float(text).value_or(fallback);
}

}  // namespace serve::compiler_oracle
