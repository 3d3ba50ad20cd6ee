/*
 * Answers which members an interface or a live object has, as JSON, by two independent paths. By
 * name, the installed type libraries are searched in order and the matching type's functions are
 * turned into member records. By object, the property maps are read first and the remaining public
 * callables are then added from `dir`. An expression is evaluated with the application in scope
 * and its value takes the object path. Both paths drop repeats through the same key of lower-case
 * name and kind.
 */
#include "runner_service/zuraza/introspection.h"

#include "runner_service/com/client.h"
#include "runner_service/guard/script_guard.h"
#include "runner_service/zuraza/zuraza.h"

#include "brevane/install/zuraza_install.h"
#include "brevane/text/files.h"
#include "brevane/text/unicode.h"
#include "brevane/typelib/typelib.h"

#include <pybind11/embed.h>

#include <set>

namespace runner_service::zuraza {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using Json = nlohmann::ordered_json;
using brevane::typelib::Function;
using brevane::typelib::TypeInfo;

// The kind is part of the key so that a readable and writable property keeps two entries: "Name"
// gives "name:property_get" and "name:property_put".
std::string member_key(const std::string& name, const std::string& kind) { return brevane::text::lower(name) + ":" + kind; }

// The names a type reports for a member id, as GetNames does: those of the
// first function with that id, at most `limit` of them.
std::vector<std::string> names_for(const TypeInfo& type, std::int32_t memid, std::size_t limit) {
  // The accessors of one property can share an id, so a setter may get its names from the getter
  // listed before it.
  for (const Function& f : type.functions)
    if (f.memid == memid) {
      std::vector<std::string> names = f.names;
      if (names.size() > limit) names.resize(limit);
      return names;
    }
  return {};
}

// A function without names is skipped, and of several with the same key the first one listed is
// kept.
Json introspect_typeinfo(const TypeInfo& type, const std::string& library) {
  Json members = Json::array();
  std::set<std::string> keys;
  for (const Function& f : type.functions) {
    // One name for the member plus one per parameter: a function with two parameters gets at most
    // three names.
    std::vector<std::string> names = names_for(type, f.memid, f.params.size() + 1);
    if (names.empty()) continue;
    std::string kind = invkind_to_kind(static_cast<int>(f.invkind));
    if (!keys.insert(member_key(names.front(), kind)).second) continue;
    Json params = Json::array();
    // Index 0 is the member itself. Unnamed parameters are left out, so names {"Open", "path", ""}
    // give params ["path"] and a param_count of 1.
    for (std::size_t i = 1; i < names.size(); ++i)
      if (!names[i].empty()) params.push_back(names[i]);
    members.push_back({{"name", names.front()}, {"kind", kind}, {"dispid", f.memid}, {"params", params},
                       {"param_count", params.size()}, {"return_type", nullptr}});
  }
  // Taken before `members` is moved into the result; read after the move, the size would no longer
  // be that of the list.
  std::size_t count = members.size();
  return {{"interface", type.name}, {"source_typelib", library}, {"members", std::move(members)}, {"count", count}};
}

Json dispid_of(py::handle entry) {
  if (!py::isinstance<py::tuple>(entry) || py::len(entry) == 0) return nullptr;
  py::object first = entry.cast<py::tuple>()[0];
  // Must come before the int test: Python's bool is a subclass of int, so True would otherwise be
  // reported as 1.
  if (py::isinstance<py::bool_>(first)) return first.cast<bool>();
  if (py::isinstance<py::int_>(first)) return first.cast<std::int64_t>();
  if (py::isinstance<py::str>(first)) return first.cast<std::string>();
  return nullptr;
}

// The property map `attribute` of the object, else of its class; nothing
// when neither is a mapping or a look-up fails.
std::optional<py::object> property_map(py::handle object, const char* attribute) {
  py::object mapping_type = py::module_::import("collections.abc").attr("Mapping");
  // The object's own attribute wins. A missing one reads as None, which is no mapping, so the
  // search goes on to the class.
  for (py::handle holder : {object, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())))}) {
    try {
      py::object value = py::getattr(holder, attribute, py::none());
      if (py::isinstance(value, mapping_type)) return value;
    } catch (const py::error_already_set&) {
      return std::nullopt;  // a map that cannot be read counts as absent
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& TLB_FILES() {
  static const std::vector<std::string> files = {"kAPI7.tlb",       "kAPI5.tlb",       "kAPI2D5COM.tlb",
                                                 "kAPI3D5COM.tlb",  "ksConstants.tlb", "ksConstants3D.tlb"};
  return files;
}

std::string invkind_to_kind(int invkind) {
  if (invkind == 2) return "property_get";
  // Both values give one kind, so a member that has both setters under the same name appears once
  // as "property_put".
  if (invkind == 4 || invkind == 8) return "property_put";
  return "method";
}

Json introspect_interface(const std::string& name, const std::optional<fs::path>& bin_dir) {
  if (auto missing = com::com_client_missing())
    throw IntrospectionUnavailable("pywin32 (pythoncom) required for introspection: " + *missing);
  coinit();
  // An empty path counts as no path given, and the directory is then discovered.
  fs::path bin = bin_dir && !bin_dir->empty() ? *bin_dir : brevane::zuraza_install::discover_bin_dir();
  const std::string target = brevane::text::lower(brevane::text::strip(name));
  if (target.empty()) throw InterfaceNotFound("interface name is required");
  // The order of the list decides: a type name found in two libraries is reported from the earlier
  // one. Libraries that are not installed are passed over.
  for (const std::string& file : TLB_FILES()) {
    fs::path path = bin / file;
    if (!brevane::text::path_exists(path)) continue;
    brevane::typelib::TypeLibrary lib = brevane::typelib::load_typelib(path);
    for (const TypeInfo& type : lib.types)
      if (brevane::text::lower(type.name) == target) return introspect_typeinfo(type, lib.name);
  }
  throw InterfaceNotFound("interface '" + name + "' not found in any installed .tlb under " + bin.string());
}

// `raw` is borrowed: the caller keeps the object alive and holds the GIL throughout, since reading
// attributes can run Python code.
Json introspect_object(PyObject* raw) {
  py::handle object(raw);
  std::string object_type = py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(raw))).attr("__name__"));
  Json members = Json::array();
  std::set<std::string> keys, listed_names;
  for (auto [attribute, kind] : {std::pair{"_prop_map_get_", "property_get"}, std::pair{"_prop_map_put_", "property_put"}}) {
    auto map = property_map(object, attribute);
    if (!map) continue;
    for (auto item : map->attr("items")()) {
      py::tuple pair = item.cast<py::tuple>();
      std::string member = py::str(pair[0]);
      if (!keys.insert(member_key(member, kind)).second) continue;
      // Kept without the kind, so that the `dir` pass below neither fetches a mapped property nor
      // lists it again as a method.
      listed_names.insert(brevane::text::lower(member));
      members.push_back({{"name", member}, {"kind", kind}, {"dispid", dispid_of(pair[1])}});
    }
  }
  py::list names = py::module_::import("builtins").attr("sorted")(py::module_::import("builtins").attr("dir")(object));
  for (py::handle entry : names) {
    std::string name = py::str(entry);
    if (name.rfind("_", 0) == 0 || listed_names.count(brevane::text::lower(name))) continue;
    try {
      // Whether a name is a method can be told only from its value, so the attribute is fetched;
      // values that are not callable are left out.
      py::object value = object.attr(name.c_str());
      if (PyCallable_Check(value.ptr())) members.push_back({{"name", name}, {"kind", "method"}, {"dispid", nullptr}});
    } catch (const py::error_already_set&) {
      // an attribute that cannot be fetched is left out
    }
  }
  std::size_t count = members.size();
  return {{"object_type", object_type}, {"members", std::move(members)}, {"count", count}};
}

Json introspect_expression(PyObject* app, const std::string& expression) {
  py::module_ client = py::module_::import("win32com.client");
  py::module_ builtins = py::module_::import("builtins");
  py::dict scope;
  // Set before the evaluation because Python's eval adds the full builtins to a globals dict that
  // lacks this key.
  scope["__builtins__"] = guard::agent_builtins();
  scope["app"] = py::handle(app);
  scope["cast"] = client.attr("CastTo");
  scope["w"] = client;
  scope["win32com"] = py::module_::import("win32com");
  // Leading blanks would be an indentation error when compiled: "  app" becomes "app". For a blank
  // expression the search returns npos, which `min` turns into the length, so substr gives an
  // empty text instead of throwing.
  std::string text = expression.substr(std::min(expression.find_first_not_of(" \t"), expression.size()));
  py::object code = guard::compile_agent_source(py::str(text), "eval");
  // One dict serves as globals and locals, so lambdas inside the expression also find `app` and
  // the other names. Python errors pass on to the caller.
  py::object value = builtins.attr("eval")(code, scope, scope);
  return introspect_object(value.ptr());
}

}  // namespace runner_service::zuraza
