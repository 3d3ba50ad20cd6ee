// The application object, its documents and the files they are saved to.
#include "runner_service/simulator/coercion.h"
#include "runner_service/simulator/refusal.h"
#include "runner_service/simulator/world.h"

#include "brevane/text/ascii.h"

#include <algorithm>
#include <filesystem>

namespace runner_service::simulator {
namespace {

using brevane::text::ascii_lower;

// Document type codes: what Add creates for each.
struct DocKind {
  int code;
  const char* coclass;
  const char* interface;
  const char* base_name;
};
// Codes 4 and 5 share a coclass and an interface, so doc_type has to be kept on the object to tell
// a part from an assembly. Add refuses a code without a row here, such as 3.
constexpr DocKind DOC_KINDS[] = {
    {1, "Document2D", "IZurazaDocument2D", "Drawing"},
    {2, "FragmentDocument", "IFragmentDocument", "Fragment"},
    {4, "Document3D", "IZurazaDocument3D", "Part"},
    {5, "Document3D", "IZurazaDocument3D", "Assembly"},
};

// The pointer leads into the constant table and stays valid. nullptr means an unknown code, which
// a caller must rule out before add_document.
const DocKind* doc_kind(int code) {
  for (const DocKind& k : DOC_KINDS)
    if (k.code == code) return &k;
  return nullptr;
}

// One spelling per file, as the application's file system compares paths:
// either slash, any letter case.
std::string file_key(const std::string& path) {
  // "C:\Work\A.x" and "c:/work/a.x" both give "c:/work/a.x". The key is for comparing only; the
  // document keeps the path as it was given.
  std::string key = ascii_lower(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

// Backslashes are turned first because std::filesystem splits on them only on Windows. The letter
// case stays: "C:\Work\A.x" gives "A.x".
std::string file_name(const std::string& path) {
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return std::filesystem::path(slashed).filename().string();
}

}  // namespace

std::vector<std::int64_t>& World::documents() { return objects_.at(documents_id_).items; }

// Being in objects_ is not enough: a closed document stays there until free_closed runs, but has
// already left this list.
bool World::is_open(const Object& doc) {
  const auto& open = documents();
  return std::find(open.begin(), open.end(), doc.id) != open.end();
}

// nullopt means the name is not handled here, while an empty Json is a real answer: null.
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
    auto it = objects_.find(call.args[0]["dispatch"].get<std::int64_t>());
    // Only document ids are in the open list, so a reference to some other object, such as a
    // sheet, is refused like one to a closed document.
    if (it == objects_.end() || !is_open(it->second)) com_fail(E_FAIL);
    active_ = it->first;
    return Json();
  }
  return std::nullopt;
}

// Each read uses up one step of the lag: with a lag of 2, two reads give null and the third gives
// the document. active_ itself is already right meanwhile.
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
  if (name == "add") {
    if (call.faults.fail_add) com_fail(E_FAIL);
    int type = call.args.empty() ? 4 : static_cast<int>(call.args[0].get<std::int64_t>());
    // This must come before add_document, which uses the table row without checking it.
    if (!doc_kind(type)) com_fail(E_FAIL);
    Object& doc = add_document(type);
    take_arguments(doc, call);
    active_lag_left_ = call.faults.active_lag;
    return ref(doc, "IZurazaDocument");
  }
  if (name == "open") return open_document(call);
  return std::nullopt;  // Count and Item: the collection's own
}

// Only files the simulator saved exist for it; any other path fails as a
// missing file does, whatever the other arguments. A file that is open
// already gives its document, made active.
Json World::open_document(Call& call) {
  const std::string path = call.args.at(0).get<std::string>();
  const std::string file = file_key(path);
  const std::optional<int> saved_type = saved_file(file);
  // SaveAs keeps no file for an empty path, so an empty path ends here and cannot match the empty
  // pathname of an unsaved document below.
  if (!saved_type) com_fail(E_FAIL);
  for (std::int64_t id : documents()) {
    Object& doc = objects_.at(id);
    if (file_key(doc.props.at("pathname").get<std::string>()) == file) {
      active_ = id;
      return ref(doc, "IZurazaDocument");
    }
  }
  Object& doc = add_document(*saved_type);
  take_arguments(doc, call);
  // Replaces the generated name that add_document gave. The number is still used up: after opening
  // a part as the first one, the next new part is Part2.
  set_prop(doc, "name", file_name(path));
  return ref(doc, "IZurazaDocument");
}

World::Object& World::add_document(int doc_type) {
  const DocKind* kind = doc_kind(doc_type);
  Object& doc = create(kind->interface, kind->coclass);
  doc.doc_type = doc_type;
  // Numbers run per type code, so the first part and the first assembly are Part1 and Assembly1.
  // The counter moves only after the name is stored, so an exception here uses up no number.
  set_props(doc, {{"name", std::string(kind->base_name) + std::to_string(doc_counters_[doc_type] + 1)},
                  {"pathname", ""},
                  {"visible", true}});
  ++doc_counters_[doc_type];
  if (doc_type == 1 || doc_type == 2) {
    // A new drawing has one sheet with its title block.
    Json sheets = child(doc, "layoutsheets", "ILayoutSheets");
    Object& collection = objects_.at(sheets["dispatch"].get<std::int64_t>());
    add_item(collection, collection.items, create("ILayoutSheet").id);
  }
  if (doc_type == 5) {
    // An assembly's top part is also an IAssembly.
    Json top = child(doc, "toppart", "IPart7");
    objects_.at(top["dispatch"].get<std::int64_t>()).coclass = "Assembly7";
  }
  Object& open = objects_.at(documents_id_);
  // New documents go to the end of the list; close_document relies on this order to pick the next
  // active one.
  add_item(open, open.items, doc.id);
  active_ = doc.id;
  return doc;
}

// The document is freed once the call is answered: the call still holds it.
void World::close_document(Object& doc, const Faults& faults) {
  // An empty refuse_close_only refuses every document, otherwise just the one of that name. The
  // check precedes any change, so a refused close leaves the document open.
  if (faults.refuse_close && (faults.refuse_close_only.empty() || doc.props.at("name") == faults.refuse_close_only))
    com_fail(E_FAIL);
  Object& documents = objects_.at(documents_id_);
  remove_items(documents, documents.items, [&](std::int64_t id) { return id == doc.id; });
  // Only closing the active document moves the focus, to the latest one still open: with 3, 7 and
  // 9 open and 9 active, closing 9 activates 7.
  if (active_ == doc.id) {
    if (documents.items.empty()) active_.reset();
    else active_ = documents.items.back();
  }
  closed_.push_back(doc.id);
}

std::optional<Json> World::document_member(Call& call) {
  Object& doc = call.self;  // open: a closed document is freed
  std::string name = ascii_lower(call.member.name);
  if (name == "close") {
    close_document(doc, call.faults);
    return Json(true);
  }
  if (name == "documenttype") return Json(doc.doc_type);
  if (name == "active" && call.accessor.kind == "property_get") return Json(active_ == doc.id);
  if (name == "active" && call.accessor.kind == "property_put") {
    // Putting false is accepted and changes nothing.
    if (call.args.at(0).get<bool>()) active_ = doc.id;
    return Json();
  }
  if (name == "saveas") {
    std::string path = call.args.at(0).get<std::string>();
    // The file is kept as its type code alone, which open_document needs to create the same kind
    // again.
    if (!path.empty()) keep_saved_file(file_key(path), doc.doc_type);
    set_props(doc, {{"pathname", path}, {"name", file_name(path)}, {"changed", false}});
    return Json(true);
  }
  if (name == "path") {
    std::string path = doc.props.at("pathname").get<std::string>();
    return Json(path.empty() ? "" : std::filesystem::path(path).parent_path().string());
  }
  return std::nullopt;
}

}  // namespace runner_service::simulator
