/*
 * Answers one JSON request at a time against a table of simulated objects. handle sets the memory
 * allowance, answer turns exceptions into error objects and dispatch_op picks the operation. get,
 * put and call find the member in the type model and pass invoke a Call; call and put coerce their
 * arguments first. invoke tries the special handlers in order and leaves the rest to
 * generic_member, which works from stored properties, children and defaults. Objects name one
 * another by id in objects_, and clients use the same ids as handles.
 */
#include "runner_service/simulator/world.h"

#include "runner_service/simulator/coercion.h"
#include "runner_service/simulator/held_bytes.h"
#include "runner_service/simulator/refusal.h"

#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"

#include <unistd.h>

#include <cctype>

namespace runner_service::simulator {
namespace {

using brevane::text::ascii_lower;

constexpr const char* PROG_ID = "ZURAZA.Application.7";

// What one call may add besides copies of its arguments: the objects it
// creates (a new drawing with its sheet and seeded collections), their names
// and keys. Far more than any call of the sample knowledge base adds.
constexpr std::size_t CALL_GROWTH_RESERVE = 64 * 1024;
// How often a call may keep its arguments over: as values, and written out
// inside the keys of what it keeps (escapes make a text up to six times longer).
constexpr std::size_t ARGUMENT_COPIES = 8;

// The exception carries the finished answer, which answer returns as it stands; the client learns
// which interface and name the type model lacks instead of getting an HRESULT.
[[noreturn]] void member_fail(const std::string& interface, const std::string& name) {
  throw Refusal{{{"ok", false}, {"error", "member"}, {"class", interface}, {"member", name}}};
}

Json com_answer(std::int32_t hresult) {
  return Json{{"ok", false}, {"error", "com"}, {"hresult", hresult}, {"message", hresult_message(hresult)}};
}

}  // namespace

World::World(TypeModel model, std::size_t memory_limit_bytes) : model_(std::move(model)), budget_(memory_limit_bytes) {
  // Needs model_ and budget_ already built: creating the first objects looks up their coclasses
  // and charges their bytes.
  reset();
}

void World::reset() {
  // Must come before the clear, because each object's charged size is recorded only in the object
  // itself.
  for (const auto& [id, object] : objects_) budget_.release(object.bytes);
  objects_.clear();
  closed_.clear();
  budget_.return_freed_memory(/*now=*/true);
  budget_.grow_unbounded();  // the saved files may fill the budget; the application must still be there
  active_.reset();
  active_lag_left_ = 0;
  doc_counters_.clear();
  // Numbering starts again, so the application is handle 1 after every reset.
  next_id_ = 1;
  app_id_ = create("IApplication").id;
  documents_id_ = create("IDocuments").id;
}

Json World::handle(const Json& request, const Faults& faults) {
  // The allowance grows with the request: one that measures 1,000 bytes may add 65,536 + 8 * 1,000
  // = 73,536 bytes.
  budget_.begin_call(CALL_GROWTH_RESERVE + ARGUMENT_COPIES * json_bytes(request));
  Json result = answer(request, faults);
  // Waits until the answer is built, so handlers can go on using a document they have just closed.
  // It runs after a refused call too, since answer returns refusals rather than throwing them.
  free_closed();
  budget_.return_freed_memory();
  return result;
}

Json World::answer(const Json& request, const Faults& faults) {
  try {
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) com_fail(E_FAIL);
    return dispatch_op(request["op"].get<std::string>(), request, faults);
  } catch (const Refusal& refusal) {
    return refusal.body;
  } catch (const TypeMismatch&) {
    // Coercion and check_interface throw TypeMismatch without building an answer; here it gets its
    // HRESULT.
    return com_answer(DISP_E_TYPEMISMATCH);
  } catch (const nlohmann::json::exception&) {
    // Reached when a request field has the wrong JSON type, such as a text where the handle's
    // number belongs.
    return com_answer(E_FAIL);
  }
}

Json World::dispatch_op(const std::string& op, const Json& request, const Faults& faults) {
  if (op == "attach") return attach(request, faults);
  if (op == "get") return get(request, faults);
  if (op == "put") return put(request, faults);
  if (op == "call") return call(request, faults);
  if (op == "cast") return cast(request);
  if (op == "members") return members(request);
  if (op == "reset") {
    reset();
    return {{"ok", true}};
  }
  if (op == "ping") return {{"ok", true}, {"pid", static_cast<long>(::getpid())}};
  com_fail(E_FAIL);
}

Json World::attach(const Json& request, const Faults& faults) {
  std::string prog_id = request.value("prog_id", std::string());
  // With faults.absent set, even the right name is refused, as if the application were not
  // installed.
  if (faults.absent || !brevane::text::ascii_iequal(prog_id, PROG_ID)) com_fail(CO_E_CLASSSTRING);
  return {{"ok", true}, {"value", ref(objects_.at(app_id_), "IApplication")}, {"pid", static_cast<long>(::getpid())}};
}

World::Object& World::object_of(const Json& request) {
  // A request without a handle looks up 0, which no object has because ids start at 1, so it is
  // refused in the same way.
  auto it = objects_.find(request.value("handle", std::int64_t{0}));
  if (it == objects_.end()) com_fail(RPC_E_DISCONNECTED);  // the object went with a reset
  return it->second;
}

const Member& World::member_of(const std::string& interface, const std::string& name) {
  const Member* m = model_.member(interface, name);
  if (!m) member_fail(interface, name);
  return *m;
}

// Arguments by position over all parameters, as the COM client passes them:
// an out-only position takes any placeholder and may be left off at the end.
std::vector<Json> World::coerce_args(const Accessor& accessor, const Json& args) {
  std::vector<Json> given;
  if (args.is_array())
    for (const Json& a : args) given.push_back(a);
  // With parameters (in, optional in, out-only) one argument is needed and up to three are
  // accepted.
  if (given.size() < accessor.needed_args() || given.size() > accessor.params.size()) com_fail(DISP_E_BADPARAMCOUNT);
  for (std::size_t i = 0; i < given.size(); ++i) {
    const Param& p = accessor.params[i];
    if (!p.in) {
      // Whatever the client sent in an out-only position is dropped before any type check can
      // reject it.
      given[i] = nullptr;
      continue;
    }
    given[i] = coerce(given[i], p.type);
    check_interface(given[i], p.type);
  }
  // May be shorter than the parameter list, so a handler must check the size before it reads an
  // optional or out-only position.
  return given;
}

// An object passed for an interface-typed parameter must answer a
// QueryInterface for that interface.
void World::check_interface(const Json& value, const ParamType& type) {
  // Plain values pass, and so do types that name no interface of the model, such as enumerations.
  if (!is_reference(value) || type.api_type.empty() || !model_.interface(type.api_type)) return;
  auto it = objects_.find(value["dispatch"].get<std::int64_t>());
  if (it == objects_.end()) com_fail(RPC_E_DISCONNECTED);
  if (!model_.implements(it->second.coclass, it->second.primary, type.api_type)) throw TypeMismatch();
}

Json World::get(const Json& request, const Faults& faults) {
  Object& self = object_of(request);
  // A named local on purpose: Call keeps only a reference to it, so it has to outlive invoke.
  const std::string interface = request.value("interface", self.primary);
  const Member& m = member_of(interface, request.value("name", std::string()));
  // A member without a getter falls back to its method, so a method that needs no arguments can be
  // read like a property.
  const std::optional<Accessor>& a = m.get ? m.get : m.method;
  if (!a) com_fail(DISP_E_MEMBERNOTFOUND);  // write-only
  if (a->needed_args() > 0) com_fail(DISP_E_BADPARAMCOUNT);
  Call c{self, interface, m, *a, {}, faults};
  return {{"ok", true}, {"value", invoke(c)}};
}

Json World::call(const Json& request, const Faults& faults) {
  Object& self = object_of(request);
  const std::string interface = request.value("interface", self.primary);
  const Member& m = member_of(interface, request.value("name", std::string()));
  // The opposite preference to get. A getter that needs arguments, such as a collection's Item
  // with a required index, is refused by get and reached through here.
  const std::optional<Accessor>& a = m.method ? m.method : m.get;
  if (!a) com_fail(DISP_E_MEMBERNOTFOUND);
  Call c{self, interface, m, *a, coerce_args(*a, request.value("args", Json::array())), faults};
  Json value = invoke(c);
  if (!a->has_out_params()) return {{"ok", true}, {"value", value}};
  Json answer = {{"ok", true}};
  // A method without a result leaves "value" out here, whereas the answer without out parameters
  // above carries it even when it is null.
  if (a->returns) answer["value"] = value;
  answer["out"] = out_values(c);
  return answer;
}

Json World::put(const Json& request, const Faults& faults) {
  Object& self = object_of(request);
  const std::string interface = request.value("interface", self.primary);
  const Member& m = member_of(interface, request.value("name", std::string()));
  if (!m.put) com_fail(DISP_E_MEMBERNOTFOUND);  // read-only
  // The value goes through the same count and type checks as call arguments, as a list of one. A
  // missing value counts as null, and a put accessor that needs more than one argument is refused.
  Call c{self, interface, m, *m.put, coerce_args(*m.put, Json::array({request.value("value", Json())})), faults};
  invoke(c);
  return {{"ok", true}};
}

Json World::cast(const Json& request) {
  Object& self = object_of(request);
  std::string target = request.value("target", std::string());
  std::vector<std::string> allowed = model_.coclass_interfaces(self.coclass);
  // Lets an object with no known coclass still be cast to the interface it was created as.
  allowed.push_back(self.primary);
  // A successful cast keeps the same handle; only the interface label changes, spelled as in the
  // model and not as the client typed it.
  for (const std::string& i : allowed)
    if (brevane::text::ascii_iequal(i, target) && model_.interface(i)) return {{"ok", true}, {"value", ref(self, i)}};
  com_fail(E_NOINTERFACE);
}

Json World::members(const Json& request) {
  const Interface* i = model_.interface(request.value("interface", std::string()));
  Json list = Json::array();
  // An unknown interface is not an error: the list is empty and "interface" is left out.
  if (!i) return {{"ok", true}, {"members", list}};
  for (const Member& m : i->members)
    for (const std::optional<Accessor>* a : {&m.get, &m.put, &m.method}) {
      if (!*a) continue;
      const Accessor& acc = **a;
      // Filled only for results that are objects; other return types are reported as an empty
      // text.
      std::string returns = acc.returns && acc.returns->vt == "VT_DISPATCH" ? acc.returns->api_type : "";
      list.push_back({{"name", m.name}, {"kind", acc.kind}, {"dispid", acc.dispid},
                      {"param_count", acc.params.size()}, {"required", acc.required}, {"return_type", returns}});
    }
  return {{"ok", true}, {"interface", i->name}, {"members", list}};
}

Json World::invoke(Call& call) {
  Object& self = call.self;
  // Comes first so that every object leads to the one application; generic_member would otherwise
  // create a separate child for each owner.
  if (ascii_lower(call.member.name) == "application" && call.accessor.kind == "property_get")
    return ref(objects_.at(app_id_), "IApplication");
  std::optional<Json> answer;
  // A handler that returns nothing passes the call on, so the order decides who wins when several
  // could answer.
  if (self.id == app_id_) answer = application_member(call);
  else if (self.id == documents_id_) answer = documents_member(call);
  else if (self.doc_type != 0) answer = document_member(call);
  if (!answer && is_collection(self.primary)) answer = collection_member(call);
  if (!answer) answer = selection_member(call);
  if (!answer) answer = joins_collection(call);
  if (!answer) answer = counts_components(call);
  // Only records values; the answer still comes from generic_member.
  if (!answer) keep_paired_values(call);
  return answer ? *answer : generic_member(call);
}

Json World::generic_member(Call& call) {
  Object& self = call.self;
  std::string key = ascii_lower(call.member.name);
  const Accessor& a = call.accessor;
  // For a put the last argument is the value to store, not part of the key.
  std::vector<Json> keys(call.args.begin(), call.args.end() - (a.kind == "property_put" ? 1 : 0));
  // Arguments 2 and "x" add the JSON text of [2,"x"] to the lower-case name, so each argument list
  // has its own stored value and its own child.
  if (!keys.empty()) key += brevane::text::dumps(Json(keys));
  if (a.kind == "property_put") {
    set_prop(self, key, call.args.back());
    return Json();
  }
  if (a.kind == "property_get") {
    auto it = self.props.find(key);
    if (it != self.props.end()) return it->second;  // what was put last
  }
  if (a.returns && a.returns->vt == "VT_DISPATCH") {
    if (keys.empty())
      if (auto same = same_object_as_described(call)) return *same;
    // The object is created on first use and found again under the same key, so repeated calls
    // give the same handle.
    return child(self, key, a.returns->api_type);
  }
  if (a.kind == "property_get") return a.returns ? default_value(*a.returns) : Json();
  // A method that answers a flag reports success.
  if (a.returns && a.returns->vt == "VT_BOOL") return true;
  return a.returns ? default_value(*a.returns) : Json();
}

// A getter whose description names a path of two getters of the same object
// ("the same collection as ModelContainer.Sketchs") gives what that path
// gives.
std::optional<Json> World::same_object_as_described(Call& call) {
  const std::string& text = call.accessor.description;
  // The caller must have checked that the accessor has a return type.
  const std::string& type = call.accessor.returns->api_type;
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1)) {
    std::size_t begin = dot, end = dot + 1;
    while (begin > 0 && word_char(text[begin - 1])) --begin;
    while (end < text.size() && word_char(text[end])) ++end;
    // Skips dots without a word on both sides, such as a full stop before a space.
    if (begin == dot || end == dot + 1) continue;
    const Member* first = member_of_object(call.self, text.substr(begin, dot - begin));
    if (!first || !first->get || !first->get->params.empty() || !first->get->returns) continue;
    const Member* second = model_.member(first->get->returns->api_type, text.substr(dot + 1, end - dot - 1));
    if (!second || !second->get || !second->get->params.empty() || !second->get->returns) continue;
    // The path must end in the getter's own return type, which keeps dotted words in ordinary
    // prose from matching.
    if (!brevane::text::ascii_iequal(second->get->returns->api_type, type)) continue;
    // Uses the key generic_member uses for a getter without arguments, so reading the first getter
    // directly reaches the same holder.
    Json holder = child(call.self, ascii_lower(first->name), first->get->returns->api_type);
    return child(objects_.at(holder["dispatch"].get<std::int64_t>()), ascii_lower(second->name), type);
  }
  return std::nullopt;
}

World::Object& World::create(const std::string& interface, std::optional<std::string> coclass) {
  Object o;
  o.primary = interface;
  o.coclass = coclass ? *coclass : model_.coclass_for(interface).value_or("");
  o.bytes = map_node_bytes(sizeof(std::int64_t) + sizeof(Object)) + string_bytes(o.primary) + string_bytes(o.coclass);
  // Charged before an id is taken or the object stored, so a charge that throws leaves the table
  // as it was.
  budget_.charge(o.bytes);
  o.id = next_id_++;
  Object& created = objects_[o.id] = std::move(o);  // std::map keeps references
  // Seeding calls create for the elements, so an element that is itself a collection is filled in
  // turn.
  if (is_collection(interface)) seed(created);
  return created;
}

Json World::child(Object& parent, const std::string& key, const std::string& interface) {
  auto it = parent.children.find(key);
  // The interface only labels the reference; an existing child is returned whatever interface it
  // was created as.
  if (it != parent.children.end()) return ref(objects_.at(it->second), interface);
  Object& created = create(interface);
  add_child(parent, key, created.id);
  return ref(created, interface);
}

Json World::ref(const Object& object, const std::string& interface) const {
  return {{"dispatch", object.id}, {"interface", interface}};
}

}  // namespace runner_service::simulator
