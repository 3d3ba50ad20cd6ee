// The runner's ZURAZA operations against the real simulator: the state
// snapshot, closing, making sure of a document, the setup steps with their
// outcomes, and the COM client check.
#include "runner_service/zuraza/zuraza.h"

#include "runner_service/com/client.h"
#include "runner_service/sim_app.h"
#include "testing/env_guard.h"

#include <gtest/gtest.h>

namespace runner_service::zuraza {
namespace {

using runner_service::testing::SimulatorApp;
using Json = nlohmann::ordered_json;
using Outcome = StepResult::Outcome;
using Vars = std::map<std::string, std::optional<std::string>>;

// Asks the application for its collection on each call, so no test holds on to one across a close.
com::Dispatch documents(const com::Dispatch& app) { return app.get("Documents").as_dispatch(); }

// Drops the detail texts, so a whole run of steps can be compared with a plain list of outcomes.
std::vector<Outcome> outcomes(const std::vector<StepResult>& results) {
  std::vector<Outcome> out;
  for (const StepResult& r : results) out.push_back(r.outcome);
  return out;
}

class Zuraza : public ::testing::Test {
 protected:
  Zuraza() : env_(Vars{{"ZURAZA_APP_DIR", sim_.path().string()}, {"ZURAZA_SIMULATOR", std::nullopt}}) {}
  // Declared before env_ because members are built in declaration order and the initialiser of
  // env_ reads sim_.path(). Swapping the two would read an object that does not exist yet.
  SimulatorApp sim_;
  testing_support::EnvGuard env_;
};

TEST_F(Zuraza, StateKeysInOrderAndValues) {
  com::Dispatch app = connect();
  Json empty = state(app);
  // The comparison is on the dumped text, and ordered_json keeps insertion order, so a change in
  // key order fails here as well as a change in value.
  EXPECT_EQ(empty.dump(), R"({"open_documents":0,"active_document_present":false,"active_document_type":null})");
  documents(app).call("Add", {4, true});
  EXPECT_EQ(state(app).dump(), R"({"open_documents":1,"active_document_present":true,"active_document_type":"Part1"})");
  app.get("ActiveDocument").as_dispatch().call("SaveAs", {""});  // leaves the name empty
  // With no name to take the type from, the snapshot falls back to this fixed interface name
  // instead of an empty string or null.
  EXPECT_EQ(state(app)["active_document_type"], "IZurazaDocument");
}

TEST_F(Zuraza, StateOfAHungApplicationIsAllNull) {
  com::ClientLimits limits;
  // The limit is a tenth of the 2 second hang set below, so each call gives up instead of waiting
  // for the answer. Connecting comes before the fault, so the connection itself succeeds.
  limits.call = std::chrono::milliseconds(200);
  com::Dispatch app = connect(limits);
  sim_.faults({{"hang_s", 2}});
  // All three keys stay and turn null, not 0 or false, which keeps "no answer" apart from "no
  // document open".
  EXPECT_EQ(state(app).dump(), R"({"open_documents":null,"active_document_present":null,"active_document_type":null})");
  EXPECT_EQ(application_name(app), std::nullopt);
  EXPECT_NO_THROW(close_all(app));
  EXPECT_FALSE(ensure_document(app, DOC_TYPE_PART));
  sim_.faults(Json::object());
}

TEST_F(Zuraza, ApplicationNameAndComAvailability) {
  com::Dispatch app = connect();
  EXPECT_EQ(application_name(app), "ZURAZA-3D Simulator (BREVANE test double, not ZURAZA-3D)");
  ComAvailability on = com_available();
  EXPECT_TRUE(on.available);
  EXPECT_EQ(on.message, "pywin32 present");
  // This guard is laid over the one in the fixture and is destroyed first, so the changes are
  // undone in reverse order.
  testing_support::EnvGuard off(Vars{{"ZURAZA_SIMULATOR", "no"}});
  ComAvailability missing = com_available();
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(missing.message, "pywin32 missing: No module named 'win32com'");
  // A missing client has its own exception type, separate from the ComError that an absent
  // application raises in the next test.
  EXPECT_THROW(connect(), com::ClientMissing);
}

TEST_F(Zuraza, ConnectToAnAbsentApplicationFails) {
  sim_.faults({{"absent", true}});
  try {
    connect();
    // Reached only if connect() returns. A try block is used because the test needs the caught
    // error for its exact text.
    FAIL();
  } catch (const com::ComError& e) {
    EXPECT_EQ(e.repr(), "com_error(-2147221005, 'Invalid class string', None, None)");
  }
}

TEST_F(Zuraza, CloseAllClosesEveryDocumentAndSurvivesRefusals) {
  com::Dispatch app = connect();
  for (int type : {4, 1, 5}) documents(app).call("Add", {type});
  close_all(app);
  EXPECT_EQ(state(app)["open_documents"], 0);
  documents(app).call("Add", {4});
  // The value true makes every document refuse to close. Further down a document name in the same
  // fault makes just that one refuse.
  sim_.faults({{"refuse_close", true}});
  EXPECT_NO_THROW(close_all(app));
  EXPECT_EQ(state(app)["open_documents"], 1);
  // The document at index 1 of three refuses; the other two still close.
  sim_.faults(Json::object());
  // Removes the document that the refusal left open, so the next three start from an empty list.
  close_all(app);
  for (int type : {4, 4, 4}) documents(app).call("Add", {type});
  // Numbers run on per type and are not reused after a close. The loop above made Part1, the later
  // Add made Part2, so these three are Part3, Part4 and Part5, and Part4 is the middle one.
  sim_.faults({{"refuse_close", "Part4"}});
  close_all(app);
  EXPECT_EQ(state(app).dump(), R"({"open_documents":1,"active_document_present":true,"active_document_type":"Part4"})");
}

TEST_F(Zuraza, EnsureDocument) {
  com::Dispatch app = connect();
  documents(app).call("Add", {1});
  EXPECT_TRUE(ensure_document(app, DOC_TYPE_PART));  // any active document will do
  EXPECT_EQ(state(app)["open_documents"], 1);
  close_all(app);
  sim_.faults({{"fail_add", true}});
  // With no document open, a refused Add leaves nothing to fall back on, so the answer is false
  // and the count stays 0.
  EXPECT_FALSE(ensure_document(app, DOC_TYPE_PART));
  EXPECT_EQ(state(app)["open_documents"], 0);
  // Each Add works but the active document lags one read behind it: Add(4)
  // follows Add(4, true), each adding a document; Add() is refused (Type is
  // required).
  sim_.faults({{"active_lag", 1}});
  EXPECT_FALSE(ensure_document(app, DOC_TYPE_PART));
  // A false result does not undo the attempts: the two documents that were added stay open.
  EXPECT_EQ(state(app)["open_documents"], 2);
}

TEST_F(Zuraza, SetupStepsReportWhatTheyDid) {
  com::Dispatch app = connect();
  documents(app).call("Add", {1});
  // The order matters. ensure_part_doc accepts any active document, so without close_all first it
  // would keep the document added above and no Part1 would appear.
  auto results = apply_setup(app, {"close_all", "ensure_part_doc"});
  EXPECT_EQ(outcomes(results), (std::vector<Outcome>{Outcome::done, Outcome::done}));
  EXPECT_EQ(state(app)["active_document_type"], "Part1");
  // An unknown step name is marked skipped. It neither stops the later steps nor counts as a
  // failure in setup_succeeded.
  results = apply_setup(app, {"zuraza_running", "no_such_step", "close_all", "ensure_drawing_doc"});
  EXPECT_EQ(outcomes(results), (std::vector<Outcome>{Outcome::done, Outcome::skipped, Outcome::done, Outcome::done}));
  EXPECT_TRUE(setup_succeeded(results));
  EXPECT_EQ(state(app)["active_document_type"], "Drawing2");  // names count on
  for (const char* step : {"ensure_3d_doc", "doc_3d_opened", "ensure_assembly_doc"}) {
    // Starts each step with no document open, so that it has to create one itself and cannot
    // succeed on the one left by the step before.
    close_all(app);
    EXPECT_EQ(outcomes(apply_setup(app, {step})), std::vector<Outcome>{Outcome::done}) << step;
  }
  EXPECT_EQ(state(app)["active_document_type"], "Assembly1");
}

TEST_F(Zuraza, FailedSetupStepsAreReportedAsFailedAndLaterStepsStillRun) {
  com::Dispatch app = connect();
  documents(app).call("Add", {4});
  sim_.faults({{"refuse_close", true}, {"fail_add", true}});
  auto results = apply_setup(app, {"close_all", "ensure_drawing_doc", "close_all"});
  // The drawing step is done although Add would fail: the part that refused to close is still
  // active, and any active document satisfies it.
  EXPECT_EQ(outcomes(results), (std::vector<Outcome>{Outcome::failed, Outcome::done, Outcome::failed}));
  EXPECT_EQ(results[0].detail, "1 document(s) still open");
  EXPECT_FALSE(setup_succeeded(results));
  // The new fault set replaces the old one, so refuse_close is gone and close_all can empty the
  // application. ensure_part_doc then has no open document to accept and fails.
  sim_.faults({{"fail_add", true}});
  close_all(app);
  results = apply_setup(app, {"ensure_part_doc", "zuraza_running"});
  EXPECT_EQ(outcomes(results), (std::vector<Outcome>{Outcome::failed, Outcome::done}));
}

TEST(ZurazaSteps, TheSevenStepNames) {
  // Comparing vectors fixes the order as well as the names, so a new or moved step must be entered
  // here too.
  EXPECT_EQ(SETUP_STEPS(), (std::vector<std::string>{"zuraza_running", "close_all", "ensure_3d_doc", "doc_3d_opened",
                                                     "ensure_part_doc", "ensure_drawing_doc", "ensure_assembly_doc"}));
}

}  // namespace
}  // namespace runner_service::zuraza
