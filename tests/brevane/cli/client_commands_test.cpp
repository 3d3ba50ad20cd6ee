// The service-backed sub-commands through the real `brevane` command, against
// the real context service of an application folder of the test's own:
// what they print, where, and their exit statuses.
#include "brevane/cli/client_commands.h"
#include "brevane/config/config.h"
#include "brevane/client/fake_service.h"
#include "brevane/net/wire/multipart.h"
#include "brevane/orchestration/service_folder.h"
#include "brevane/process/process_manager.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace fs = std::filesystem;
using brevane::process_manager::CompletedProcess;
using testing_support::ServiceFolder;
using testing_support::TempDir;

// The service is started once and shared by the tests of the suite, while GoogleTest builds a new
// fixture object for each test. So scratch_ is fresh every time, but anything a test changed
// inside the service would be seen by the tests after it.
class ClientCommands : public ::testing::Test {
 protected:
  // One context service for the whole suite, in a folder of its own; the
  // commands find it through the folder's discovery file.
  static void SetUpTestSuite() {
    folder_ = new ServiceFolder();
    brevane::orchestration::UpOptions options;
    // Only the context service comes up here. A command that needs a runner has to be given one,
    // which is why the usage tests below pass a runner URL of their own.
    options.start_runner = false;
    options.quiet = true;
    folder_->up(options);
  }
  static void TearDownTestSuite() {
    delete folder_;
    // With the pointer cleared, a later use in the same process hits a null pointer instead of a
    // deleted object; SetUpTestSuite fills it again when the suite is repeated.
    folder_ = nullptr;
  }

  // Runs the built command as a child process and returns its exit status with both output streams
  // kept apart. The argument list is taken by value because the path of the executable is put in
  // front of it. Without an input the child is given an empty text, so verify without a file and
  // without an input would see an empty script.
  static CompletedProcess brevane(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), std::string(BREVANE_TEST_APP_DIR) + "/brevane");
    brevane::process_manager::RunOptions options;
    options.capture_output = true;
    options.timeout = std::chrono::seconds(60);
    options.input = input.value_or("");
    // The environment must be filled in before the next line, which dereferences the optional. The
    // commands then inherit the test's environment with one variable pointing at the suite's
    // folder, and the two URL variables removed so that values set in the developer's shell do not
    // lead them to another service.
    options.env = brevane::process_manager::current_environment();
    (*options.env)["ZURAZA_APP_DIR"] = folder_->path().string();
    options.env->erase("ZURAZA_CONTEXT_URL");
    options.env->erase("ZURAZA_RUNNER_URL");
    return brevane::process_manager::run_hidden(args, options);
  }

  static ServiceFolder* folder_;
  TempDir scratch_;
};

// A static data member needs this definition outside the class; it stays null until SetUpTestSuite
// runs.
ServiceFolder* ClientCommands::folder_ = nullptr;

// The text is valid Python, so what the tests below expect to be refused is the unknown member and
// not the syntax.
const char* FAULTY_SCRIPT = "def run(app):\n    return app.ActiveDocument.NoSuchMember\n";

// Pins the split between streams and statuses: a hit prints to standard output with 0, a miss
// still prints its feedback there but ends with 2.
TEST_F(ClientCommands, LookupsPrintFeedbackOrJsonAndExitByTheirSuccessTest) {
  const auto found = brevane({"symbol", "IApplication.ActiveDocument"});
  EXPECT_EQ(found.returncode, 0) << found.stderr_text;
  EXPECT_NE(found.stdout_text.find("IApplication.ActiveDocument"), std::string::npos);

  const auto missing = brevane({"members", "INoSuchType"});
  EXPECT_EQ(missing.returncode, 2);
  EXPECT_FALSE(missing.stdout_text.empty());
  EXPECT_EQ(missing.stderr_text, "");

  // With --strict a miss ends with the same status 2, but its text moves to standard error and
  // standard output stays empty, so a program reading the pipe gets nothing to mistake for an
  // answer.
  const auto strict = brevane({"symbol", "IApplication.NoSuchThing", "--strict"});
  EXPECT_EQ(strict.returncode, 2);
  EXPECT_EQ(strict.stdout_text, "");
  EXPECT_FALSE(strict.stderr_text.empty());
  EXPECT_EQ(strict.stderr_text.find("brevane"), std::string::npos) << "the error's text alone";

  const auto json = brevane({"gost-search", "изделий", "--json-out"});
  EXPECT_EQ(json.returncode, 0) << json.stderr_text;
  // The opening pins the printed form: the brace stands alone on its line and the first key is
  // indented by two spaces.
  EXPECT_TRUE(json.stdout_text.starts_with("{\n  \"")) << json.stdout_text;
  EXPECT_NE(json.stdout_text.find("изделий"), std::string::npos) << "non-ASCII written as itself";
  EXPECT_EQ(nlohmann::json::parse(json.stdout_text)["query"], "изделий");

  // Only the target type is named, so the command must work without a starting type.
  const auto path = brevane({"path", "--to", "IZurazaDocument"});
  EXPECT_EQ(path.returncode, 0) << path.stdout_text << path.stderr_text;
  const auto state = brevane({"admin", "state"});
  EXPECT_EQ(state.returncode, 0) << state.stderr_text;
}

// The message is compared whole, line end included, so a prefix or a second line added to the
// refusal makes the test fail.
TEST_F(ClientCommands, ServiceRefusalsGoToStandardErrorWithStatusTwo) {
  const auto absent = brevane({"gost", "99.999-1900"});
  EXPECT_EQ(absent.returncode, 2);
  EXPECT_EQ(absent.stdout_text, "");
  EXPECT_EQ(absent.stderr_text, "GOST not found: 99.999-1900\n");
}

// Sends the same script by three routes: standard input, a file for verify, and a file with a task
// for check. Each has to end with 2, the status for a script that was examined and found faulty.
TEST_F(ClientCommands, VerifyAndCheckAFaultyScript) {
  const auto piped = brevane({"verify"}, FAULTY_SCRIPT);
  EXPECT_EQ(piped.returncode, 2) << piped.stdout_text << piped.stderr_text;
  EXPECT_FALSE(piped.stdout_text.empty());
  const auto file = scratch_.write("faulty.py", FAULTY_SCRIPT);
  const auto uploaded = brevane({"verify", "--file", file.string(), "--json-out"});
  EXPECT_EQ(uploaded.returncode, 2);
  EXPECT_EQ(nlohmann::json::parse(uploaded.stdout_text)["passed"], false);

  const auto check = brevane({"check", "--task", "read the active document", "--file", file.string()});
  EXPECT_EQ(check.returncode, 2) << check.stderr_text;
  EXPECT_FALSE(check.stdout_text.empty());

  // A file that cannot be read ends with 1, not 2: the script was never judged, so a caller can
  // tell a bad path from a bad script. The message must name the file.
  const auto missing = brevane({"verify", "--file", (scratch_.path() / "none.py").string()});
  EXPECT_EQ(missing.returncode, 1);
  EXPECT_NE(missing.stderr_text.find("none.py"), std::string::npos) << missing.stderr_text;
}

// Status 1 marks a mistake in the command line itself, in contrast to the 2 used for answers and
// refusals of a service.
TEST_F(ClientCommands, OwnUsageErrorsExitOneBeforeAnyServiceCall) {
  // The message is the complete standard error text, so each entry carries its own line end.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const auto not_json = scratch_.write("result.json", "{not json");
  // The cases with --setup point at port 1 of the local machine, where no service is expected. If
  // a command contacted the runner before looking at the setup value, the connection error would
  // take the place of the expected text. The value " [bad" also starts with a space, which must
  // not stop it from being read as JSON.
  const std::vector<Case> cases = {
      {{"context"}, "--task or --task-file is required\n"},
      {{"check", "--file", "x.py"}, "--task or --task-file is required\n"},
      {{"introspect"}, "introspect requires --interface or --expression\n"},
      {{"run", "--setup", " [bad", "--hosted-url", "http://127.0.0.1:1", "--runner-url", "http://127.0.0.1:1"},
       "--setup JSON value must be valid JSON\n"},
      {{"setup", "--step", "[1", "--runner-url", "http://127.0.0.1:1"}, "--setup JSON value must be valid JSON\n"},
      {{"introspect", "--interface", "IPart7", "--setup", "[\"a\"", "--runner-url", "http://127.0.0.1:1"},
       "--setup JSON value must be valid JSON\n"},
  };
  for (const auto& c : cases) {
    const auto done = brevane(c.args);
    EXPECT_EQ(done.returncode, 1) << c.args[0];
    EXPECT_EQ(done.stderr_text, c.message) << c.args[0];
    EXPECT_EQ(done.stdout_text, "");
  }
  // Only the start of the message is compared, because what follows it depends on the file or the
  // parser. The file does exist; its content, "{not json", is what is refused.
  const auto classify = brevane({"classify", "--file", not_json.string()});
  EXPECT_EQ(classify.returncode, 1);
  EXPECT_TRUE(classify.stderr_text.starts_with("invalid runner result file: ")) << classify.stderr_text;
}

TEST(ParseSetup, ListsAndSingleValues) {
  using brevane::cli::parse_setup;
  using Steps = std::vector<std::string>;
  // No option at all and an empty list give the same result, an empty optional, so callers have
  // one form of "no setup" to handle.
  EXPECT_EQ(parse_setup(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_setup(Steps{}), std::nullopt);
  EXPECT_EQ(parse_setup(Steps{"ensure_3d_doc", "zuraza_running"}), (Steps{"ensure_3d_doc", "zuraza_running"}));
  // A single value whose first character after blanks is a bracket is read as a JSON list. The
  // result equals that of the same two names given as separate values in the case before.
  EXPECT_EQ(parse_setup(Steps{"  [\"ensure_3d_doc\", \"zuraza_running\"]"}), (Steps{"ensure_3d_doc", "zuraza_running"}));
  // Several values, or one with a comma, are step names as given; each must be one.
  const std::pair<Steps, std::string> refused[] = {
      {{"[1"}, "--setup JSON value must be valid JSON"},
      {{"{}"}, "unknown setup step '{}'"},
      {{" [\"close_all\"]", "zuraza_running"}, "unknown setup step ' [\"close_all\"]'"},
      {{"close_all,zuraza_running"}, "unknown setup step 'close_all,zuraza_running'"},
      {{"[\"close_all\", 2]"}, "unknown setup step '2'"},
      {{"Close_All"}, "unknown setup step 'Close_All'"},
  };
  // The pairs show where the two readings part. "[1" starts like a list and must therefore parse.
  // "{}" does not, so it is looked up as a step name. A bracketed text next to a second value is
  // also taken as a name, with its leading space kept. In "[\"close_all\", 2]" the list parses,
  // and the number is then refused under its text form '2'. Names are case-sensitive.
  for (const auto& [values, message] : refused) {
    try {
      parse_setup(values);
      // ADD_FAILURE records the failure without leaving the test, so a value that is wrongly
      // accepted does not keep the later pairs from being tried.
      ADD_FAILURE() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(message)) << e.what();
    }
  }
}

}  // namespace

namespace {

// The command starts in an unrelated temporary folder and without the two variables that could
// name the application folder, so neither the working folder nor the environment can lead it to
// the right place.
TEST(BrevaneCommandAppFolder, TheRuntimeFindsItsApplicationFolderFromAnyWorkingFolder) {
  TempDir elsewhere;
  brevane::process_manager::RunOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(30);
  options.cwd = elsewhere.path();
  options.env = brevane::process_manager::current_environment();
  options.env->erase("ZURAZA_APP_DIR");
  options.env->erase("BREVANE_HOME");
  const auto done = brevane::process_manager::run_hidden(
      {std::string(BREVANE_TEST_APP_DIR) + "/brevane", "logs", "--tail", "1"}, options);
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  // The expected path is resolved with canonical because the command prints the real path; if the
  // build folder were reached through a symbolic link, the unresolved text would not match.
  EXPECT_TRUE(done.stdout_text.starts_with("==> " + fs::canonical(BREVANE_TEST_APP_DIR).string() + "/.tmp/logs/"))
      << done.stdout_text;
}

}  // namespace

namespace {

using brevane::client::testing::FakeService;

// The runner commands against a scripted runner, through the real command.
class RunnerCommands : public ::testing::Test {
 protected:
  // Differs from the helper of ClientCommands in that both service URLs are given as options and
  // the environment is left as RunOptions has it. The URLs go behind the command's own arguments,
  // so a sub-command run through this helper has to accept both options, even if it talks to only
  // one of the services.
  CompletedProcess brevane(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), std::string(BREVANE_TEST_APP_DIR) + "/brevane");
    args.insert(args.end(), {"--hosted-url", hosted_.url(), "--runner-url", runner_.url()});
    brevane::process_manager::RunOptions options;
    options.capture_output = true;
    options.timeout = std::chrono::seconds(60);
    options.input = input;
    return brevane::process_manager::run_hidden(args, options);
  }
  // Gives the JSON body of the latest POST to a path, or JSON null when there was none, so that a
  // missing request shows as a failed comparison. Parsing throws on a form upload; form_field
  // reads those.
  nlohmann::json last_body(const FakeService& service, const std::string& path) const {
    const auto seen = service.seen("POST", path);
    return seen.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(seen.back().body);
  }
  // Reads one field of the latest upload to /v1/run. It may only be called after a run that sent a
  // file: back() needs at least one recorded request, and the request needs a content-type header
  // with the form's boundary. The request is copied out of the returned list, which is gone at the
  // end of the statement.
  std::string form_field(const std::string& name) const {
    const auto seen = runner_.seen("POST", "/v1/run").back();
    return brevane::net::parse_multipart_form(*seen.headers.get("content-type"), seen.body).get(name)->data;
  }

  // Both services belong to the fixture object, so replies set and requests recorded in one test
  // are not seen by the next.
  FakeService hosted_;
  FakeService runner_;
  TempDir scratch_;
};

// Goes through three replies of the runner in turn: a pass, a script that failed, and a refusal.
// The replies are set for the same path, and the test relies on the latest one being served.
TEST_F(RunnerCommands, RunSendsTheScriptAndSetupAndExitsByOk) {
  runner_.on_json("POST", "/v1/run", {{"ok", true}, {"status", "pass"}, {"result_repr", "42"}});
  const auto file = scratch_.write("s.py", "def run(app):\n    return 42\n");
  const auto uploaded = brevane({"run", "--file", file.string(), "--setup", "ensure_3d_doc", "--setup", "zuraza_running",
                                 "--timeout-s", "5"});
  EXPECT_EQ(uploaded.returncode, 0) << uploaded.stderr_text;
  // The field is compared as text, so the list must be written with a space after the comma. Two
  // --setup options become one JSON list.
  EXPECT_EQ(form_field("setup"), R"(["ensure_3d_doc", "zuraza_running"])");
  EXPECT_EQ(form_field("timeout_s"), "5");
  EXPECT_EQ(form_field("file"), "def run(app):\n    return 42\n");

  runner_.on_json("POST", "/v1/run", {{"ok", false}, {"status", "exec_error"}, {"message", "boom"}});
  // A script from standard input travels as the "code" member of a JSON body, not as a form
  // upload, and the bracketed setup value has to arrive as a real list. Although --auto-repair is
  // given, the classify service must not be called.
  const auto piped = brevane({"run", "--auto-repair", "--setup", R"( ["close_all"])"}, "def run(app):\n    raise X\n");
  EXPECT_EQ(piped.returncode, 2);
  EXPECT_EQ(piped.stdout_text, "boom\n");
  const auto body = last_body(runner_, "/v1/run");
  EXPECT_EQ(body["code"], "def run(app):\n    raise X\n");
  EXPECT_EQ(body["setup"], nlohmann::json({"close_all"}));
  EXPECT_TRUE(hosted_.seen("POST", "/v1/runtime/classify").empty()) << "no repair for a script on standard input";

  // Here the runner refuses the job instead of running it. The text is taken from the nested error
  // object and goes to standard error, while the message of a script that ran and failed went to
  // standard output. Both end with status 2.
  runner_.on_json("POST", "/v1/run", {{"ok", false}, {"error", {{"code", "runner_busy"}, {"message", "runner is busy"}}}}, 409);
  const auto busy = brevane({"run"}, "x");
  EXPECT_EQ(busy.returncode, 2);
  EXPECT_EQ(busy.stderr_text, "runner is busy\n");
  EXPECT_EQ(busy.stdout_text, "");
}

// The command and the client's record apply one rule: no "ok", no pass.
TEST_F(RunnerCommands, VerifyWithoutOkHasNotPassed) {
  // The reply has no "ok" member at all, which must not count as success.
  hosted_.on_json("POST", "/v1/verify-code", {{"request_id", "req_1"}, {"feedback", "checked"}});
  const auto done = brevane({"verify", "--json-out"}, "def run(app):\n    return 1\n");
  EXPECT_EQ(done.returncode, 2) << done.stdout_text << done.stderr_text;
  // Indexing a parsed temporary gives null for an absent key too, so this holds whether the
  // command prints "ok" as null or leaves it out.
  EXPECT_TRUE(nlohmann::json::parse(done.stdout_text)["ok"].is_null());
}

// Every line the doctor adds stays inside the feedback bound of 1,200 characters.
TEST_F(RunnerCommands, DoctorFeedbackIsBounded) {
  // At 1,500 characters this message alone is longer than the bound, so the output can only fit if
  // the doctor shortens it.
  const std::string long_text(1500, 'm');
  hosted_.on_json("GET", "/healthz", {{"ok", true}, {"compiler", {{"backend", "stubs"}, {"available", true}}}});
  runner_.on_json("GET", "/healthz", {{"ok", true}, {"auth_required", false}, {"message", long_text}});
  hosted_.on_json("GET", "/v1/search", {{"backend", "hybrid"}, {"hits", nlohmann::json::array()}});
  hosted_.on_json("GET", "/v1/manifest", {{"build", {{"available", false}}}});
  const auto done = brevane({"doctor"});
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  // The limit is 1,200 characters of feedback plus the line end, which makes 1,201. The texts
  // expected here are ASCII, so counting bytes gives the same number.
  EXPECT_LE(done.stdout_text.size(), 1201u) << done.stdout_text;
  EXPECT_TRUE(done.stdout_text.starts_with("hosted ok=True compiler=stubs")) << done.stdout_text;
}

TEST_F(RunnerCommands, MaintenanceAndClassifyBodies) {
  runner_.on_json("POST", "/v1/setup", {{"ok", true}, {"state", {{"open_documents", 1}}}});
  runner_.on_json("POST", "/v1/reset", {{"ok", true}, {"state", nlohmann::json::object()}});
  runner_.on_json("POST", "/v1/introspect", {{"ok", true}, {"members", nlohmann::json::array()}, {"count", 0}});
  hosted_.on_json("POST", "/v1/runtime/classify",
                  {{"ok", true}, {"classification", {{"class", "unknown"}, {"cause", "no match"}}}});
  EXPECT_EQ(brevane({"setup"}).returncode, 0);
  // Without --step the command sends one step of its own choice, zuraza_running, rather than an
  // empty list.
  EXPECT_EQ(last_body(runner_, "/v1/setup")["steps"], nlohmann::json({"zuraza_running"}));
  EXPECT_EQ(brevane({"reset", "--keep-documents"}).returncode, 0);
  // The option is phrased as keeping and the request as closing, so the value has to be turned
  // round.
  EXPECT_EQ(last_body(runner_, "/v1/reset")["close_documents"], false);
  EXPECT_EQ(brevane({"introspect", "--interface", "IPart7", "--expression", "app"}).returncode, 0);
  // When both an interface and an expression are given, the expression must still reach the
  // runner.
  EXPECT_EQ(last_body(runner_, "/v1/introspect")["expression"], "app");

  // The Cyrillic letter has to pass from the file through the command into the request body
  // unchanged.
  const auto result = scratch_.write("run.json", R"({"ok": false, "status": "exec_error", "message": "Ы"})");
  const auto code = scratch_.write("c.py", "  print(1)\n");
  const auto classified = brevane({"classify", "--file", result.string(), "--code-file", code.string(), "--task", "t"});
  EXPECT_EQ(classified.returncode, 0) << classified.stderr_text;
  EXPECT_EQ(classified.stdout_text, "no match\n");
  const auto body = last_body(hosted_, "/v1/runtime/classify");
  EXPECT_EQ(body["runner_result"]["message"], "Ы");
  // The two leading spaces have to survive, since indentation is part of Python code.
  EXPECT_EQ(body["code"], "  print(1)\n");
  // The body is const here, and indexing a const object needs the key to exist. So "context" is
  // expected as an explicit null, not as a member left out.
  EXPECT_TRUE(body["context"].is_null());
}

}  // namespace
