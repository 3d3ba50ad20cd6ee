// The worker child's script side in this process's interpreter, with full
// Python for the script (the child's own guard is not under test here) and
// stand-ins for the COM client and the native operations: error reporting
// must survive whatever an exception class does.
#include "runner_service/worker_child/child_script.h"

#include "serve/python/interpreter.h"

#include <nlohmann/json.hpp>
#include <pybind11/embed.h>

#include <gtest/gtest.h>

namespace runner_service::worker_child {
namespace {

namespace py = pybind11;

// Stand-in modules for the COM client and the operations main() is handed.
constexpr const char* HARNESS = R"PY(
import builtins, sys, types
win32com = types.ModuleType("win32com")
client = types.ModuleType("win32com.client")
client.CastTo = lambda obj, name: obj
client.Dispatch = lambda prog_id: object()
client.gencache = types.SimpleNamespace(EnsureDispatch=lambda prog_id: object())
client._attach_within_run = lambda prog_id, app: None
win32com.client = client
sys.modules["win32com"] = win32com
sys.modules["win32com.client"] = client

def make_ops():
    return {"confine": lambda: None, "apply_setup": lambda app, steps: [], "state": lambda app: {},
            "prog_id": "ZURAZA.Application.7", "max_value_json_chars": 1000000, "max_value_depth": 200,
            "guard": {"builtins": vars(builtins), "compile": lambda code, mode: compile(code, "<string>", mode)}}
)PY";

class ChildScript : public ::testing::Test {
 protected:
  // The record execute_job reports for `code`, as JSON text through the child's own emit.
  static nlohmann::json execute(const std::string& code) {
    // Held before the first Python object is made and declared first, so it is released only after
    // the objects below are destroyed. The caller gets plain JSON and needs no lock.
    serve::python::GilLock gil;
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(HARNESS, scope);
    py::exec(CHILD_SCRIPT, scope);
    py::dict ops = scope["make_ops"]();
    py::list lines;
    // The list's own append stands in for the output channel: what the child would send becomes
    // lines[0]. If nothing is emitted, reading lines[0] raises and the test fails.
    ops["emit"] = lines.attr("append");
    scope["_emit"](scope["execute_job"](py::dict(py::arg("code") = code), ops), ops);
    const std::string line = lines[0].cast<std::string>();
    // The marker is cut off by its length, and the rest has to parse as one JSON document, or the
    // exception fails the test.
    return nlohmann::json::parse(line.substr(std::string("__RESULT__").size()));
  }
};

TEST_F(ChildScript, AnyExceptionIsReportedWhateverItsClassDoes) {
  // Every entry must define a class E that can be raised with one argument, because the loop
  // appends a run that does raise E(1).
  const std::pair<const char*, const char*> cases[] = {
      {"class with no module", "E = type('E', (Exception,), {})\n"},
      {"str raises", "class E(Exception):\n    def __str__(self): raise ValueError('no')\n"},
      {"str recurses", "class E(Exception):\n    def __str__(self): return str(self)\n"},
      {"str is no str", "class E(Exception):\n    def __str__(self): return 5\n"},
      {"str is huge", "class E(Exception):\n    def __str__(self): return 'x' * 10**7\n"},
      {"str subclass that lies", "class S(str):\n    def __getitem__(self, i): raise ValueError\n"
                                 "class E(Exception):\n    def __str__(self): return S('s')\n"},
      {"repr and args raise", "class E(Exception):\n    args = property(lambda self: 1 / 0)\n"
                              "    def __repr__(self): raise SystemExit\n"},
      {"hresult raises", "class E(Exception):\n    hresult = property(lambda self: 1 / 0)\n"},
      {"an int that lies", "class I(int):\n    def __and__(self, o): raise ValueError\n"
                           "class E(Exception):\n    hresult = I(5)\n"},
      {"notes and cause raise", "class E(Exception):\n    __notes__ = property(lambda self: 1 / 0)\n"},
      {"metaclass lies", "class M(type):\n    __name__ = property(lambda c: 1 / 0)\n"
                         "    __module__ = property(lambda c: 1 / 0)\n"
                         "class E(Exception, metaclass=M):\n    pass\n"},
      {"metaclass refuses every attribute", "class M(type):\n    def __getattribute__(c, n): raise ValueError(n)\n"
                                            "class E(Exception, metaclass=M):\n    pass\n"},
      {"surrogate text", "class E(Exception):\n    def __str__(self): return '\\ud800'\n"},
      {"a com_error subclass made by type()",
       "T = type(type(0))\nclass com_error(Exception):\n    pass\nE = T('E', (com_error,), {})\n"},
  };
  for (const auto& [what, classes] : cases) {
    const nlohmann::json record = execute(std::string(classes) + "def run(app):\n    raise E(1)\n");
    EXPECT_FALSE(record["ran"]) << what;
    // An assertion rather than an expectation, since get<std::string>() on the next line throws
    // for any other JSON type. A failure here ends the whole test, not just this case.
    ASSERT_TRUE(record["exception_type"].is_string()) << what << record.dump();
    // Only the end of the name is compared, as the module part differs between the cases. The
    // metaclass cases must yield .E too, although reading __name__ on the class raises.
    EXPECT_NE(record["exception_type"].get<std::string>().find(".E"), std::string::npos) << what << record.dump();
    EXPECT_TRUE(record["message"].is_string()) << what;
    // The case with 10**7 characters proves that the message is cut; size() counts bytes, not
    // characters.
    EXPECT_LE(record["message"].get<std::string>().size(), 10000u) << what;
    EXPECT_TRUE(record["traceback_tail"].is_string()) << what;
    // The bound is 6000 bytes, room for 2000 characters of three UTF-8 bytes each.
    EXPECT_LE(record["traceback_tail"].get<std::string>().size(), 2000u * 3) << what;
  }
  // A class made by type() takes its module from __name__ in the calling globals and has none when
  // that is absent, which the record shows as <unknown>.
  const nlohmann::json anonymous = execute("E = type('E', (Exception,), {})\ndef run(app):\n    raise E(7)\n");
  EXPECT_EQ(anonymous["exception_type"], "<unknown>.E");
  EXPECT_EQ(anonymous["message"], "7");
  // E has no hresult attribute, yet its integer argument 7 is reported as one, in hexadecimal.
  EXPECT_EQ(anonymous["hresult"], "0x7");
  // Python's str() raises TypeError when __str__ returns 5, so the fixed text takes the place of
  // the message.
  EXPECT_EQ(execute("class E(Exception):\n    def __str__(self): return 5\ndef run(app):\n    raise E()\n")["message"],
            "<exception str() failed>");
}

}  // namespace
}  // namespace runner_service::worker_child
