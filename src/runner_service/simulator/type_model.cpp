/*
 * Builds a lookup model of interfaces, their members and the coclasses that offer them from
 * JSON-lines files, then answers queries on it. Loading runs in order: interfaces, the members
 * attached to them, then the cast groups. Interface and member names match without regard to ASCII
 * case, while coclass names must match exactly. The queries are const and hand out pointers or
 * references into the model, so it must outlive them.
 */
#include "runner_service/simulator/type_model.h"

#include "brevane/text/ascii.h"
#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/lines.h"

#include <algorithm>
#include <stdexcept>

namespace runner_service::simulator {
namespace {

using brevane::text::ascii_lower;
using Json = nlohmann::ordered_json;

// An unreadable file gives no rows, and lines that are not JSON objects are skipped, so callers
// may use value() on each row.
std::vector<Json> read_jsonl(const std::filesystem::path& path) {
  std::vector<Json> rows;
  auto text = brevane::text::read_text_file_if_readable(path);
  if (!text) return rows;
  for (std::string_view line : brevane::text::split_universal_lines(*text)) {
    auto row = brevane::text::parse_json_text(line);
    if (row && row->is_object()) rows.push_back(std::move(*row));
  }
  return rows;
}

// A missing type counts as VT_VARIANT. A key that is present with the wrong JSON type makes
// value() throw, which ends the load.
ParamType param_type(const Json& type) {
  if (!type.is_object()) return {"VT_VARIANT", ""};
  return {type.value("vt_name", std::string("VT_VARIANT")), type.value("api_type", std::string())};
}

bool has_flag(const Json& flags, const char* flag) {
  if (!flags.is_array()) return false;
  return std::any_of(flags.begin(), flags.end(), [&](const Json& f) { return f.is_string() && f == flag; });
}

// Without flags the defaults of Param stand. Otherwise a parameter not marked "out" counts as
// input: ["optional"] gives in, ["out"] gives out alone, and ["in", "out"] gives both.
Param param(const Json& row) {
  Param p{row.value("name", std::string()), param_type(row.value("type", Json()))};
  const Json flags = row.value("flags", Json());
  if (!flags.is_array() || flags.empty()) return p;
  p.out = has_flag(flags, "out");
  p.in = has_flag(flags, "in") || !p.out;
  p.optional = has_flag(flags, "optional");
  return p;
}

Accessor accessor(const Json& node) {
  Accessor a;
  a.kind = node.value("member_kind", std::string("method"));
  a.dispid = node.value("dispid", 0);
  if (node.contains("parameters") && node["parameters"].is_array())
    for (const Json& p : node["parameters"])
      if (p.is_object()) a.params.push_back(param(p));
  // Without a stated count, every parameter kept above counts as required.
  a.required = node.value("required_param_count", static_cast<int>(a.params.size()));
  if (node.contains("return_type") && node["return_type"].is_object()) a.returns = param_type(node["return_type"]);
  a.description = node.value("description", std::string());
  return a;
}

}  // namespace

bool Accessor::has_out_params() const {
  return std::any_of(params.begin(), params.end(), [](const Param& p) { return p.out; });
}

// Arguments are positional, so the last mandatory input decides: for (optional in, mandatory in,
// out) the loop gives 2, and a stated count of 1 does not lower it.
std::size_t Accessor::needed_args() const {
  std::size_t needed = 0;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (!params[i].optional && params[i].in) needed = i + 1;
  // A negative count becomes 0 before the cast, which would otherwise make it huge.
  return std::max(needed, static_cast<std::size_t>(std::max(required, 0)));
}

// Throws when the nodes file is absent; a missing cast group file just leaves the model without
// coclasses.
TypeModel TypeModel::load(const std::filesystem::path& kb_dir) {
  const auto nodes_path = kb_dir / "graph" / "static_nodes.jsonl";
  if (!brevane::text::path_exists(nodes_path))
    throw std::runtime_error("knowledge base has no " + nodes_path.string());
  TypeModel model;
  std::vector<Json> nodes = read_jsonl(nodes_path);
  // All interfaces come first, since the next pass drops members whose owner is not registered
  // yet; rows may thus stand in any order.
  for (const Json& n : nodes)
    if (n.value("kind", "") == "type" && n.value("typekind", "") == "dispatch")
      model.interfaces_[ascii_lower(n.value("name", ""))].name = n.value("name", "");
  for (const Json& n : nodes) {
    if (n.value("kind", "") != "member") continue;
    auto owner = model.interfaces_.find(ascii_lower(n.value("owner", "")));
    if (owner == model.interfaces_.end()) continue;
    std::string name = n.value("name", "");
    auto& members = owner->second.members;
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const Member& m) { return brevane::text::ascii_iequal(m.name, name); });
    // insert may move the vector's storage, so the iterator it returns replaces the old one.
    if (it == members.end()) it = members.insert(members.end(), Member{name, {}, {}, {}});
    Accessor a = accessor(n);
    // Get and put rows of one name share a Member. A repeated kind replaces the earlier accessor,
    // and any kind but these two lands in method.
    if (a.kind == "property_get") it->get = a;
    else if (a.kind == "property_put") it->put = a;
    else it->method = a;
  }
  for (const Json& g : read_jsonl(kb_dir / "graph" / "cast_groups.jsonl")) {
    std::vector<std::string> interfaces;
    if (g.contains("interfaces") && g["interfaces"].is_array())
      for (const Json& i : g["interfaces"])
        if (i.is_string()) interfaces.push_back(i.get<std::string>());
    // File order is kept, both of groups and within them, because coclass_for depends on it.
    model.coclasses_.emplace_back(g.value("coclass", ""), std::move(interfaces));
  }
  return model;
}

const Interface* TypeModel::interface(const std::string& name) const {
  auto it = interfaces_.find(ascii_lower(name));
  return it == interfaces_.end() ? nullptr : &it->second;
}

const Member* TypeModel::member(const std::string& interface_name, const std::string& member_name) const {
  const Interface* i = interface(interface_name);
  if (!i) return nullptr;
  for (const Member& m : i->members)
    if (brevane::text::ascii_iequal(m.name, member_name)) return &m;
  return nullptr;
}

// The static empty list lets an unknown coclass return a reference too.
const std::vector<std::string>& TypeModel::coclass_interfaces(const std::string& coclass) const {
  static const std::vector<std::string> none;
  for (const auto& [name, interfaces] : coclasses_)
    if (name == coclass) return interfaces;
  return none;
}

// A coclass that lists the interface first wins over one that merely contains it: with A [IX, IY]
// and B [IY], IY gives B although A comes earlier. The comparison is case-sensitive.
std::optional<std::string> TypeModel::coclass_for(const std::string& interface_name) const {
  for (const auto& [name, interfaces] : coclasses_)
    if (!interfaces.empty() && interfaces.front() == interface_name) return name;
  for (const auto& [name, interfaces] : coclasses_)
    if (std::find(interfaces.begin(), interfaces.end(), interface_name) != interfaces.end()) return name;
  return std::nullopt;
}

// The primary interface is accepted before the cast groups are consulted, so it holds even for an
// unknown coclass.
bool TypeModel::implements(const std::string& coclass, const std::string& primary,
                           const std::string& interface_name) const {
  if (brevane::text::ascii_iequal(primary, interface_name)) return true;
  const auto& interfaces = coclass_interfaces(coclass);
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&](const std::string& i) { return brevane::text::ascii_iequal(i, interface_name); });
}

}  // namespace runner_service::simulator
