// The Python COM client stand-in (win32com.client, gencache, pythoncom,
// pywintypes) in the embedded interpreter, against the real simulator.
// Every test runs in its own process (CTest), so each registers the modules
// before its interpreter starts.
#include "runner_service/com/python_modules.h"

#include "runner_service/sim_app.h"
#include "serve/python/interpreter.h"
#include "testing/env_guard.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace runner_service::com {
namespace {

namespace py = pybind11;
using runner_service::testing::SimulatorApp;
using Vars = std::map<std::string, std::optional<std::string>>;

// The order of the members matters: env_ is built from sim_.path(), so sim_ must be declared
// first. Destruction runs the other way, so the environment guard ends before the simulator object
// does.
class PythonComClient : public ::testing::Test {
 protected:
  PythonComClient() : env_(Vars{{"ZURAZA_APP_DIR", sim_.path().string()}, {"ZURAZA_SIMULATOR", std::nullopt}}) {}

  // Runs `code` in a fresh namespace; a failed assert fails the test with its text.
  void run(const std::string& code) {
    // A failed ASSERT here, or the FAIL below, returns from run only; a test that calls run twice
    // goes on to its second script.
    ASSERT_TRUE(register_python_modules());
    // The lock is taken before scope is made and let go after it is destroyed, because freeing the
    // dict needs the GIL, as does reading the text of the Python exception.
    serve::python::GilLock gil;
    try {
      py::dict scope;
      py::exec(code, scope);
    } catch (const py::error_already_set& e) {
      FAIL() << e.what();
    }
  }

  SimulatorApp sim_;
  testing_support::EnvGuard env_;
};

// The late-bound wrapper is one generic type, CDispatch, whatever the object is. The steps follow
// the C++ documents test, so both clients must show the same names, counts and active document.
TEST_F(PythonComClient, LateBoundDispatchDrivesDocuments) {
  run(R"(
import win32com.client, pythoncom
pythoncom.CoInitialize()
app = win32com.client.Dispatch("ZURAZA.Application.7")
assert type(app).__name__ == "CDispatch", type(app)
assert "Simulator" in app.ApplicationName(True)
docs = app.Documents
assert docs.Count == 0
docs.Add(4, True)
docs.Add(1)
assert docs.Count == 2
assert docs.Item(0).Name == "Part1"
assert app.ActiveDocument.Name == "Drawing1"
assert app.ActiveDocument.DocumentType == 1
app.ActiveDocument.Close(0)
assert docs.Count == 1
app.Visible = True
assert win32com.client.Dispatch("ZURAZA.Application.7").Visible is True
assert "Documents" in dir(app)
)");
}

// The early-bound wrapper is a class named after its interface, with maps of the properties it can
// get and put; the first item of a get entry is the dispatch id, 2 for Documents. TopPart is
// reached by a new cast after the name is put, so the name must come from the simulator and not
// from the wrapper.
TEST_F(PythonComClient, EarlyBoundWrappersCastAndTitleBlock) {
  run(R"(
import os, win32com, win32com.client
from win32com.client import gencache
app = gencache.EnsureDispatch("ZURAZA.Application.7")
assert type(app).__name__ == "IApplication"
assert "Documents" in type(app)._prop_map_get_ and "Visible" in type(app)._prop_map_put_
assert type(app)._prop_map_get_["Documents"][0] == 2
assert os.path.isdir(win32com.__gen_path__)
app.Documents.Add(4, True)
part = win32com.client.CastTo(app.ActiveDocument, "IZurazaDocument3D").TopPart
part.Name = "Bracket"
sketch = part.Sketchs.Add()
assert type(sketch).__name__ == "ISketch"
assert part.Sketchs.Count == 1
assert win32com.client.CastTo(app.ActiveDocument, "IZurazaDocument3D").TopPart.Name == "Bracket"
app.Documents.Add(1, True)
stamp = app.ActiveDocument.LayoutSheets.Item(0).Stamp
stamp.Text(2).Str = "Корпус"
assert stamp.Text(2).Str == "Корпус"
)");
}

// Python holds an HRESULT as a signed number, so the script masks it with 0xFFFFFFFF before
// comparing: -2147352562 becomes 0x8002000E. Values that cannot be passed at all, such as a plain
// object, a list that contains itself or a dict, raise TypeError. An integer too large for 64
// bits, 2**70, is a com_error of type mismatch instead.
TEST_F(PythonComClient, FailuresLookLikeTheRealClient) {
  run(R"(
import pywintypes, win32com.client
from win32com.client import gencache
def hresult_of(f):
    try:
        f()
    except pywintypes.com_error as e:
        assert type(e).__module__ + "." + type(e).__name__ == "pywintypes.com_error"
        assert e.args[0] == e.hresult
        return e.hresult & 0xFFFFFFFF
    raise AssertionError("no com_error")
for app in (win32com.client.Dispatch("ZURAZA.Application.7"), gencache.EnsureDispatch("ZURAZA.Application.7")):
    try:
        app.NoSuchMember
        raise AssertionError("no AttributeError")
    except AttributeError:
        pass
    assert hresult_of(lambda: app.Documents.Add(4, True, 1)) == 0x8002000E
    assert hresult_of(lambda: app.Documents.Add("four")) == 0x80020005
    assert hresult_of(lambda: win32com.client.CastTo(app, "IZurazaDocument3D")) == 0x80004002
assert hresult_of(lambda: win32com.client.Dispatch("No.Such.1")) == 0x800401F3
loop = []
loop.append(loop)
for bad in (object(), loop, {"a": 1}):
    try:
        win32com.client.Dispatch("ZURAZA.Application.7").Documents.Add(bad)
        raise AssertionError("no TypeError")
    except TypeError:
        pass
assert hresult_of(lambda: win32com.client.Dispatch("ZURAZA.Application.7").Documents.Add(2**70)) == 0x80020005
)");
}

// Each put and get in a row answers in its own turn: a refused put raises
// at its own statement, and the reads around it give what was put last.
TEST_F(PythonComClient, APutFailsAtItsOwnStatement) {
  // Visible is True for every third i and is read back in the same turn, so an answer that slipped
  // by one call would break the list. At i = 20 the refused put stands one line below the one that
  // stores `line`, hence line + 1 in the traceback. Visible was put False in that turn, 20 % 3
  // being 2, and the read after the refusal must still give False.
  run(R"(
import sys, pywintypes
from win32com.client import gencache
app = gencache.EnsureDispatch("ZURAZA.Application.7")
seen = []
for i in range(40):
    app.Visible = (i % 3 == 0)
    if i == 20:
        try:
            line = sys._getframe().f_lineno
            app.ActiveDocument = 3
            raise AssertionError("no com_error")
        except pywintypes.com_error as e:
            assert e.__traceback__.tb_lineno == line + 1, (e.__traceback__.tb_lineno, line)
            assert e.hresult & 0xFFFFFFFF == 0x80020005
    seen.append(app.Visible)
assert seen == [i % 3 == 0 for i in range(40)], seen
)");
}

TEST_F(PythonComClient, FaultSwitchesReachScripts) {
  // The limit is in the environment before either script dispatches the application. At 0.3 s it
  // is far below the hang of 3 s, so the second script ends with the time-out error and not with a
  // late answer.
  testing_support::EnvGuard limit(Vars{{"ZURAZA_COM_CALL_TIMEOUT_S", "0.3"}});
  sim_.faults({{"fail_add", true}});
  run(R"(
import pywintypes, win32com.client
app = win32com.client.Dispatch("ZURAZA.Application.7")
try:
    app.Documents.Add(4, True)
    raise AssertionError("Add worked")
except pywintypes.com_error as e:
    assert e.hresult & 0xFFFFFFFF == 0x80004005, e
)");
  // The second run stays in the same interpreter, so register_python_modules must return true
  // again when the modules are already there. The script dispatches anew because each run has its
  // own namespace.
  sim_.faults({{"hang_s", 3}});
  run(R"(
import pywintypes, win32com.client
app = win32com.client.Dispatch("ZURAZA.Application.7")
try:
    app.Visible
    raise AssertionError("no time-out")
except pywintypes.com_error as e:
    assert e.hresult & 0xFFFFFFFF == 0x8001011F, e
)");
  sim_.faults(nlohmann::json::object());
}

// Goes from Python back to C++: the reference inside a wrapper is taken out and used directly. An
// object that is no wrapper, here the integer 3, gives an empty result instead of an exception. No
// script is run, so the test registers the modules and takes the GIL itself.
TEST_F(PythonComClient, PythonWrappersGiveTheirReference) {
  ASSERT_TRUE(register_python_modules());
  serve::python::GilLock gil;
  py::object app = py::module_::import("win32com.client.gencache").attr("EnsureDispatch")("ZURAZA.Application.7");
  auto ref = dispatch_from_python(app.ptr());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->class_name(), "IApplication");
  EXPECT_FALSE(dispatch_from_python(py::int_(3).ptr()));
}

// A plain TEST and not the fixture, because the fixture's guard leaves ZURAZA_SIMULATOR unset and
// this test needs it off. The script stores its outcome as text, so a failure shows whether the
// import worked or which other message came.
TEST(PythonComClientOff, SwitchedOffTheModulesAreMissing) {
  SimulatorApp sim;
  testing_support::EnvGuard env(Vars{{"ZURAZA_APP_DIR", sim.path().string()}, {"ZURAZA_SIMULATOR", "off"}});
  EXPECT_FALSE(register_python_modules());
  serve::python::GilLock gil;
  py::dict scope;
  py::exec(R"(
try:
    import win32com.client
    outcome = "imported"
except ImportError as e:
    outcome = str(e)
)", scope);
  EXPECT_EQ(scope["outcome"].cast<std::string>(), "No module named 'win32com'");
}

}  // namespace
}  // namespace runner_service::com
