// Collections and their elements: Count, Item by index or name, Add with
// its arguments, what a collection holds from the start, elements that an
// Add... method of their owner creates, and the selection manager's list.
#include "runner_service/simulator/coercion.h"
#include "runner_service/simulator/refusal.h"
#include "runner_service/simulator/world.h"

#include "brevane/text/ascii.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <cmath>

namespace runner_service::simulator {
namespace {

using brevane::text::ascii_iequal;
using brevane::text::ascii_lower;

// Whether an Item's description says that it takes a name as well as an
// index ("by index or name").
bool takes_names(const Accessor& item) {
  const std::string text = brevane::text::lower(item.description);
  for (const char* word : {"name", "имени", "имя"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The integer that a whole-valued number stands for as an index.
std::optional<std::int64_t> whole_index(const Json& index) {
  if (index.is_number_integer()) return index.get<std::int64_t>();
  if (!index.is_number_float()) return std::nullopt;
  const double d = index.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool is_plain_getter(const Member& m) { return m.get && m.get->params.empty() && m.get->returns.has_value(); }

}  // namespace

bool World::is_collection(const std::string& interface) const {
  const Member* count = model_.member(interface, "Count");
  const Member* item = model_.member(interface, "Item");
  return count && count->get && item && item->get && !item->get->params.empty();
}

std::string World::element_type(const std::string& collection) const {
  const Member* item = model_.member(collection, "Item");
  return item && item->get && item->get->returns ? item->get->returns->api_type : "";
}

// A member of any interface that the object answers for.
const Member* World::member_of_object(const Object& object, const std::string& name) const {
  if (const Member* m = model_.member(object.primary, name)) return m;
  for (const std::string& i : model_.coclass_interfaces(object.coclass))
    if (const Member* m = model_.member(i, name)) return m;
  return nullptr;
}

std::optional<Json> World::collection_member(Call& call) {
  Object& self = call.self;
  std::string name = ascii_lower(call.member.name);
  if (name == "count") return Json(static_cast<std::int64_t>(self.items.size()));
  if (name == "item") return item(call);
  if (name == "add" && call.accessor.returns && call.accessor.returns->vt == "VT_DISPATCH") {
    Object& added = add_element(self, call.accessor.returns->api_type);
    take_arguments(added, call);
    return ref(added, call.accessor.returns->api_type);
  }
  return std::nullopt;
}

// By a whole-valued number as a zero-based index; by a name where the
// member says so; "Invalid index" for an index past the end or an unknown
// name, "Type mismatch" for anything else.
Json World::item(Call& call) {
  const Object& self = call.self;
  const Json& index = call.args.at(0);
  const std::string element = element_type(self.primary);
  if (auto i = whole_index(index)) {
    if (*i < 0 || *i >= static_cast<std::int64_t>(self.items.size())) com_fail(DISP_E_BADINDEX);
    return ref(objects_.at(self.items[static_cast<std::size_t>(*i)]), element);
  }
  if (!index.is_string() || !takes_names(call.accessor)) throw TypeMismatch();
  for (std::int64_t id : self.items) {
    const Object& e = objects_.at(id);
    auto name = e.props.find("name");
    if (name != e.props.end() && name->second == index) return ref(e, element);
  }
  com_fail(DISP_E_BADINDEX);
}

// A new element, named "<coclass>:<position>" when it has a name at all.
World::Object& World::add_element(Object& collection, const std::string& interface) {
  Object& added = create(interface);
  add_item(collection, collection.items, added.id);
  const Member* name = member_of_object(added, "Name");
  if (name && name->get) {
    const std::string& kind = added.coclass.empty() ? added.primary : added.coclass;
    set_prop(added, "name", kind + ":" + std::to_string(collection.items.size()));
  }
  return added;
}

// The call's arguments become the new object's properties of the same name.
void World::take_arguments(Object& added, const Call& call) {
  std::vector<std::pair<std::string, Json>> taken;
  for (std::size_t i = 0; i < call.args.size() && i < call.accessor.params.size(); ++i) {
    const Param& p = call.accessor.params[i];
    if (!p.in || p.name.empty()) continue;
    const Member* m = member_of_object(added, p.name);
    if (!m || !is_plain_getter(*m)) continue;
    try {
      taken.emplace_back(ascii_lower(m->name), coerce(call.args[i], *m->get->returns));
    } catch (const TypeMismatch&) {
      // a value the property cannot hold: it keeps its default
    }
  }
  set_props(added, std::move(taken));
}

// What a new collection holds: the element that a getter of its own element
// type names (a drawing's views hold the active view), and layer 0 of a
// view, which the application always has.
void World::seed(Object& collection) {
  const std::string element = element_type(collection.primary);
  if (const Interface* i = model_.interface(collection.primary))
    for (const Member& m : i->members)
      if (is_plain_getter(m) && ascii_iequal(m.get->returns->api_type, element)) {
        std::int64_t held = create(element).id;
        add_item(collection, collection.items, held);
        add_child(collection, ascii_lower(m.name), held);
      }
  if (ascii_iequal(collection.primary, "ILayers")) {
    Object& layer = create(element);
    set_prop(layer, "layernumber", 0);
    add_item(collection, collection.items, layer.id);
  }
}

// A method Add... that returns what a collection of the same object holds
// adds its result to that collection (an assembly's AddFromFile to Parts).
std::optional<Json> World::joins_collection(Call& call) {
  const Accessor& a = call.accessor;
  if (a.kind != "method" || !a.returns || a.returns->vt != "VT_DISPATCH") return std::nullopt;
  if (ascii_lower(call.member.name).rfind("add", 0) != 0) return std::nullopt;
  std::vector<std::string> interfaces = model_.coclass_interfaces(call.self.coclass);
  interfaces.insert(interfaces.begin(), call.self.primary);
  for (const std::string& name : interfaces) {
    const Interface* i = model_.interface(name);
    if (!i) continue;
    for (const Member& m : i->members) {
      if (!is_plain_getter(m) || !is_collection(m.get->returns->api_type)) continue;
      if (!ascii_iequal(element_type(m.get->returns->api_type), a.returns->api_type)) continue;
      Json held = child(call.self, ascii_lower(m.name), m.get->returns->api_type);
      Object& added = add_element(objects_.at(held["dispatch"].get<std::int64_t>()), a.returns->api_type);
      take_arguments(added, call);
      return ref(added, a.returns->api_type);
    }
  }
  return std::nullopt;
}

// An assembly counts its components in Parts; the knowledge base cannot say
// that ComponentsCount counts that collection.
std::optional<Json> World::counts_components(Call& call) {
  if (!ascii_iequal(call.member.name, "ComponentsCount") || !ascii_iequal(call.interface, "IAssembly"))
    return std::nullopt;
  const Member* parts = member_of_object(call.self, "Parts");
  if (!parts || !is_plain_getter(*parts)) return std::nullopt;
  Json held = child(call.self, "parts", parts->get->returns->api_type);
  return Json(static_cast<std::int64_t>(objects_.at(held["dispatch"].get<std::int64_t>()).items.size()));
}

// The selection manager: Select keeps an object once, UnselectAll forgets
// them all, GetCount, GetByIndex, First and SelectedObjects read the list,
// which loses the objects that were freed with their documents.
std::optional<Json> World::selection_member(Call& call) {
  if (!model_.member(call.self.primary, "Select") || !model_.member(call.self.primary, "GetByIndex"))
    return std::nullopt;
  std::vector<std::int64_t>& selected = call.self.selected;
  remove_items(call.self, selected, [&](std::int64_t id) { return !objects_.count(id); });
  const std::string name = ascii_lower(call.member.name);
  const std::string returns = call.accessor.returns ? call.accessor.returns->api_type : "";
  if (name == "select") {
    if (!is_reference(call.args.at(0))) return Json(false);
    auto it = objects_.find(call.args[0]["dispatch"].get<std::int64_t>());
    if (it == objects_.end()) com_fail(RPC_E_DISCONNECTED);
    if (std::find(selected.begin(), selected.end(), it->first) == selected.end()) add_item(call.self, selected, it->first);
    return Json(true);
  }
  if (name == "unselectall") {
    remove_items(call.self, selected, [](std::int64_t) { return true; });
    return Json(true);
  }
  if (name == "getcount") return Json(static_cast<std::int64_t>(selected.size()));
  if (name == "getbyindex") {
    auto i = call.args.at(0).get<std::int64_t>();
    if (i < 0 || i >= static_cast<std::int64_t>(selected.size())) com_fail(DISP_E_BADINDEX);
    return ref(objects_.at(selected[static_cast<std::size_t>(i)]), returns);
  }
  if (name == "first") return selected.empty() ? Json() : ref(objects_.at(selected.front()), returns);
  if (name == "selectedobjects") {
    Json list = Json::array();
    for (std::int64_t id : selected) list.push_back(ref(objects_.at(id), objects_.at(id).primary));
    return list;
  }
  return std::nullopt;
}

}  // namespace runner_service::simulator
