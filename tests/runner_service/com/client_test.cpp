// The C++ COM client against the real simulator process: documents and
// their state across attaches, the failures a COM client sees, fault
// switches, restarts and one simulator per application folder.
#include "runner_service/com/client.h"

#include "runner_service/sim_app.h"
#include "testing/env_guard.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

namespace runner_service::com {
namespace {

using runner_service::testing::SimulatorApp;
using Vars = std::map<std::string, std::optional<std::string>>;

// Documents is read through the application again on each call, so a test that passes a new attach
// sees what the simulator holds now, not an object kept from before.
Dispatch documents(const Dispatch& app) { return app.get("Documents").as_dispatch(); }

// Turns a call into one number that a table can compare: the HRESULT of a thrown ComError, or 0
// when nothing was thrown. It catches ComError alone; an exception of an unrelated type goes on to
// the test.
template <typename F>
std::int32_t hresult_of(F&& f) {
  try {
    f();
  } catch (const ComError& e) {
    return e.hresult();
  }
  return 0;
}

// The argument of Add decides the kind of document: 4 gives "Part1" and 1 gives "Drawing1". The
// newest document becomes the active one, and closing it makes the remaining one active. Item
// counts from 0.
TEST(ComClient, DocumentsAddCountItemCloseAndActiveDocument) {
  SimulatorApp sim;
  Dispatch app = sim.attach();
  EXPECT_EQ(app.class_name(), "IApplication");
  // ApplicationName takes an argument, so it goes through call; a bare get of it is the
  // DISP_E_BADPARAMCOUNT case in FailsAsACOMClientDoes.
  EXPECT_EQ(app.call("ApplicationName", {true}).as_string().find("Simulator") != std::string::npos, true);
  Dispatch docs = documents(app);
  EXPECT_EQ(docs.get("Count").as_int(), 0);
  // No open document is a null value and not an error, so it is tested on the Variant before any
  // as_dispatch.
  EXPECT_TRUE(app.get("ActiveDocument").is_null());
  docs.call("Add", {4, true});
  docs.call("Add", {1});
  EXPECT_EQ(docs.get("Count").as_int(), 2);
  EXPECT_EQ(docs.call("Item", {0}).as_dispatch().get("Name").as_string(), "Part1");
  Dispatch active = app.get("ActiveDocument").as_dispatch();
  EXPECT_EQ(active.get("Name").as_string(), "Drawing1");
  EXPECT_EQ(active.get("DocumentType").as_int(), 1);
  active.call("Close", {0});
  EXPECT_EQ(docs.get("Count").as_int(), 1);
  EXPECT_EQ(app.get("ActiveDocument").as_dispatch().get("Name").as_string(), "Part1");
  EXPECT_EQ(hresult_of([&] { docs.call("Item", {5}); }), DISP_E_BADINDEX);
}

// Both Dispatch objects of an attach are temporaries that end with their statement, so the
// document counted by the second attach can only live in the simulator process.
TEST(ComClient, DocumentsSurviveAcrossAttachesUntilReset) {
  SimulatorApp sim;
  documents(sim.attach()).call("Add", {4, true});
  EXPECT_EQ(documents(sim.attach()).get("Count").as_int(), 1);
  reset_simulator(sim.endpoint());
  EXPECT_EQ(documents(sim.attach()).get("Count").as_int(), 0);
}

TEST(ComClient, DocumentsStayWhenTheAttachingProcessEnds) {
  SimulatorApp sim;
  sim.attach();  // the simulator runs before the fork, so the child starts nothing
  pid_t child = ::fork();
  // The child leaves through _exit on both paths, so neither the destructor of its copy of sim nor
  // the rest of the test program runs in it. An exception there becomes exit status 1, which the
  // parent sees.
  if (child == 0) {
    try {
      documents(sim.attach()).call("Add", {4, true});
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // This compares the raw wait status, so 0 means a normal exit with code 0; a child ended by a
  // signal fails here as well.
  ASSERT_EQ(status, 0);
  EXPECT_EQ(documents(sim.attach()).get("Count").as_int(), 1);
}

TEST(ComClient, PropertiesKeepWhatWasPutAndTitleBlockTexts) {
  SimulatorApp sim;
  Dispatch app = sim.attach();
  EXPECT_FALSE(app.get("Visible").as_bool());
  app.put("Visible", true);
  // Visible is put through one attach and read through another, so the value must be kept by the
  // simulator and not by the client object.
  EXPECT_TRUE(sim.attach().get("Visible").as_bool());
  documents(app).call("Add", {1, true});
  Dispatch doc = app.get("ActiveDocument").as_dispatch();
  Dispatch sheets = doc.get("LayoutSheets").as_dispatch();
  ASSERT_EQ(sheets.get("Count").as_int(), 1);
  Dispatch stamp = sheets.call("Item", {0}).as_dispatch().get("Stamp").as_dispatch();
  stamp.call("Text", {2}).as_dispatch().put("Str", "Корпус");
  stamp.call("Text", {3}).as_dispatch().put("Str", 42);  // coerced to text
  EXPECT_EQ(stamp.call("Text", {2}).as_dispatch().get("Str").as_string(), "Корпус");
  EXPECT_EQ(stamp.call("Text", {3}).as_dispatch().get("Str").as_string(), "42");
  // Text 1 was never put: it reads as an empty string, neither null nor an error.
  EXPECT_EQ(stamp.call("Text", {1}).as_dispatch().get("Str").as_string(), "");
}

TEST(ComClient, PartsAndSketchesOfA3dDocument) {
  SimulatorApp sim;
  Dispatch app = sim.attach();
  documents(app).call("Add", {4, true});
  Dispatch doc = app.get("ActiveDocument").as_dispatch();
  EXPECT_EQ(doc.class_name(), "IZurazaDocument");
  // ActiveDocument comes back as IZurazaDocument, so the document is cast before TopPart is read.
  Dispatch part = doc.cast("IZurazaDocument3D").get("TopPart").as_dispatch();
  part.put("Name", "Bracket");
  Dispatch sketches = part.get("Sketchs").as_dispatch();
  sketches.call("Add");
  sketches.call("Add");
  EXPECT_EQ(sketches.get("Count").as_int(), 2);
  Dispatch sketch = sketches.call("Item", {1}).as_dispatch();
  EXPECT_EQ(sketch.class_name(), "ISketch");
  Dispatch plane = part.call("DefaultObject", {1}).as_dispatch();
  sketch.put("Plane", plane);
  EXPECT_EQ(sketch.get("Plane").as_dispatch(), plane);  // an object put in comes back
  // The part is reached a second time from the document, so the name put through `part` must have
  // been stored with the document's own part.
  EXPECT_EQ(doc.cast("IZurazaDocument3D").get("TopPart").as_dispatch().get("Name").as_string(), "Bracket");
  EXPECT_THROW(part.get("Application"), MemberNotFound);  // IZurazaAPIObject has it
  EXPECT_EQ(part.cast("IZurazaAPIObject").get("Application").as_dispatch().class_name(), "IApplication");
}

TEST(ComClient, FailsAsACOMClientDoes) {
  SimulatorApp sim;
  Dispatch app = sim.attach();
  EXPECT_THROW(app.get("NoSuchMember"), MemberNotFound);
  // The calls are kept as closures and run only in the loop below. They capture app, docs and sim
  // by reference, so these must outlive the table.
  struct Case { const char* what; std::function<void()> call; std::int32_t hresult; };
  Dispatch docs = documents(app);
  std::vector<Case> cases = {
      {"too many arguments", [&] { docs.call("Add", {4, true, 1}); }, DISP_E_BADPARAMCOUNT},
      {"too few arguments", [&] { docs.call("Add", {}); }, DISP_E_BADPARAMCOUNT},
      {"parameterised property read bare", [&] { app.get("ApplicationName"); }, DISP_E_BADPARAMCOUNT},
      {"text for a number", [&] { docs.call("Add", {"four"}); }, DISP_E_TYPEMISMATCH},
      {"number for an object", [&] { app.put("ActiveDocument", 3); }, DISP_E_TYPEMISMATCH},
      {"read-only property put", [&] { docs.put("Count", 3); }, DISP_E_MEMBERNOTFOUND},
      {"cast to an interface not implemented", [&] { app.cast("IZurazaDocument3D"); }, E_NOINTERFACE},
      {"unknown ProgID", [&] { dispatch("ZURAZA.Application.5", sim.endpoint(), sim.limits()); }, CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) EXPECT_EQ(hresult_of(c.call), c.hresult) << c.what;
  documents(app).call("Add", {1});
  // Which interfaces an object has depends on the object: the type 4 document in the test above
  // casts to IZurazaDocument3D, this type 1 document does not.
  EXPECT_EQ(hresult_of([&] { app.get("ActiveDocument").as_dispatch().cast("IZurazaDocument3D"); }), E_NOINTERFACE);
  // The number is the HRESULT read as a signed 32-bit integer: 0x80020005 is 2147614725, and less
  // 4294967296 that gives -2147352571.
  EXPECT_EQ(ComError(DISP_E_TYPEMISMATCH).repr(), "com_error(-2147352571, 'Type mismatch.', None, None)");
}

// Every answer belongs to its own call: a refused put fails at that put and
// the calls after it see the values of their own turn, values larger than a
// socket holds at once included.
TEST(ComClient, CallsInARowGetTheirOwnAnswers) {
  SimulatorApp sim;
  Dispatch app = sim.attach();
  documents(app).call("Add", {4, true});
  Dispatch part = app.get("ActiveDocument").as_dispatch().cast("IZurazaDocument3D").get("TopPart").as_dispatch();
  const std::string large(3 * 1024 * 1024, 'x');
  // A step without an expected text has only its HRESULT checked. Puts have no result, so their
  // closures return an empty Variant.
  struct Step { const char* what; std::function<Variant()> call; std::optional<std::string> expected; std::int32_t hresult; };
  const std::vector<Step> steps = {
      {"put a name", [&] { part.put("Name", "First"); return Variant(); }, std::nullopt, 0},
      {"read it", [&] { return part.get("Name"); }, "First", 0},
      {"refused put", [&] { app.put("ActiveDocument", 3); return Variant(); }, std::nullopt, DISP_E_TYPEMISMATCH},
      {"read after the refusal", [&] { return part.get("Name"); }, "First", 0},
      {"put visible", [&] { app.put("Visible", true); return Variant(); }, std::nullopt, 0},
      {"put a large name", [&] { part.put("Name", large); return Variant(); }, std::nullopt, 0},
      {"read visible", [&] { return app.get("Visible"); }, "True", 0},
      {"read the large name", [&] { return part.get("Name"); }, large, 0},
      {"unknown member", [&] { return app.call("Count"); }, std::nullopt, DISP_E_MEMBERNOTFOUND},
      {"read after the unknown member", [&] { return documents(app).get("Count"); }, "1", 0},
  };
  // The order of the steps is part of the test: "read after the refusal" still expects "First",
  // and "read visible" must not get the answer of the large put just before it.
  for (const Step& step : steps) {
    // Declared outside the closure, so it stays empty when the step throws; the ASSERT_TRUE below
    // then stops the test before the value is used.
    std::optional<Variant> answer;
    const std::int32_t hresult = hresult_of([&] {
      try {
        answer = step.call();
      } catch (const MemberNotFound&) {
        // A missing member has its own exception type. Giving it DISP_E_MEMBERNOTFOUND inside the
        // closure lets hresult_of report it like the other failures in the table.
        throw ComError(DISP_E_MEMBERNOTFOUND);
      }
    });
    EXPECT_EQ(hresult, step.hresult) << step.what;
    if (step.expected) {
      ASSERT_TRUE(answer) << step.what;
      EXPECT_EQ(answer->as_string(), *step.expected) << step.what;
    }
  }
}

TEST(ComClient, FaultSwitches) {
  SimulatorApp sim;
  Dispatch app = sim.attach();
  Dispatch docs = documents(app);
  sim.faults({{"fail_add", true}});
  EXPECT_EQ(hresult_of([&] { docs.call("Add", {4}); }), E_FAIL);
  // The Add that follows works although fail_add was never switched off, so a new set of faults
  // takes the place of the one before. With a lag of 2, two reads of ActiveDocument give null and
  // the third gives the document.
  sim.faults({{"active_lag", 2}});
  docs.call("Add", {4});
  EXPECT_TRUE(app.get("ActiveDocument").is_null());
  EXPECT_TRUE(app.get("ActiveDocument").is_null());
  EXPECT_FALSE(app.get("ActiveDocument").is_null());
  sim.faults({{"refuse_close", true}});
  EXPECT_EQ(hresult_of([&] { docs.call("Item", {0}).as_dispatch().call("Close", {0}); }), E_FAIL);
  // A refused Close must leave the document open, so the count is still 1.
  EXPECT_EQ(docs.get("Count").as_int(), 1);
  sim.faults({{"absent", true}});
  // An absent application fails the attach with the same code as an unknown ProgID.
  EXPECT_EQ(hresult_of([&] { sim.attach(); }), CO_E_CLASSSTRING);
  sim.faults(nlohmann::json::object());
}

TEST(ComClient, HangsAndSlowAttachesRunIntoTheTimeLimit) {
  SimulatorApp sim;
  Dispatch app = sim.attach();
  sim.faults({{"hang_s", 3}});
  // The limit is changed before short_app is attached, so that attach works with 300 ms. The
  // simulator hangs for 3 s, ten times as long, and the call must give up first.
  sim.limits().call = std::chrono::milliseconds(300);
  Dispatch short_app = sim.attach();  // attach itself does not hang
  EXPECT_EQ(hresult_of([&] { short_app.get("Visible"); }), RPC_E_TIMEOUT);
  EXPECT_EQ(hresult_of([&] { short_app.get("Visible"); }), RPC_E_DISCONNECTED);  // broken after a time-out
  // Attaching has a limit and a failure code of its own: a delay of 3 s against 300 ms gives
  // CO_E_SERVER_EXEC_FAILURE, not the RPC_E_TIMEOUT of a call.
  sim.faults({{"attach_delay_s", 3}});
  sim.limits().attach = std::chrono::milliseconds(300);
  EXPECT_EQ(hresult_of([&] { sim.attach(); }), CO_E_SERVER_EXEC_FAILURE);
  sim.faults(nlohmann::json::object());
}

TEST(ComClient, AKilledSimulatorIsRestartedByTheNextAttach) {
  SimulatorApp sim;
  sim.attach();
  auto pid = simulator_pid(sim.endpoint());
  // No process gives an empty pid, so it is asserted before it is dereferenced for the kill.
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  Dispatch app = sim.attach();
  EXPECT_EQ(documents(app).get("Count").as_int(), 0);
  auto restarted = simulator_pid(sim.endpoint());
  ASSERT_TRUE(restarted);
  // A different pid shows that the attach reached a new process and not the killed one.
  EXPECT_NE(*restarted, *pid);
}

TEST(ComClient, TwoApplicationFoldersHaveTwoSimulators) {
  SimulatorApp one, two;
  documents(one.attach()).call("Add", {4});
  EXPECT_EQ(documents(two.attach()).get("Count").as_int(), 0);
  EXPECT_NE(*simulator_pid(one.endpoint()), *simulator_pid(two.endpoint()));
}

// Each thread attaches for itself. If one of them had ended up with a second simulator, its
// document would be missing from the count of 6, which is read only after all threads have joined.
TEST(ComClient, ConcurrentAttachesShareOneSimulator) {
  SimulatorApp sim;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { documents(sim.attach()).call("Add", {4}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(documents(sim.attach()).get("Count").as_int(), 6);
}

TEST(ComClient, SwitchedOffMeansNoClient) {
  SimulatorApp sim;
  // The outer guard names the application folder and leaves the switch unset, which counts as on.
  // The guards in the loop change the switch alone.
  testing_support::EnvGuard app({{"ZURAZA_APP_DIR", sim.path().string()}, {SIMULATOR_SWITCH, std::nullopt}});
  EXPECT_FALSE(com_client_missing());
  // The words count in mixed case and with spaces around them, as "No" and " off " show. The
  // failure text is the one Python gives for a missing win32com module.
  for (const char* off : {"0", "false", "No", " off "}) {
    testing_support::EnvGuard env(Vars{{SIMULATOR_SWITCH, off}});
    EXPECT_EQ(com_client_missing(), "No module named 'win32com'") << off;
    EXPECT_THROW(dispatch("ZURAZA.Application.7"), ClientMissing);
  }
  testing_support::EnvGuard on(Vars{{SIMULATOR_SWITCH, "1"}});
  EXPECT_EQ(dispatch("ZURAZA.Application.7").class_name(), "IApplication");
}

}  // namespace
}  // namespace runner_service::com
