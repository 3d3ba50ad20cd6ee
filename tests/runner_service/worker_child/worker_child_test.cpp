// The worker child as the job worker starts it: the real runtime executable
// with `runner_service.worker_child --job-file`, against the simulator of a
// temporary application folder.
#include "runner_service/worker/job_worker.h"

#include "brevane/process/process_manager.h"
#include "runner_service/com/client.h"
#include "runner_service/zuraza/zuraza.h"
#include "testing/app_folder.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

namespace runner_service::worker_child {
namespace {

using nlohmann::ordered_json;
using worker::JobWorker;
using worker::WorkerLaunch;
namespace fs = std::filesystem;

// All tests share one application folder, and with it the simulator at that folder's endpoint.
// Each run starts its own worker child through a new JobWorker, so script definitions do not carry
// over, while the state of the application may.
class WorkerChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new testing_support::TempDir();
    testing_support::link_real_runtime(app_->path());
  }
  static void TearDownTestSuite() {
    // The simulator goes first: its endpoint is worked out from app_->path(), so the folder object
    // must still exist.
    stop_simulator();
    delete app_;
  }
  static void stop_simulator();

  static WorkerLaunch launch() {
    // The child gets a copy of this process's environment with only ZURAZA_APP_DIR replaced, which
    // points it at the temporary folder.
    auto env = brevane::process_manager::current_environment();
    env["ZURAZA_APP_DIR"] = app_->path().string();
    WorkerLaunch launch{{BREVANE_RUNTIME_EXE, "runner_service.worker_child"}, app_->path(), env};
    // The service's own reading, as the live runner takes it.
    launch.read_state = [] {
      // The lambda captures nothing and looks up the static app_ when called, so it may run only
      // between the set-up and tear-down of the suite.
      return zuraza::state(com::dispatch(zuraza::PROG_ID, com::endpoint_for(app_->path()), com::ClientLimits{}));
    };
    return launch;
  }
  ordered_json run(const std::string& code, ordered_json setup = ordered_json::array()) {
    return JobWorker(launch()).run_job_file({{"code", code}, {"setup", setup}}, 30, "30");
  }
  // The content reaches the child as written, without the job object that run builds, so a test
  // can pass an array or text that is not JSON.
  ordered_json run_file(const std::string& content) {
    const fs::path file = app_->write("job.json", content);
    return worker::outcome_of(JobWorker(launch()).run_child(file, app_->path(), std::chrono::seconds(30)), "30");
  }

  static testing_support::TempDir* app_;
};

testing_support::TempDir* WorkerChild::app_ = nullptr;

void WorkerChild::stop_simulator() {
  // An exception that escaped from here would keep TearDownTestSuite from deleting the folder.
  try {
    com::stop_simulator(com::endpoint_for(app_->path()));
  } catch (const std::exception&) {
    // Nothing runs there any more.
  }
}

TEST_F(WorkerChild, ReturnedValues) {
  // Each case holds the script, the expected repr and the expected JSON. A tuple keeps its repr
  // but has no JSON value, while the integer key 1 of a dict becomes the string "1".
  const std::tuple<const char*, const char*, ordered_json> cases[] = {
      {"def run(app):\n    pass\n", "None", nullptr},
      {"def run(app):\n    return (1, 2)\n", "(1, 2)", nullptr},
      {"def run(app):\n    return [1, 2]\n", "[1, 2]", {1, 2}},
      {"def run(app):\n    return {1: 'a'}\n", "{1: 'a'}", {{"1", "a"}}},
      {"def run(app):\n    return [app]\n", nullptr, nullptr},
      {"def run(app):\n    return float('nan')\n", "nan", nullptr},
  };
  for (const auto& [code, repr, json] : cases) {
    ordered_json r = run(code);
    EXPECT_TRUE(r["ran"]) << code << r.dump();
    // A null repr marks a case whose text is not compared.
    if (repr) { EXPECT_EQ(r["value_repr"], repr) << code; }
    EXPECT_EQ(r["value_json"], json) << code;
    EXPECT_FALSE(r["setup_error"]);
  }
  // The repr is 5002 characters long with its quotes and is cut to 1000.
  EXPECT_EQ(run("def run(app):\n    return 'x' * 5000\n")["value_repr"].get<std::string>().size(), 1000u);
}

TEST_F(WorkerChild, ErrorsAndTheirHresults) {
  // The argument of the KeyError is the integer 7, which becomes the hresult 0x7. The string key
  // 'k' below gives none.
  ordered_json key7 = run("def run(app):\n    return {}[7]\n");
  EXPECT_EQ(key7["exception_type"], "builtins.KeyError");
  EXPECT_EQ(key7["hresult"], "0x7");
  EXPECT_FALSE(key7["ran"]);
  EXPECT_FALSE(key7["state_after"].is_null());
  EXPECT_TRUE(run("def run(app):\n    return {}['k']\n")["hresult"].is_null());
  // A class statement needs __build_class__ from the builtins; where that is missing, Python
  // raises NameError, here before run is even defined.
  ordered_json klass = run("class A:\n    pass\ndef run(app):\n    return 1\n");
  EXPECT_EQ(klass["exception_type"], "builtins.NameError");
  // Only the failure of the import is required here, not a particular exception type.
  ordered_json imported = run("import os\n");
  EXPECT_FALSE(imported["exception_type"].is_null());
  ordered_json syntax = run("def run(app)\n");
  EXPECT_EQ(syntax["exception_type"], "builtins.SyntaxError");
  // A long line of the script shows in the traceback no longer than any traceback line.
  ordered_json long_line = run("def run(app):\n    return 1\nx = [" + std::string(20000, '1') + " +\n");
  EXPECT_EQ(long_line["exception_type"], "builtins.SyntaxError");
  const std::string tail = long_line["traceback_tail"].get<std::string>();
  EXPECT_LT(tail.size(), 1000u) << tail.size();
  // Shortening must not cost the closing line that names the error.
  EXPECT_NE(tail.find("SyntaxError"), std::string::npos);
  // The six entries of a traceback: the worker's call of run and five of the script's own frames.
  const std::string deep = run("def e():\n    return 1 / 0\ndef d():\n    return e()\ndef c():\n    return d()\n"
                               "def b():\n    return c()\ndef a():\n    return b()\ndef run(app):\n    return a()\n")
                               ["traceback_tail"];
  std::size_t script_frames = 0;
  for (auto at = deep.find("File \"<string>\""); at != std::string::npos; at = deep.find("File \"<string>\"", at + 1)) {
    ++script_frames;
  }
  // The calls run, a, b, c, d and e make six script frames, seven entries with the worker's own. A
  // limit of six that keeps the outermost drops e and leaves five.
  EXPECT_EQ(script_frames, 5u) << deep;
  ordered_json mismatch = run("def run(app):\n    return app.Documents.Item('x', 'y', 'z')\n");
  EXPECT_EQ(mismatch["exception_type"], "pywintypes.com_error");
  // A prefix test: the last hexadecimal digit is left open, so any code from 0x80020000 to
  // 0x8002000F passes.
  EXPECT_EQ(mismatch["hresult"].get<std::string>().rfind("0x8002000", 0), 0u);
}

TEST_F(WorkerChild, JobFileRules) {
  // An array is valid JSON but holds no code, so the job fails like a script without run, and the
  // application state is still read.
  ordered_json array = run_file("[1, 2]");
  EXPECT_EQ(array["message"], "agent code did not define run(app)");
  EXPECT_FALSE(array["state_after"].is_null());
  ordered_json invalid = run_file("{not json");
  // Only the fixed start is compared, as the parser's own text follows it.
  EXPECT_EQ(invalid["message"].get<std::string>().rfind("invalid worker job file: ", 0), 0u);
  EXPECT_EQ(invalid["exception_type"], "json.decoder.JSONDecodeError");
  EXPECT_EQ(invalid.size(), 5u + 3u);  // the short record and the three worker keys
  // The path goes straight to run_child, so it is the child that finds the file missing and
  // reports it in a normal record.
  ordered_json missing = worker::outcome_of(JobWorker(launch()).run_child(app_->path() / "nope.json", app_->path(), std::chrono::seconds(30)), "30");
  EXPECT_EQ(missing["exception_type"], "builtins.FileNotFoundError");
}

TEST_F(WorkerChild, ValuesJsonCannotHoldStillPass) {
  // Python writes a container met again inside itself as dots: v alone is [[...]], so the list
  // holding v and inf prints as [[[...]], inf]. The repr of the 900 nested lists is not compared.
  const std::pair<const char*, const char*> cases[] = {
      {"def run(app):\n    v = []\n    for i in range(900):\n        v = [v]\n    return v\n", nullptr},
      {"def run(app):\n    d = {}\n    d['a'] = d\n    return d\n", "{'a': {...}}"},
      {"def run(app):\n    v = []\n    v.append(v)\n    return [v, float('inf')]\n", "[[[...]], inf]"},
  };
  for (const auto& [code, repr] : cases) {
    const ordered_json r = run(code);
    EXPECT_TRUE(r["ran"]) << code << r.dump().substr(0, 300);
    // A value that JSON cannot hold is no error of the script: value_json is simply null.
    EXPECT_TRUE(r["exception_type"].is_null()) << code << r.dump().substr(0, 300);
    EXPECT_TRUE(r["value_json"].is_null()) << code;
    if (repr) {
      EXPECT_EQ(r["value_repr"], repr) << code;
    }
  }
  // An int past the interpreter's digit limit has a repr that raises.
  const ordered_json raising = run("def run(app):\n    return 10 ** 5000\n");
  // 10 ** 5000 has 5001 digits, more than the 4300 CPython converts by default. run had already
  // returned, so ran stays true although the record carries an exception.
  EXPECT_TRUE(raising["ran"]) << raising.dump();
  EXPECT_EQ(raising["exception_type"], "builtins.RuntimeError");
}

TEST_F(WorkerChild, UsageErrorWritesNoResultLine) {
  brevane::process_manager::RunOptions options;
  options.capture_output = true;
  // Without --job-file the child exits with 2 and explains itself on stderr. Stdout must stay free
  // of the marker, so that nothing there can be taken for a result.
  auto done = brevane::process_manager::run_hidden({BREVANE_RUNTIME_EXE, "runner_service.worker_child"}, options);
  EXPECT_EQ(done.returncode, 2);
  EXPECT_EQ(done.stdout_text.find("__RESULT__"), std::string::npos);
  EXPECT_NE(done.stderr_text.find("--job-file"), std::string::npos);
}

}  // namespace
}  // namespace runner_service::worker_child
