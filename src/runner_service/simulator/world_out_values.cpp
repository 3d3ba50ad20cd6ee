// The out values of a call, and the method pairs Set<X>/Get<X> that keep
// them: Set<X>'s parameter named like an out parameter of Get<X> is the value
// kept; the in parameters both have under the same name (a property id) say
// under which key.
#include "runner_service/simulator/coercion.h"
#include "runner_service/simulator/world.h"

#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"

#include <map>

namespace runner_service::simulator {
namespace {

using brevane::text::ascii_iequal;
using brevane::text::ascii_lower;

const Param* param_named(const Accessor& a, const std::string& name) {
  for (const Param& p : a.params)
    if (ascii_iequal(p.name, name)) return &p;
  return nullptr;
}

// The key of one kept value: the getter's name, the values the call gives for
// the in parameters that both members share, and the value's parameter.
std::string value_key(const std::string& getter, const Accessor& own, const Accessor& other, const std::vector<Json>& args,
                      const std::string& value_name) {
  std::map<std::string, Json> by_name;  // in name order, whatever each member's order
  for (std::size_t i = 0; i < own.params.size() && i < args.size(); ++i) {
    const Param* twin = param_named(other, own.params[i].name);
    if (own.params[i].in && !own.params[i].out && twin && twin->in && !twin->out)
      by_name[ascii_lower(own.params[i].name)] = args[i];
  }
  Json shared = Json::array();
  for (const auto& [name, value] : by_name) shared.push_back(value);
  return ascii_lower(getter) + brevane::text::dumps(shared) + "." + ascii_lower(value_name);
}

}  // namespace

// The method that `name` pairs with: "Get..." for "Set..." and back.
const Accessor* World::counterpart(const Object& object, const std::string& name, const char* from,
                                   const char* to) const {
  if (name.size() <= 3 || !ascii_iequal(name.substr(0, 3), from)) return nullptr;
  const Member* m = member_of_object(object, to + name.substr(3));
  return m && m->method ? &*m->method : nullptr;
}

Json World::out_values(const Call& call) {
  const Accessor& a = call.accessor;
  const Accessor* setter = counterpart(call.self, call.member.name, "get", "set");
  Json out = Json::array();
  for (std::size_t i = 0; i < a.params.size(); ++i) {
    const Param& p = a.params[i];
    if (!p.out) continue;
    if (p.in && i < call.args.size()) {
      out.push_back(call.args[i]);  // an in-out argument comes back as given
      continue;
    }
    auto kept = setter ? call.self.props.find(value_key(call.member.name, a, *setter, call.args, p.name))
                       : call.self.props.end();
    out.push_back(kept != call.self.props.end() ? kept->second : default_value(p.type));
  }
  return out;
}

void World::keep_paired_values(const Call& call) {
  const Accessor* getter = counterpart(call.self, call.member.name, "set", "get");
  if (!getter || call.accessor.kind != "method") return;
  const std::string getter_name = "get" + call.member.name.substr(3);
  std::vector<std::pair<std::string, Json>> kept;
  for (std::size_t i = 0; i < call.args.size() && i < call.accessor.params.size(); ++i) {
    const Param* out = param_named(*getter, call.accessor.params[i].name);
    if (!out || !out->out || out->in) continue;
    Json value = call.args[i];
    try {
      value = coerce(value, out->type);
    } catch (const TypeMismatch&) {
      continue;  // the getter could not give it back
    }
    kept.emplace_back(value_key(getter_name, call.accessor, *getter, call.args, out->name), std::move(value));
  }
  set_props(call.self, std::move(kept));
}

}  // namespace runner_service::simulator
