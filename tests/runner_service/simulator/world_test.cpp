// The simulated application's model over a tiny knowledge base of its own:
// each behaviour follows from the rows (descriptions, parameter flags,
// coclass groups), not from the sample knowledge base's member names.
#include "runner_service/simulator/world.h"

#include "runner_service/simulator/hresults.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

namespace runner_service::simulator {
namespace {

Json type_row(const std::string& name) { return {{"kind", "type"}, {"name", name}, {"typekind", "dispatch"}}; }

Json type_of(const std::string& api_type, const std::string& vt) { return {{"api_type", api_type}, {"vt_name", vt}}; }

// Flags default to exactly ["in"], the one value that member_row counts as required. An out
// parameter has to say {"out"}.
Json param(const std::string& name, const Json& type, std::vector<std::string> flags = {"in"}) {
  return {{"name", name}, {"type", type}, {"flags", flags}};
}

// Builds one member line of the graph. The number of required parameters is derived from the flags
// here, so a row cannot disagree with its own parameter list.
Json member_row(const std::string& owner, const std::string& name, const std::string& kind, Json params,
                std::optional<Json> returns, const std::string& description = "") {
  Json row = {{"kind", "member"}, {"owner", owner}, {"name", name}, {"member_kind", kind}, {"parameters", params},
              {"description", description}};
  int required = 0;
  // The flags are compared as a whole array, so just ["in"] counts. Measure has Full as in and
  // Width and Pages as out, which gives 1, and Version gives 0.
  for (const Json& p : params)
    if (p["flags"] == Json::array({"in"})) ++required;
  row["required_param_count"] = required;
  // A member without a result has no return_type key at all, rather than a null one. Version,
  // GetNote and the Content setter are such rows.
  if (returns) row["return_type"] = *returns;
  return row;
}

// The application with a shelf of books (by index or name), a rack of boxes
// (by index only), a measuring method with out parameters and a holder whose
// setter takes an IBook.
class WorldOverATinyKnowledgeBase : public ::testing::Test {
 protected:
  // Writes the knowledge base, loads it and attaches, in that order. Each test therefore starts
  // with a fresh world: an empty shelf, an empty rack and no notes.
  void SetUp() override {
    const Json shelf = type_of("IShelf", "VT_DISPATCH"), rack = type_of("IRack", "VT_DISPATCH");
    const Json book = type_of("IBook", "VT_DISPATCH"), box = type_of("IBox", "VT_DISPATCH");
    const Json text = type_of("BSTR", "VT_BSTR"), number = type_of("long", "VT_I4"), real = type_of("double", "VT_R8");
    const Json flag = type_of("VARIANT_BOOL", "VT_BOOL"), index = type_of("VARIANT", "VT_VARIANT");
    std::vector<Json> rows = {
        type_row("IApplication"), type_row("IShelf"), type_row("IRack"), type_row("IBook"), type_row("IBox"),
        member_row("IApplication", "Shelf", "property_get", Json::array(), shelf),
        member_row("IApplication", "Rack", "property_get", Json::array(), rack),
        member_row("IApplication", "Measure", "method",
                   {param("Full", flag), param("Width", real, {"out"}), param("Pages", number, {"out"})}, flag),
        member_row("IApplication", "Version", "method", {param("Major", number, {"out"})}, std::nullopt),
        member_row("IApplication", "SetNote", "method", {param("Key", number), param("Note", text)}, flag),
        member_row("IApplication", "GetNote", "method", {param("Note", text, {"out"}), param("Key", number)}, std::nullopt),
        member_row("IShelf", "Count", "property_get", Json::array(), number),
        member_row("IShelf", "Item", "property_get", {param("Index", index)}, book, "Book by index or name"),
        member_row("IShelf", "Add", "method", {param("Title", text)}, book),
        member_row("IRack", "Count", "property_get", Json::array(), number),
        member_row("IRack", "Item", "property_get", {param("Index", index)}, box, "Box by index"),
        member_row("IRack", "Add", "method", Json::array(), box),
        member_row("IBook", "Name", "property_get", Json::array(), text),
        member_row("IBook", "Title", "property_get", Json::array(), text),
        member_row("IBox", "Name", "property_get", Json::array(), text),
        member_row("IBox", "Content", "property_get", Json::array(), book),
        member_row("IBox", "Content", "property_put", {param("Value", book)}, std::nullopt),
    };
    // The node file holds one JSON object per line, so each row is dumped without indentation and
    // ended by a newline.
    std::string nodes;
    for (const Json& r : rows) nodes += r.dump() + "\n";
    kb_.write("graph/static_nodes.jsonl", nodes);
    // These groups tie each coclass to the interfaces it implements: Book to IBook and Box to
    // IBox. The test of the typed setter rests on them.
    kb_.write("graph/cast_groups.jsonl",
              "{\"coclass\": \"Book\", \"interfaces\": [\"IBook\"]}\n{\"coclass\": \"Box\", \"interfaces\": [\"IBox\"]}\n");
    // Both files must be on disk before this load.
    world_.emplace(TypeModel::load(kb_.path()));
    app_ = ask({{"op", "attach"}, {"prog_id", "ZURAZA.Application.7"}})["value"]["dispatch"];
  }

  Json ask(const Json& request) { return world_->handle(request, Faults{}); }
  // Gives back the whole answer, since the tests look at hresult and out as well as value. The
  // arguments are a JSON array in the order of the member's parameters.
  Json call(const Json& handle, const std::string& name, Json args = Json::array()) {
    return ask({{"op", "call"}, {"handle", handle}, {"name", name}, {"args", args}});
  }
  Json get(const Json& handle, const std::string& name) { return ask({{"op", "get"}, {"handle", handle}, {"name", name}})["value"]; }
  Json handle_of(const Json& answer) { return answer["value"]["dispatch"]; }

  // Declared before world_, so the folder is destroyed after the world that was loaded from it.
  testing_support::TempDir kb_;
  // Optional because the world can be built only after SetUp has written the files.
  std::optional<World> world_;
  Json app_;
};

// The two Item members differ in their descriptions, "Book by index or name" against "Box by
// index", and otherwise just in the type they return. A text index is accepted for the first and
// refused for the second.
TEST_F(WorldOverATinyKnowledgeBase, ItemTakesANameOnlyWhereItsDescriptionSaysSo) {
  Json shelf = get(app_, "Shelf")["dispatch"], rack = get(app_, "Rack")["dispatch"];
  call(shelf, "Add", {"Dune"});
  call(rack, "Add");
  // Names count from 1 and indexes from 0: with one book on the shelf, "Book:1" and index 0 both
  // reach it.
  EXPECT_EQ(get(handle_of(call(shelf, "Item", {"Book:1"})), "Title"), "Dune");  // Add's argument became Title
  // A double without a fraction works as an index, and asking twice for the same book gives the
  // same handle.
  EXPECT_EQ(handle_of(call(shelf, "Item", {0.0})), handle_of(call(shelf, "Item", {0})));
  struct Refused { Json collection; Json index; std::int32_t hresult; };
  // An index of a usable kind that finds nothing is a bad index: 1 and "Book:2" on a shelf of one.
  // An index of the wrong kind is a type mismatch: a fraction, a boolean, an array, or a name
  // where names are not taken.
  for (const Refused& r : std::vector<Refused>{{shelf, "Book:2", DISP_E_BADINDEX},
                                               {shelf, 1, DISP_E_BADINDEX},
                                               {shelf, 0.5, DISP_E_TYPEMISMATCH},
                                               {shelf, true, DISP_E_TYPEMISMATCH},
                                               {rack, "Box:1", DISP_E_TYPEMISMATCH},
                                               {rack, Json::array({0}), DISP_E_TYPEMISMATCH}}) {
    SCOPED_TRACE(r.index.dump());
    // The explicit Json::array keeps the index as one argument even when it is an array itself, so
    // [0] is sent as [[0]].
    EXPECT_EQ(call(r.collection, "Item", Json::array({r.index}))["hresult"], r.hresult);
  }
}

TEST_F(WorldOverATinyKnowledgeBase, OutParametersComeBackBesideTheResult) {
  // Full is the one input. Width and Pages come back in declared order with the zero of their
  // types, 0.0 for the double and 0 for the long.
  EXPECT_EQ(call(app_, "Measure", {true}), Json({{"ok", true}, {"value", true}, {"out", {0.0, 0}}}));
  // A placeholder in an out-only position is taken and ignored.
  EXPECT_EQ(call(app_, "Measure", {true, "ignored"})["out"], Json({0.0, 0}));
  Json version = call(app_, "Version");
  EXPECT_FALSE(version.contains("value"));  // no result: the out values alone
  EXPECT_EQ(version["out"], Json({0}));
  // Measure requires one argument, Full, and gets none. Leaving out Width and Pages is no error,
  // as the first call shows.
  EXPECT_EQ(call(app_, "Measure")["hresult"], DISP_E_BADPARAMCOUNT);
}

// SetNote and GetNote share the parameters Key and Note but list them in opposite order, so the
// value cannot be matched by position. Key selects the entry and Note carries the text.
TEST_F(WorldOverATinyKnowledgeBase, AGetterGivesBackWhatItsSetterWasGivenUnderTheSharedParameters) {
  call(app_, "SetNote", {1, "first"});
  // The text "2" is stored under the long 2 and the number 7 as the text "7", which is why the
  // lookup with the number 2 below finds it.
  call(app_, "SetNote", {"2", 7});  // converted to the types of the pair
  // Note comes first in GetNote and is out-only, so null fills its place and the key goes second.
  EXPECT_EQ(call(app_, "GetNote", {nullptr, 1})["out"], Json({"first"}));
  EXPECT_EQ(call(app_, "GetNote", {nullptr, 2})["out"], Json({"7"}));
  // No note was set under 3, so the out value is the empty text and not an error.
  EXPECT_EQ(call(app_, "GetNote", {nullptr, 3})["out"], Json({""}));
}

TEST_F(WorldOverATinyKnowledgeBase, AnInterfaceTypedSetterTakesOnlyObjectsThatImplementIt) {
  Json shelf = get(app_, "Shelf")["dispatch"], rack = get(app_, "Rack")["dispatch"];
  Json book = call(shelf, "Add", {"Dune"})["value"];
  Json box = call(rack, "Add")["value"];
  // The handle is still the box's. The setter has to judge the object behind the handle, not the
  // interface named beside it.
  Json as_other = {{"dispatch", box["dispatch"]}, {"interface", "IBook"}};  // a reference claiming the wrong interface
  EXPECT_EQ(ask({{"op", "put"}, {"handle", box["dispatch"]}, {"name", "Content"}, {"value", box}})["hresult"],
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(ask({{"op", "put"}, {"handle", box["dispatch"]}, {"name", "Content"}, {"value", as_other}})["hresult"],
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(ask({{"op", "put"}, {"handle", box["dispatch"]}, {"name", "Content"}, {"value", book}})["ok"], true);
  // The accepted value reads back as the very same object: the handle is that of the book on the
  // shelf.
  EXPECT_EQ(get(box["dispatch"], "Content")["dispatch"], book["dispatch"]);
  // Null is accepted for an interface-typed property, although it implements nothing.
  EXPECT_EQ(ask({{"op", "put"}, {"handle", box["dispatch"]}, {"name", "Content"}, {"value", nullptr}})["ok"], true);
}

}  // namespace
}  // namespace runner_service::simulator
