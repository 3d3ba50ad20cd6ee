// What agent scripts learn from the ZURAZA simulator through the real runner:
// one table of scripts and what each returns (or the HRESULT it fails
// with), for lookups by name, what documents hold, what objects keep, out
// parameters, argument types and opening files.
#include "runner_service/live/launched_runner.h"

#include <gtest/gtest.h>

#include <optional>

namespace runner_service::testing {
namespace {

using runner_service::testing::RunnerHttp;

// Helpers every script of the table may use.
constexpr const char* PRELUDE = R"(def drawing(app):
    return cast(app.Documents.Add(1, True), 'IZurazaDocument2D')


def model(app, kind=4):
    return cast(app.Documents.Add(kind, True), 'IZurazaDocument3D')


def name_of(obj):
    return cast(obj, 'IModelObject').Name


)";

// One row of the table. A set hresult makes it a failing row: the test looks at that first and
// then never compares result or repr, so those two count only in a row that passes. Rows are
// written positionally, so a new member belongs at the end, or the rows and fails() have to change
// with it.
struct Case {
  const char* what;
  // The test puts the four blanks before the first line only, so the text starts without them and
  // each later line brings its own: "a = 1\n    return a" becomes a body of two equally indented
  // lines.
  std::string body;                   // the body of run(app), indented by four blanks
  // A braced list becomes a JSON array, so {0, 1} expects [0, 1]. Numbers compare by value, so 0.0
  // also accepts 0, but true does not accept 1.
  ordered_json result;                // result_json of a passing run
  // When it is left out, the repr is not compared. A row with nullptr and "(0, 0, 0, 0)" expects
  // that no JSON value came back and that the Python value was a tuple of four zeros.
  std::optional<std::string> repr;    // its result_repr, where the Python type matters
  // Compared as text, so it has to be spelled as the runner writes it: "0x" and eight lower-case
  // digits.
  std::optional<std::string> hresult; // else the HRESULT the run fails with
};

// Fills the two members a failing row does not use with null and nullopt, so that the HRESULT
// lands in the last one, which is what marks the row as failing.
Case fails(const char* what, std::string body, const char* hresult) { return {what, std::move(body), nullptr, std::nullopt, hresult}; }

// The table is built on the first call and lives until the program ends, so the reference stays
// good for the whole loop over it.
const std::vector<Case>& cases() {
  // Every row is run after close_all, so it makes its own documents and may expect exact counts.
  // Indexes start at 0 while generated names start at 1, so Item(1) is the second part but
  // 'Sketch:1' is the first sketch. Lookup goes by the argument's type: text is a name, 0.0 is
  // index 0, 0.5 fails with 0x80020005, and -1 or an index past the end fails with 0x8002000b.
  // Four backslashes in a row's text are two in the Python source and one in the path, so the
  // saved-file row opens c:\WORK\plan.cdw and expects it to match C:/work/plan.cdw.
  static const std::vector<Case> table = {
      // Lookup by name, index conversion and "Invalid index".
      {"IViews.Item by name", "v = drawing(app).Views\n    v.ActiveView.Name = 'Main'\n    return v.Item('Main').Name", "Main"},
      {"ISketchs.Item by name", "s = model(app).TopPart.ModelContainer.Sketchs\n    s.Add()\n    s.Add()\n"
       "    return name_of(s.Item('Sketch:2'))", "Sketch:2"},
      {"IExtrusions.Item by name", "e = model(app).TopPart.ModelContainer.Extrusions\n    n = name_of(e.Add(24))\n"
       "    return [n, name_of(e.Item(n))]", {"BossExtrusion:1", "BossExtrusion:1"}},
      {"IRotateds.Item by a name that was set", "r = model(app).TopPart.ModelContainer.Rotateds\n"
       "    cast(r.Add(25), 'IModelObject').Name = 'Shaft'\n    return r.Item('Shaft').Angle", 0.0},
      {"IVariableTable.Item by name", "t = model(app).TopPart.VariableTable\n    t.Add('v1', 1.0)\n    t.Add('v2', 2.5)\n"
       "    return t.Item('v2').Value", 2.5},
      {"IParts7.Item by name", "top = model(app, 5).TopPart\n    c = cast(top, 'IAssembly').AddFromFile('C:/lib/bolt.m3d')\n"
       "    return top.Parts.Item(c.Name).FileName", "C:/lib/bolt.m3d"},
      {"IDocuments.Item by name", "d = app.Documents.Add(4, True)\n    return app.Documents.Item(d.Name) == d", true},
      {"a whole float is an index", "v = drawing(app).Views\n    return [v.Item(0.0).Number, app.Documents.Item(0.0).DocumentType]",
       {0, 1}},
      fails("an unknown name", "return drawing(app).Views.Item('nope')", "0x8002000b"),
      fails("an index past the end", "return model(app).TopPart.ModelContainer.Sketchs.Item(0)", "0x8002000b"),
      fails("a negative index", "return drawing(app).Views.Item(-1)", "0x8002000b"),
      fails("a name where only an index is taken", "return app.Documents.Add(1, True).LayoutSheets.Item('Sheet')",
            "0x80020005"),
      fails("a fractional index", "return drawing(app).Views.Item(0.5)", "0x80020005"),

      // Documents hold what they hold in the application.
      {"a drawing's views hold the active view", "v = drawing(app).Views\n"
       "    return [v.Count, v.Item(0).Number, v.ActiveView.Number, v.Item(0) == v.ActiveView]", {1, 0, 0, true}},
      {"every view has layer 0", "v = drawing(app).Views\n    added = v.Add(1)\n"
       "    return [v.Count, v.ActiveView.Layers.Count, v.ActiveView.Layers.Item(0).LayerNumber, added.Layers.Count]",
       {2, 1, 0, 1}},
      {"a sketch's 2D view has layer 0 too", "s = model(app).TopPart.ModelContainer.Sketchs.Add()\n"
       "    return s.BeginEdit().Views.ActiveView.Layers.Item(0).LayerNumber", 0},
      {"AddFromFile adds to Parts", "top = model(app, 5).TopPart\n    a = cast(top, 'IAssembly')\n"
       "    c = a.AddFromFile('C:/lib/bolt.m3d', 10.0)\n    a.AddFromFile('C:/lib/nut.m3d')\n"
       "    return [top.Parts.Count, a.ComponentsCount, top.Parts.Item(0) == c, top.Parts.Item(1).FileName]",
       {2, 2, true, "C:/lib/nut.m3d"}},
      {"a part's sketches are its model container's", "top = model(app).TopPart\n    k = top.ModelContainer.Sketchs.Add()\n"
       "    return [top.Sketchs.Count, top.Sketchs.Item(0) == k]", {1, true}},

      // Objects keep what was given to them.
      {"Add arguments set properties", "v = model(app).TopPart.VariableTable.Add('v1', 1.0)\n    return [v.Name, v.Value]",
       {"v1", 1.0}},
      {"a view's type comes from Add", "return drawing(app).Views.Add(3).Type", 3},
      {"a document's visibility comes from Add", "return app.Documents.Add(4, False).Visible", false},
      {"new elements have names", "top = model(app, 5).TopPart\n    mc = top.ModelContainer\n"
       "    return [name_of(mc.Sketchs.Add()), name_of(mc.Extrusions.Add(24)), cast(top, 'IAssembly').AddFromFile('C:/b.m3d').Name]",
       {"Sketch:1", "BossExtrusion:1", "Part7:1"}},
      {"setters keep their values", "s = model(app).TopPart.ModelContainer.Sketchs\n    k = s.Add()\n    k.Angle = 15.0\n"
       "    cast(k, 'IModelObject').Name = 'Base'\n    return [k.Angle, s.Item('Base') == k, s.Count]", {15.0, true, 1}},
      {"the selection counts what was selected", "d = model(app)\n    sm = d.SelectionManager\n    part = d.TopPart\n"
       "    sketch = part.ModelContainer.Sketchs.Add()\n    picked = [sm.Select(part), sm.Select(sketch), sm.Select(part)]\n"
       "    seen = [sm.GetCount(), sm.GetByIndex(1) == sketch, sm.First() == part, len(sm.SelectedObjects)]\n"
       "    sm.UnselectAll()\n    return [picked, seen, sm.GetCount(), sm.First() is None]",
       {{true, true, true}, {2, true, true, 2}, 0, true}},
      {"Select of a value that is no object", "return model(app).SelectionManager.Select(5)", false},
      fails("GetByIndex past the end", "return model(app).SelectionManager.GetByIndex(5)", "0x8002000b"),

      // Out parameters come back as the COM client returns them: a tuple,
      // which has no json_safe form, so its repr shows it.
      {"GetSystemVersion gives its four out values", "return app.GetSystemVersion()", nullptr, "(0, 0, 0, 0)"},
      {"GetGabarit gives its result and six coordinates", "return model(app).TopPart.GetGabarit(True)", nullptr,
       "(True, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)"},
      {"IBody7.GetGabarit has out parameters only", "return model(app).TopPart.Owner.ResultBodies.GetGabarit()", nullptr,
       "(True, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)"},
      {"an out-only position takes a placeholder", "p = cast(model(app).TopPart, 'IPropertyKeeper')\n"
       "    return p.GetPropertyValue(5, None, False)", nullptr, "(True, None)"},
      {"out values unpack", "major, minor, release, build = app.GetSystemVersion()\n    return [major, build]", {0, 0}},
      {"GetPropertyValue gives what SetPropertyValue was given", "p = cast(model(app).TopPart, 'IPropertyKeeper')\n"
       "    p.SetPropertyValue(5, 'Steel', True)\n    p.SetPropertyValue(6, 2.5, True)\n"
       "    return [p.GetPropertyValue(5, None, False)[1], p.GetPropertyValue(6, None, True)[1], p.GetPropertyValue(7, None, True)[1]]",
       {"Steel", 2.5, nullptr}},
      fails("an in parameter after an out one is still needed", "return cast(model(app).TopPart, 'IPropertyKeeper').GetPropertyValue(5)",
            "0x8002000e"),

      // Interface-typed parameters and text conversion.
      fails("a part as an extrusion's sketch", "top = model(app).TopPart\n    e = top.ModelContainer.Extrusions.Add(24)\n"
            "    e.Sketch = top", "0x80020005"),
      {"a sketch as an extrusion's sketch", "top = model(app).TopPart\n    mc = top.ModelContainer\n    k = mc.Sketchs.Add()\n"
       "    k.Plane = top.DefaultObject(1)\n    e = mc.Extrusions.Add(24)\n    e.Sketch = k\n    return e.Sketch == k", true},
      fails("a part as the active document", "app.ActiveDocument = model(app).TopPart", "0x80020005"),
      {"a number into a BSTR property", "top = model(app).TopPart\n    top.Name = 5\n    top.Marking = 2.5\n"
       "    return [top.Name, top.Marking]", {"5", "2.5"}},
      fails("a list into a BSTR property", "model(app).TopPart.Name = [1, 2]", "0x80020005"),

      // Open finds only the files the simulator saved.
      fails("Open of a path without a document suffix", "return app.Documents.Open('x')", "0x80004005"),
      fails("Open of a missing file with every argument", "return app.Documents.Open('C:/nope.m3d', False, True)",
            "0x80004005"),
      {"Open of a saved file", "d = app.Documents.Add(1, True)\n    d.SaveAs('C:/work/plan.cdw')\n    d.Close(0)\n"
       "    o = app.Documents.Open('c:\\\\WORK\\\\plan.cdw', False, True)\n"
       "    return [o.Name, o.DocumentType, o.ReadOnly, o.Visible, app.Documents.Count]",
       {"plan.cdw", 1, true, false, 1}},
      {"Open of a file that is open", "d = app.Documents.Add(4, True)\n    d.SaveAs('C:/work/p.m3d')\n"
       "    app.Documents.Add(1, True)\n    o = app.Documents.Open('C:/work/p.m3d')\n"
       "    return [o == d, app.ActiveDocument == d, app.Documents.Count]", {true, true, 2}},
  };
  return table;
}

// Runs the whole table against one service, one script per request. The checks are EXPECTs, so a
// row that fails is reported and the rows after it still run.
TEST(SimulatorBehaviour, ScriptsSeeTheApplicationTheKnowledgeBaseDescribes) {
  // Declared before the client made from it, so it is destroyed after that client.
  LaunchedRunner service(runner_options());
  const std::string url = service.wait_for_url();
  RunnerHttp http(service, {.timeout_s = 120});
  for (const Case& c : cases()) {
    // Puts the row's description on each failure inside the loop; the checks themselves are the
    // same for all rows and would not tell which one failed.
    SCOPED_TRACE(c.what);
    // The helpers and run(app) form one module. The prelude ends in a line break, so "def run"
    // starts in column 0, and the helpers take app as an argument because it is handed only to
    // run.
    const std::string code = std::string(PRELUDE) + "def run(app):\n    " + c.body + "\n";
    // close_all goes before each script, so documents left open by one row do not shift the counts
    // or the active document of the next.
    ordered_json r = run_script(http, url, {{"code", code}, {"setup", {"close_all"}}, {"return_mode", "json_safe"}});
    // The failing rows are handled first and leave through the continue, because their result
    // member is only a filler null.
    if (c.hresult) {
      EXPECT_EQ(r["status"], "exec_error") << r.dump();
      // Tells a COM failure from a plain Python one: a misspelled name in a row's script would
      // also end in exec_error, but with another exception type.
      EXPECT_EQ(r["exception_type"], "pywintypes.com_error") << r.dump();
      EXPECT_EQ(r["hresult"], *c.hresult) << r.dump();
      continue;
    }
    EXPECT_EQ(r["status"], "pass") << r.dump();
    // r is not const, so a key the answer lacks reads as null. A row that expects nullptr
    // therefore accepts a missing result_json as well as a null one, and leaves the rest to the
    // repr check.
    EXPECT_EQ(r["result_json"], c.result);
    if (c.repr) { EXPECT_EQ(r["result_repr"], *c.repr); }
  }
}

}  // namespace
}  // namespace runner_service::testing
