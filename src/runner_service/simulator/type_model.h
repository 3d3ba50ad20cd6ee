// The simulator's type information, read from the knowledge base: every
// interface with its members (accessors per kind, parameters with their
// variant types, required counts, return types) and every coclass with the
// interfaces it implements.
//
//   TypeModel model = TypeModel::load("/app/data");
//   const Member* add = model.member("IDocuments", "add");   // any letter case
//   add->method->required;   // 1
//
// Plain data after loading; safe to read from several threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runner_service::simulator {

struct ParamType {
  std::string vt;        // "VT_I4", "VT_BSTR", "VT_DISPATCH", ...
  std::string api_type;  // the interface or enumeration named by the type
};

struct Param {
  std::string name;
  ParamType type;
  bool in = true;         // flagged "in", or not flagged at all
  bool out = false;       // flagged "out": the call gives its value back
  bool optional = false;  // flagged "optional"
};

// One accessor of a member: a property get, a property put or a method.
struct Accessor {
  std::string kind;  // "property_get", "property_put", "method"
  int dispid = 0;
  std::vector<Param> params;
  int required = 0;
  std::optional<ParamType> returns;  // nothing for a void result
  std::string description;

  bool has_out_params() const;
  // How many leading arguments a call must give: through the last
  // parameter that is neither optional nor out-only.
  std::size_t needed_args() const;
};

struct Member {
  std::string name;  // as the knowledge base spells it
  std::optional<Accessor> get, put, method;
};

struct Interface {
  std::string name;
  std::vector<Member> members;  // in knowledge-base order
};

class TypeModel {
 public:
  // Reads <kb_dir>/graph/static_nodes.jsonl and cast_groups.jsonl; lines
  // that do not decode are skipped. Throws std::runtime_error when the nodes
  // file cannot be read.
  static TypeModel load(const std::filesystem::path& kb_dir);

  // Case-insensitive look-ups; nullptr when absent.
  const Interface* interface(const std::string& name) const;
  const Member* member(const std::string& interface_name, const std::string& member_name) const;
  // The interfaces a coclass implements; empty for an unknown coclass.
  const std::vector<std::string>& coclass_interfaces(const std::string& coclass) const;
  // The coclass whose first interface is `interface_name`, else the first
  // that implements it; nothing when none does.
  std::optional<std::string> coclass_for(const std::string& interface_name) const;
  // Whether an object of `coclass`, created as `primary`, answers a
  // QueryInterface for `interface_name`.
  bool implements(const std::string& coclass, const std::string& primary, const std::string& interface_name) const;

 private:
  std::map<std::string, Interface> interfaces_;  // by lower-case name
  std::vector<std::pair<std::string, std::vector<std::string>>> coclasses_;
};

}  // namespace runner_service::simulator
