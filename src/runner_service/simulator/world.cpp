#include "runner_service/simulator/world.h"

#include "runner_service/simulator/coercion.h"
#include "runner_service/simulator/hresults.h"

#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace runner_service::simulator {
namespace {

using brevane::text::ascii_lower;

constexpr const char* PROG_ID = "ZURAZA.Application.7";

// A refusal that handle() turns into its error answer.
struct Refusal {
  Json body;
};

[[noreturn]] void com_fail(std::int32_t hresult) {
  throw Refusal{{{"ok", false}, {"error", "com"}, {"hresult", hresult}, {"message", hresult_message(hresult)}}};
}

[[noreturn]] void member_fail(const std::string& interface, const std::string& name) {
  throw Refusal{{{"ok", false}, {"error", "member"}, {"class", interface}, {"member", name}}};
}

// Document type codes: what Add creates for each.
struct DocKind {
  int code;
  const char* coclass;
  const char* interface;
  const char* base_name;
};
constexpr DocKind DOC_KINDS[] = {
    {1, "Document2D", "IZurazaDocument2D", "Drawing"},
    {2, "FragmentDocument", "IFragmentDocument", "Fragment"},
    {4, "Document3D", "IZurazaDocument3D", "Part"},
    {5, "Document3D", "IZurazaDocument3D", "Assembly"},
};

const DocKind* doc_kind(int code) {
  for (const DocKind& k : DOC_KINDS)
    if (k.code == code) return &k;
  return nullptr;
}

// The document type a file name's suffix stands for.
int doc_type_for_path(const std::string& path) {
  std::string ext = ascii_lower(std::filesystem::path(path).extension().string());
  if (ext == ".cdw") return 1;
  if (ext == ".frw") return 2;
  if (ext == ".m3d") return 4;
  if (ext == ".a3d") return 5;
  return 0;
}


}  // namespace

World::World(TypeModel model) : model_(std::move(model)) { reset(); }

void World::reset() {
  objects_.clear();
  documents_.clear();
  active_.reset();
  active_lag_left_ = 0;
  doc_counters_.clear();
  next_id_ = 1;
  app_id_ = create("IApplication").id;
  documents_id_ = create("IDocuments").id;
}

Json World::handle(const Json& request, const Faults& faults) {
  try {
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) com_fail(E_FAIL);
    return dispatch_op(request["op"].get<std::string>(), request, faults);
  } catch (const Refusal& refusal) {
    return refusal.body;
  } catch (const TypeMismatch&) {
    return Json{{"ok", false}, {"error", "com"}, {"hresult", DISP_E_TYPEMISMATCH},
                {"message", hresult_message(DISP_E_TYPEMISMATCH)}};
  } catch (const nlohmann::json::exception&) {
    return Json{{"ok", false}, {"error", "com"}, {"hresult", E_FAIL}, {"message", hresult_message(E_FAIL)}};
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
  if (faults.absent || !brevane::text::ascii_iequal(prog_id, PROG_ID)) com_fail(CO_E_CLASSSTRING);
  return {{"ok", true}, {"value", ref(objects_.at(app_id_), "IApplication")}, {"pid", static_cast<long>(::getpid())}};
}

World::Object& World::object_of(const Json& request) {
  auto it = objects_.find(request.value("handle", std::int64_t{0}));
  if (it == objects_.end()) com_fail(RPC_E_DISCONNECTED);  // the object went with a reset
  return it->second;
}

const Member& World::member_of(const std::string& interface, const std::string& name) {
  const Member* m = model_.member(interface, name);
  if (!m) member_fail(interface, name);
  return *m;
}

std::vector<Json> World::coerce_args(const Accessor& accessor, const Json& args) {
  std::vector<Json> given;
  if (args.is_array())
    for (const Json& a : args) given.push_back(a);
  if (static_cast<int>(given.size()) < accessor.required || given.size() > accessor.params.size())
    com_fail(DISP_E_BADPARAMCOUNT);
  for (std::size_t i = 0; i < given.size(); ++i) given[i] = coerce(given[i], accessor.params[i]);
  return given;
}

Json World::get(const Json& request, const Faults& faults) {
  Object& self = object_of(request);
  const std::string interface = request.value("interface", self.primary);
  const Member& m = member_of(interface, request.value("name", std::string()));
  const std::optional<Accessor>& a = m.get ? m.get : m.method;
  if (!a) com_fail(DISP_E_MEMBERNOTFOUND);  // write-only
  if (a->required > 0) com_fail(DISP_E_BADPARAMCOUNT);
  Call c{self, interface, m, *a, {}, faults};
  return {{"ok", true}, {"value", invoke(c)}};
}

Json World::call(const Json& request, const Faults& faults) {
  Object& self = object_of(request);
  const std::string interface = request.value("interface", self.primary);
  const Member& m = member_of(interface, request.value("name", std::string()));
  const std::optional<Accessor>& a = m.method ? m.method : m.get;
  if (!a) com_fail(DISP_E_MEMBERNOTFOUND);
  Call c{self, interface, m, *a, coerce_args(*a, request.value("args", Json::array())), faults};
  return {{"ok", true}, {"value", invoke(c)}};
}

Json World::put(const Json& request, const Faults& faults) {
  Object& self = object_of(request);
  const std::string interface = request.value("interface", self.primary);
  const Member& m = member_of(interface, request.value("name", std::string()));
  if (!m.put) com_fail(DISP_E_MEMBERNOTFOUND);  // read-only
  Call c{self, interface, m, *m.put, coerce_args(*m.put, Json::array({request.value("value", Json())})), faults};
  invoke(c);
  return {{"ok", true}};
}

Json World::cast(const Json& request) {
  Object& self = object_of(request);
  std::string target = request.value("target", std::string());
  std::vector<std::string> allowed = model_.coclass_interfaces(self.coclass);
  allowed.push_back(self.primary);
  for (const std::string& i : allowed)
    if (brevane::text::ascii_iequal(i, target) && model_.interface(i)) return {{"ok", true}, {"value", ref(self, i)}};
  com_fail(E_NOINTERFACE);
}

Json World::members(const Json& request) {
  const Interface* i = model_.interface(request.value("interface", std::string()));
  Json list = Json::array();
  if (!i) return {{"ok", true}, {"members", list}};
  for (const Member& m : i->members)
    for (const std::optional<Accessor>* a : {&m.get, &m.put, &m.method}) {
      if (!*a) continue;
      const Accessor& acc = **a;
      std::string returns = acc.returns && acc.returns->vt == "VT_DISPATCH" ? acc.returns->api_type : "";
      list.push_back({{"name", m.name}, {"kind", acc.kind}, {"dispid", acc.dispid},
                      {"param_count", acc.params.size()}, {"required", acc.required}, {"return_type", returns}});
    }
  return {{"ok", true}, {"interface", i->name}, {"members", list}};
}

Json World::invoke(Call& call) {
  Object& self = call.self;
  if (ascii_lower(call.member.name) == "application" && call.accessor.kind == "property_get")
    return ref(objects_.at(app_id_), "IApplication");
  std::optional<Json> answer;
  if (self.id == app_id_) answer = application_member(call);
  else if (self.id == documents_id_) answer = documents_member(call);
  else if (self.doc_type != 0) answer = document_member(call);
  if (!answer && is_collection(self.primary)) answer = collection_member(call);
  return answer ? *answer : generic_member(call);
}

std::optional<Json> World::application_member(Call& call) {
  std::string name = ascii_lower(call.member.name);
  if (name == "applicationname") {
    bool full = !call.args.empty() && call.args[0].is_boolean() && call.args[0].get<bool>();
    return Json(full ? SIMULATOR_FULL_NAME : SIMULATOR_APPLICATION_NAME);
  }
  if (name == "documents") return ref(objects_.at(documents_id_), "IDocuments");
  if (name == "activedocument" && call.accessor.kind == "property_get") return active_document();
  if (name == "activedocument" && call.accessor.kind == "property_put") {
    if (!is_reference(call.args.at(0))) com_fail(E_FAIL);
    auto id = call.args[0]["dispatch"].get<std::int64_t>();
    if (std::find(documents_.begin(), documents_.end(), id) == documents_.end()) com_fail(E_FAIL);
    active_ = id;
    return Json();
  }
  return std::nullopt;
}

Json World::active_document() {
  if (active_lag_left_ > 0) {
    --active_lag_left_;
    return Json();
  }
  if (!active_) return Json();
  return ref(objects_.at(*active_), "IZurazaDocument");
}

std::optional<Json> World::documents_member(Call& call) {
  std::string name = ascii_lower(call.member.name);
  if (name == "count") return Json(static_cast<std::int64_t>(documents_.size()));
  if (name == "item") {
    const Json& index = call.args.at(0);
    if (index.is_number_integer()) {
      auto i = index.get<std::int64_t>();
      if (i < 0 || i >= static_cast<std::int64_t>(documents_.size())) com_fail(DISP_E_BADINDEX);
      return ref(objects_.at(documents_[static_cast<std::size_t>(i)]), "IZurazaDocument");
    }
    for (std::int64_t id : documents_)
      if (index.is_string() && objects_.at(id).props["name"] == index) return ref(objects_.at(id), "IZurazaDocument");
    com_fail(DISP_E_BADINDEX);
  }
  if (name == "add") {
    if (call.faults.fail_add) com_fail(E_FAIL);
    int type = call.args.empty() ? 4 : static_cast<int>(call.args[0].get<std::int64_t>());
    if (!doc_kind(type)) com_fail(E_FAIL);
    Object& doc = add_document(type);
    active_lag_left_ = call.faults.active_lag;
    return ref(doc, "IZurazaDocument");
  }
  if (name == "open") {
    std::string path = call.args.at(0).get<std::string>();
    int type = doc_type_for_path(path);
    if (type == 0) com_fail(E_FAIL);
    Object& doc = add_document(type);
    doc.props["name"] = std::filesystem::path(path).filename().string();
    doc.props["pathname"] = path;
    return ref(doc, "IZurazaDocument");
  }
  return std::nullopt;
}

World::Object& World::add_document(int doc_type) {
  const DocKind* kind = doc_kind(doc_type);
  Object& doc = create(kind->interface, kind->coclass);
  doc.doc_type = doc_type;
  doc.props["name"] = std::string(kind->base_name) + std::to_string(++doc_counters_[doc_type]);
  doc.props["pathname"] = "";
  doc.props["visible"] = true;
  if (doc_type == 1 || doc_type == 2) {
    // A new drawing has one sheet with its title block.
    Json sheets = child(doc, "layoutsheets", "ILayoutSheets");
    Object& collection = objects_.at(sheets["dispatch"].get<std::int64_t>());
    collection.items.push_back(create("ILayoutSheet").id);
  }
  if (doc_type == 5) {
    // An assembly's top part is also an IAssembly.
    Json top = child(doc, "toppart", "IPart7");
    objects_.at(top["dispatch"].get<std::int64_t>()).coclass = "Assembly7";
  }
  documents_.push_back(doc.id);
  active_ = doc.id;
  return doc;
}

void World::close_document(Object& doc, const Faults& faults) {
  if (faults.refuse_close && (faults.refuse_close_only.empty() || doc.props["name"] == faults.refuse_close_only))
    com_fail(E_FAIL);
  documents_.erase(std::remove(documents_.begin(), documents_.end(), doc.id), documents_.end());
  if (active_ == doc.id) {
    if (documents_.empty()) active_.reset();
    else active_ = documents_.back();
  }
}

std::optional<Json> World::document_member(Call& call) {
  Object& doc = call.self;
  std::string name = ascii_lower(call.member.name);
  bool open = std::find(documents_.begin(), documents_.end(), doc.id) != documents_.end();
  if (name == "close") {
    if (!open) com_fail(E_FAIL);
    close_document(doc, call.faults);
    return Json(true);
  }
  if (name == "documenttype") return Json(doc.doc_type);
  if (name == "active" && call.accessor.kind == "property_get") return Json(open && active_ == doc.id);
  if (name == "active" && call.accessor.kind == "property_put") {
    if (open && call.args.at(0).get<bool>()) active_ = doc.id;
    return Json();
  }
  if (name == "saveas") {
    std::string path = call.args.at(0).get<std::string>();
    doc.props["pathname"] = path;
    doc.props["name"] = std::filesystem::path(path).filename().string();
    doc.props["changed"] = false;
    return Json(true);
  }
  if (name == "path") {
    std::string path = doc.props["pathname"].get<std::string>();
    return Json(path.empty() ? "" : std::filesystem::path(path).parent_path().string());
  }
  return std::nullopt;
}

bool World::is_collection(const std::string& interface) const {
  const Member* count = model_.member(interface, "Count");
  const Member* item = model_.member(interface, "Item");
  return count && count->get && item && item->get && !item->get->params.empty();
}

std::optional<Json> World::collection_member(Call& call) {
  Object& self = call.self;
  std::string name = ascii_lower(call.member.name);
  const Member* item = model_.member(self.primary, "Item");
  std::string element = item->get->returns ? item->get->returns->api_type : "";
  if (name == "count") return Json(static_cast<std::int64_t>(self.items.size()));
  if (name == "item") {
    const Json& index = call.args.at(0);
    if (!index.is_number_integer()) com_fail(DISP_E_TYPEMISMATCH);
    auto i = index.get<std::int64_t>();
    if (i < 0 || i >= static_cast<std::int64_t>(self.items.size())) com_fail(DISP_E_BADINDEX);
    return ref(objects_.at(self.items[static_cast<std::size_t>(i)]), element);
  }
  if (name == "add" && call.accessor.returns && call.accessor.returns->vt == "VT_DISPATCH") {
    Object& added = create(call.accessor.returns->api_type);
    self.items.push_back(added.id);
    return ref(added, call.accessor.returns->api_type);
  }
  return std::nullopt;
}

Json World::generic_member(Call& call) {
  Object& self = call.self;
  std::string key = ascii_lower(call.member.name);
  const Accessor& a = call.accessor;
  std::vector<Json> keys(call.args.begin(), call.args.end() - (a.kind == "property_put" ? 1 : 0));
  if (!keys.empty()) key += brevane::text::dumps(Json(keys));
  if (a.kind == "property_put") {
    self.props[key] = call.args.back();
    return Json();
  }
  if (a.kind == "property_get") {
    auto it = self.props.find(key);
    if (it != self.props.end()) return it->second;  // what was put last
  }
  if (a.returns && a.returns->vt == "VT_DISPATCH") return child(self, key, a.returns->api_type);
  if (a.kind == "property_get") return a.returns ? default_value(*a.returns) : Json();
  // A method that answers a flag reports success.
  if (a.returns && a.returns->vt == "VT_BOOL") return true;
  return a.returns ? default_value(*a.returns) : Json();
}

World::Object& World::create(const std::string& interface, std::optional<std::string> coclass) {
  Object o;
  o.id = next_id_++;
  o.primary = interface;
  o.coclass = coclass ? *coclass : model_.coclass_for(interface).value_or("");
  return objects_[o.id] = std::move(o);
}

Json World::child(Object& parent, const std::string& key, const std::string& interface) {
  auto it = parent.children.find(key);
  std::int64_t parent_id = parent.id;
  if (it == parent.children.end()) {
    std::int64_t id = create(interface).id;  // may move no Object: std::map keeps references
    objects_.at(parent_id).children[key] = id;
    return ref(objects_.at(id), interface);
  }
  return ref(objects_.at(it->second), interface);
}

Json World::ref(const Object& object, const std::string& interface) const {
  return {{"dispatch", object.id}, {"interface", interface}};
}

}  // namespace runner_service::simulator
