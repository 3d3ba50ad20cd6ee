// Interface introspection from the type libraries of a Bin folder, and
// member listing of live Python objects of the COM client.
#include "runner_service/zuraza/introspection.h"

#include "brevane/typelib/typelib.h"
#include "runner_service/com/python_modules.h"
#include "runner_service/sim_app.h"
#include "serve/python/interpreter.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace runner_service::zuraza {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using runner_service::testing::SimulatorApp;
using Json = nlohmann::ordered_json;
using Vars = std::map<std::string, std::optional<std::string>>;

const fs::path FIXTURES = fs::path(BREVANE_SOURCE_DIR) / "tests" / "fixtures" / "typelib";
const fs::path SAMPLE_BIN = fs::path(BREVANE_SOURCE_DIR) / "data" / "bin";

// "name/kind/dispid/params" per member, for compact comparisons.
std::vector<std::string> summary(const Json& result) {
  std::vector<std::string> out;
  for (const Json& m : result["members"]) {
    // dump() is used for the dispid because it may be null: a member without one reads
    // Alpha/method/null, one with it Draw/method/3.
    std::string line = m["name"].get<std::string>() + "/" + m["kind"].get<std::string>() + "/" + m["dispid"].dump();
    // Members of live objects may carry no params, and their line then ends after the dispid.
    if (m.contains("params")) line += "/" + m["params"].dump();
    out.push_back(line);
  }
  return out;
}

// The order of the members matters: env_ is built from sim_.path(), so sim_ must come first, and
// on destruction the environment guard goes before the simulator. The libraries are copied in the
// constructor body, when bin_ exists.
class InterfaceIntrospection : public ::testing::Test {
 protected:
  InterfaceIntrospection() : env_(Vars{{"ZURAZA_APP_DIR", sim_.path().string()}, {"ZURAZA_SIMULATOR", std::nullopt}}) {
    // The main fixture stands in as the API 7 library, the other as API 5.
    fs::copy_file(FIXTURES / "fixture_main.tlb", bin_.path() / "kAPI7.tlb");
    // The lookup goes by these file names, while source_typelib reports the name stored inside the
    // library, FixtureMain or FixtureOther, which shows the file that answered.
    fs::copy_file(FIXTURES / "fixture_other.tlb", bin_.path() / "kAPI5.tlb");
  }
  SimulatorApp sim_;
  testing_support::EnvGuard env_;
  testing_support::TempDir bin_;
};

TEST_F(InterfaceIntrospection, SampleInstallationInterface) {
  testing_support::EnvGuard bin(Vars{{"ZURAZA_BIN", SAMPLE_BIN.string()}});
  // Blanks around the name and its letter case do not matter; the result carries the library's own
  // spelling.
  Json result = introspect_interface("  iapplication ", SAMPLE_BIN);
  EXPECT_EQ(result["interface"], "IApplication");
  EXPECT_EQ(result["source_typelib"], "ZurazaAPI7");
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps insertion order, so this pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"interface", "source_typelib", "members", "count"}));
  EXPECT_EQ(result["members"][0].dump(),
            R"({"name":"ActiveDocument","kind":"property_get","dispid":1,"params":[],"param_count":0,"return_type":null})");
  EXPECT_EQ(result["count"], result["members"].size());
  auto lines = summary(result);
  // A property that can be read and written gives two members with the same dispid, the getter
  // first.
  EXPECT_EQ(lines[1], "ActiveDocument/property_put/1/[]");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ApplicationName/property_get/3/[\"FullName\"]"), lines.end());
  // An enumeration counts as found and has no members, which differs from a miss, where
  // InterfaceNotFound is thrown.
  Json constants = introspect_interface("ksDocumentTypeEnum", SAMPLE_BIN);
  EXPECT_EQ(constants["source_typelib"], "Zuraza6Constants");
  EXPECT_EQ(constants["count"], 0);
}

TEST_F(InterfaceIntrospection, MembersDeduplicatedInFunctionOrder) {
  Json widget = introspect_interface("IWidget", bin_.path());
  EXPECT_EQ(summary(widget), (std::vector<std::string>{
                                 "Child/property_get/1/[]", "Child/property_put/1/[]",  // putref folds into put
                                 "Caption/property_get/2/[\"Full\"]", "Draw/method/3/[\"Kind\",\"Filled\"]",
                                 "Move/method/4/[\"X\",\"Y\"]", "Labels/method/5/[]", "Next/property_get/6/[]"}));
  for (const Json& m : widget["members"]) EXPECT_TRUE(m["return_type"].is_null());
  // Index 3 is Draw, whose parameters are Kind and Filled.
  EXPECT_EQ(widget["members"][3]["param_count"], 2);
}

TEST_F(InterfaceIntrospection, SearchOrderAndMisses) {
  // The API 7 library answers for this name, and IOnlyOther below is found in the API 5 one.
  EXPECT_EQ(introspect_interface("ishared", bin_.path())["source_typelib"], "FixtureMain");
  EXPECT_EQ(introspect_interface("IOnlyOther", bin_.path())["source_typelib"], "FixtureOther");
  Json shape = introspect_interface("ShapeKind", bin_.path());
  EXPECT_EQ(shape["members"], Json::array());
  EXPECT_EQ(shape["count"], 0);
  struct Case { std::string name; fs::path bin; std::string message; };
  testing_support::TempDir empty;
  // Two blanks trim down to no name at all and get their own message. A folder without libraries
  // reads as an ordinary miss, with the folder named in the text.
  for (const Case& c : {Case{"  ", bin_.path(), "interface name is required"},
                        Case{"INope", bin_.path(), "interface 'INope' not found in any installed .tlb under " + bin_.path().string()},
                        Case{"IWidget", empty.path(), "interface 'IWidget' not found in any installed .tlb under " + empty.path().string()}}) {
    try {
      introspect_interface(c.name, c.bin);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << c.name;
    } catch (const InterfaceNotFound& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(InterfaceIntrospection, BrokenLibraryAndMissingClient) {
  // The text starts with the MSFT signature of a type library but has no valid content after it.
  // The damage must surface as TypeLibError and not pass for an interface that was not found.
  bin_.write("kAPI7.tlb", "MSFT but not really");
  EXPECT_THROW(introspect_interface("IWidget", bin_.path()), brevane::typelib::TypeLibError);
  // The damaged library is still in place, so the missing client has to be reported ahead of any
  // parse error.
  testing_support::EnvGuard off(Vars{{"ZURAZA_SIMULATOR", "0"}});
  try {
    introspect_interface("IWidget", bin_.path());
    FAIL();
  } catch (const IntrospectionUnavailable& e) {
    EXPECT_EQ(std::string(e.what()), "pywin32 (pythoncom) required for introspection: No module named 'win32com'");
  }
}

TEST(InvokeKinds, MapToMemberKinds) {
  EXPECT_EQ(invkind_to_kind(1), "method");
  EXPECT_EQ(invkind_to_kind(2), "property_get");
  EXPECT_EQ(invkind_to_kind(4), "property_put");
  // 8 is a put by reference and shares its kind with the plain put, 4. This is why IWidget's Child
  // shows one property_put.
  EXPECT_EQ(invkind_to_kind(8), "property_put");
  // 3 combines the bits of 1 and 2 and matches no single kind, so it falls back to method.
  EXPECT_EQ(invkind_to_kind(3), "method");
}

// Members are initialised before the constructor body, so the environment already points at the
// simulator when the Python modules are registered.
class ObjectIntrospection : public ::testing::Test {
 protected:
  ObjectIntrospection() : env_(Vars{{"ZURAZA_APP_DIR", sim_.path().string()}, {"ZURAZA_SIMULATOR", std::nullopt}}) {
    com::register_python_modules();
  }
  SimulatorApp sim_;
  testing_support::EnvGuard env_;
};

TEST_F(ObjectIntrospection, PropertyMapsThenCallablePublicNames) {
  // The lock must outlive every Python object of the test, so it is declared before the scope.
  serve::python::GilLock gil;
  py::dict scope;
  // Each attribute of Fake tests one rule: a map entry that is no tuple, a plain value, a private
  // method, and a property that raises when read. The method name differs from the mapped Name
  // only in case.
  py::exec(R"(
class Fake:
    _prop_map_get_ = {"Name": (5, 2), "Other": "not a tuple"}
    _prop_map_put_ = {"Name": (5, 4)}
    value = 3
    def name(self): pass
    def Zeta(self): pass
    def Alpha(self): pass
    def _hidden(self): pass
    @property
    def Broken(self): raise RuntimeError("unreadable")
obj = Fake()
)", scope);
  // ptr() lends the object without a new reference; the scope keeps it alive during the call.
  Json result = introspect_object(scope["obj"].ptr());
  EXPECT_EQ(result["object_type"], "Fake");
  // Getters come first, then setters, then the callable names in sorted order. (5, 2) gives dispid
  // 5, and the entry that is no tuple gives null. The method name is left out, as Name is already
  // listed.
  EXPECT_EQ(summary(result), (std::vector<std::string>{"Name/property_get/5", "Other/property_get/null",
                                                       "Name/property_put/5", "Alpha/method/null", "Zeta/method/null"}));
  EXPECT_EQ(result["count"], 5);
}

TEST_F(ObjectIntrospection, ExpressionsOnTheApplication) {
  serve::python::GilLock gil;
  // The early-bound object reports the name of its interface, whereas the one from Dispatch
  // further down reports CDispatch.
  py::object app = py::module_::import("win32com.client.gencache").attr("EnsureDispatch")("ZURAZA.Application.7");
  Json docs = introspect_expression(app.ptr(), "  app.Documents");
  EXPECT_EQ(docs["object_type"], "IDocuments");
  EXPECT_EQ(summary(docs), (std::vector<std::string>{"Count/property_get/1", "Add/method/null", "Item/method/null",
                                                     "Open/method/null"}));
  // Besides app, an expression can use cast to reach another interface of the same object.
  Json cast = introspect_expression(app.ptr(), "cast(app, 'IZurazaAPIObject')");
  EXPECT_EQ(cast["object_type"], "IZurazaAPIObject");
  py::object late = py::module_::import("win32com.client").attr("Dispatch")("ZURAZA.Application.7");
  Json plain = introspect_expression(late.ptr(), "app");
  EXPECT_EQ(plain["object_type"], "CDispatch");
  auto lines = summary(plain);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Quit/method/null"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Visible/method/null"), lines.end());  // a value, not callable
  try {
    // open is a Python builtin but not a name the expression can use, so evaluation ends in
    // NameError.
    introspect_expression(app.ptr(), "open('/etc/passwd')");
    FAIL();
  } catch (const py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_NameError));
  }
  // An incomplete expression surfaces as the same C++ exception type, which carries whatever error
  // Python raised.
  EXPECT_THROW(introspect_expression(app.ptr(), "app.("), py::error_already_set);
}

}  // namespace
}  // namespace runner_service::zuraza
