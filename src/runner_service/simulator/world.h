// The simulated application's state and behaviour: the application object,
// its documents (2D, 3D, assemblies, fragments) with the active one, the
// objects reached from them (parts, sketches, sheets, the title block's
// texts), collections with Count, Item (zero-based, and by name where the
// member's description says so) and Add, and properties that keep what was
// put into them. Members, argument counts and argument types come from the
// type model; everything else answers with a default.
//
// What the simulator derives from the knowledge base, and the few things it
// knows on its own because the knowledge base cannot say them:
// - the arguments of an Add set the new object's properties of the same
//   name; a new element that has a Name is named "<coclass>:<n>";
// - a collection with a getter of its own element type (IViews.ActiveView)
//   holds that element from the start; a view's layers hold layer 0;
// - a method named Add... on an object returns an element of one of the
//   object's collections and joins it (IAssembly.AddFromFile and Parts),
//   and IAssembly.ComponentsCount counts Parts;
// - a getter whose description names a path of the same object's getters
//   ("the same collection as ModelContainer.Sketchs") gives that object;
// - the selection manager keeps what Select was given (Select,
//   UnselectAll, GetCount, GetByIndex, First, SelectedObjects);
// - methods with out parameters answer their out values, of the declared
//   types, beside the return value; a method Get<X> gives in an out
//   parameter what Set<X> was given in the parameter of the same name, for
//   the same values of the parameters both share (GetPropertyValue);
// - an argument for an interface-typed parameter must be an object that
//   implements that interface (its coclass group), else "Type mismatch";
// - Open finds only the files the simulator saved (SaveAs) while it runs.
//
// Memory: the world holds at most its budget's limit (memory_budget.h).
// Every growth is charged before it happens, and a call that would pass the
// bound fails with E_OUTOFMEMORY, changing nothing. An object owns its
// children and a collection's elements; closing a document frees it with
// everything it owns (their handles then answer RPC_E_DISCONNECTED), and a
// reset frees every object. The saved files stay, as a disk keeps them.
//
//   World world(TypeModel::load(kb));
//   Json app = world.handle({{"op", "attach"}, {"prog_id", "ZURAZA.Application.7"}}, faults);
//   world.handle({{"op", "call"}, {"handle", 2}, {"interface", "IDocuments"},
//                 {"name", "Add"}, {"args", {4, true}}}, faults);
//
// Requests and answers are the JSON objects of the simulator's line
// protocol (see server.h). Not thread-safe: the server serialises calls.
#pragma once

#include "runner_service/simulator/faults.h"
#include "runner_service/simulator/memory_budget.h"
#include "runner_service/simulator/type_model.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runner_service::simulator {

using Json = nlohmann::ordered_json;

// The application name the simulator answers, saying what it is.
inline constexpr const char* SIMULATOR_APPLICATION_NAME = "ZURAZA-3D Simulator";
inline constexpr const char* SIMULATOR_FULL_NAME = "ZURAZA-3D Simulator (BREVANE test double, not ZURAZA-3D)";

class World {
 public:
  explicit World(TypeModel model, std::size_t memory_limit_bytes = MemoryBudget::DEFAULT_LIMIT_BYTES);

  // One request; the answer is {"ok": true, ...} or {"ok": false, "error":
  // "com", "hresult": n, "message": text} or {"ok": false, "error":
  // "member", "class": interface, "member": name}. A call of a method with
  // out parameters answers {"ok": true, "value": result, "out": [values]},
  // without "value" when the method has no result.
  Json handle(const Json& request, const Faults& faults);

  // The bytes the world holds and its limit.
  const MemoryBudget& memory() const { return budget_; }

 private:
  struct Object {
    std::int64_t id = 0;
    std::string coclass;
    std::string primary;  // the interface it was created as
    std::map<std::string, Json> props;             // by lower-case member name and arguments
    std::map<std::string, std::int64_t> children;  // owned
    std::vector<std::int64_t> items;               // a collection's elements, owned
    std::vector<std::int64_t> selected;            // a selection manager's objects, not owned
    int doc_type = 0;                              // documents only
    std::size_t bytes = 0;                         // what the budget holds for it
  };
  struct Call {
    Object& self;
    const std::string& interface;
    const Member& member;
    const Accessor& accessor;
    std::vector<Json> args;
    const Faults& faults;
  };

  Json answer(const Json& request, const Faults& faults);
  Json dispatch_op(const std::string& op, const Json& request, const Faults& faults);
  Json attach(const Json& request, const Faults& faults);
  Json get(const Json& request, const Faults& faults);
  Json put(const Json& request, const Faults& faults);
  Json call(const Json& request, const Faults& faults);
  Json cast(const Json& request);
  Json members(const Json& request);
  void reset();

  Object& object_of(const Json& request);
  const Member& member_of(const std::string& interface, const std::string& name);
  Json invoke(Call& call);
  Json generic_member(Call& call);
  std::optional<Json> same_object_as_described(Call& call);
  std::vector<Json> coerce_args(const Accessor& accessor, const Json& args);
  void check_interface(const Json& value, const ParamType& type);

  // world_documents.cpp: the application, its documents and their files.
  std::optional<Json> application_member(Call& call);
  std::optional<Json> documents_member(Call& call);
  std::optional<Json> document_member(Call& call);
  Object& add_document(int doc_type);
  Json open_document(Call& call);
  void close_document(Object& doc, const Faults& faults);
  Json active_document();
  std::vector<std::int64_t>& documents();
  bool is_open(const Object& doc);

  // world_out_values.cpp: out values, and the Set.../Get... method pairs
  // whose getter gives back what the setter was given.
  Json out_values(const Call& call);
  void keep_paired_values(const Call& call);
  const Accessor* counterpart(const Object& object, const std::string& name, const char* from, const char* to) const;

  // world_collections.cpp: collections, their elements and the selection.
  bool is_collection(const std::string& interface) const;
  const Member* member_of_object(const Object& object, const std::string& name) const;
  std::string element_type(const std::string& collection) const;
  std::optional<Json> collection_member(Call& call);
  Json item(Call& call);
  Object& add_element(Object& collection, const std::string& interface);
  void take_arguments(Object& added, const Call& call);
  void seed(Object& collection);
  std::optional<Json> joins_collection(Call& call);
  std::optional<Json> counts_components(Call& call);
  std::optional<Json> selection_member(Call& call);

  Object& create(const std::string& interface, std::optional<std::string> coclass = std::nullopt);
  Json ref(const Object& object, const std::string& interface) const;
  Json child(Object& parent, const std::string& key, const std::string& interface);

  // world_memory.cpp: every change of what objects hold, charged to the
  // budget before it happens, and the freeing of closed documents.
  void set_prop(Object& object, std::string key, Json value);
  void set_props(Object& object, std::vector<std::pair<std::string, Json>> values);
  void add_child(Object& parent, std::string key, std::int64_t id);
  // `list` is one of the owner's lists (items, selected).
  void add_item(Object& owner, std::vector<std::int64_t>& list, std::int64_t id);
  void remove_items(Object& owner, std::vector<std::int64_t>& list, const std::function<bool(std::int64_t)>& gone);
  // A saved file by its normalised path; the type of the document saved there.
  void keep_saved_file(const std::string& file, int doc_type);
  std::optional<int> saved_file(const std::string& file) const;
  void free_closed();
  void free_tree(std::int64_t root);

  TypeModel model_;
  std::map<std::int64_t, Object> objects_;
  std::int64_t next_id_ = 1;
  std::int64_t app_id_ = 0;
  std::int64_t documents_id_ = 0;
  std::optional<std::int64_t> active_;
  int active_lag_left_ = 0;
  std::map<int, int> doc_counters_;
  // The files saved while the simulator runs, by the digest of the normalised
  // path (its size whatever the path's), with the type of the document saved
  // there; a reset leaves them, as it would a disk.
  std::map<std::string, int> saved_files_;
  std::vector<std::int64_t> closed_;  // documents closed by the current call, freed after it
  MemoryBudget budget_;
};

}  // namespace runner_service::simulator
