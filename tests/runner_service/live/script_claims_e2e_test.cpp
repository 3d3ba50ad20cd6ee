// What a script that already has all of Python can make the runner believe:
// the real runner starts full_python_worker_child for its runs, and each
// script writes on its own run's result pipe, or kills itself, from inside
// the confined child. Checked from out here through the runner's HTTP
// answers and its admin state: a forged record is an error of the run (or,
// when it is the only well-formed one, the script's own value), never a
// crash and never the application's state; a script that kills itself is a
// crash of its own run, and the runner's canary keeps the crash-loop guard
// closed however often it happens. Both with children forked by the
// prepared worker and started cold.
#include "runner_service/live/full_python_runner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace runner_service::testing {
namespace {

// Helpers every forging script starts with: the result pipe is the one
// write end of a pipe, past the standard streams, that is neither of them.
constexpr const char* FORGING_PRELUDE = R"PY(
import fcntl, json, os, stat

def result_fd():
    streams = {os.fstat(1).st_ino, os.fstat(2).st_ino}
    found = []
    for fd in range(3, 1024):
        try:
            info, flags = os.fstat(fd), fcntl.fcntl(fd, fcntl.F_GETFL)
        except OSError:
            continue
        if stat.S_ISFIFO(info.st_mode) and flags & os.O_ACCMODE == os.O_WRONLY and info.st_ino not in streams:
            found.append(fd)
    if len(found) != 1:
        raise LookupError('result pipes: %r' % found)
    return found[0]

def forge(*records):
    fd = result_fd()
    for record in records:
        os.write(fd, ('__RESULT__' + json.dumps(record) + '\n').encode())

PASS = {'ran': True, 'value_repr': "'forged'", 'value_json': 'forged', 'exception_type': None, 'message': None,
        'hresult': None, 'traceback_tail': None, 'timeout': False, 'setup_error': False,
        'state_after': {'open_documents': 7, 'active_document_present': True, 'active_document_type': 'Part1'}}
CRASHED = {'ran': False, 'worker_crashed': True, 'exception_type': 'runner_service.WorkerDied',
           'message': 'worker died: returncode=-9', 'traceback_tail': None, 'timeout': False}
)PY";

constexpr const char* HONEST_RUN = "def run(app):\n    return app.Documents.Count\n";
const std::vector<std::string> NO_DOCUMENT = {"close_all"};
const std::vector<std::string> ONE_DOCUMENT = {"close_all", "ensure_part_doc"};

class ScriptClaims : public ::testing::TestWithParam<Start> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<LaunchedRunner>(full_python_options(app_, GetParam()));
    url_ = service_->wait_for_url();
    http_ = std::make_unique<RunnerHttp>(*service_, brevane::net::HttpClientOptions{.timeout_s = 90});
  }

  brevane::net::Response run(const std::string& code, const std::vector<std::string>& setup = {}) {
    return http_->post_json(url_ + "/v1/run",
                            {{"code", code}, {"setup", setup}, {"return_mode", "json_safe"}, {"timeout_s", 30}});
  }
  // The application's state as the service itself reads it.
  ordered_json service_state() {
    return http_->post_json(url_ + "/v1/setup", {{"steps", ordered_json::array()}}).json()["state"];
  }
  ordered_json supervisor_state() {
    return http_->get(url_ + "/v1/admin/state", service_->admin_header()).json()["supervisor"];
  }
  void expect_honest_run_passes() {
    const auto answer = run(HONEST_RUN);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json().value("status", ""), "pass") << answer.body;
  }

  FullPythonApp app_{std::nullopt};
  std::unique_ptr<LaunchedRunner> service_;
  std::string url_;
  std::unique_ptr<RunnerHttp> http_;
};

struct Forgery {
  const char* name;
  const char* script;  // after FORGING_PRELUDE
  const std::vector<std::string>& setup;
  int open_documents;          // what the setup leaves
  const char* status;
  const char* exception_type;  // nullptr: none
  const char* fault;           // in the message of an invalid result; nullptr: none
};

const Forgery FORGERIES[] = {
    {"a pass record with an invented state, then a raise",
     "def run(app):\n    forge(PASS)\n    raise RuntimeError('raised after the forgery')\n", ONE_DOCUMENT, 1,
     "exec_error", "runner_service.InvalidWorkerResult", "more than one line"},
    {"a record of the wrong types", "def run(app):\n    forge(dict(PASS, state_after='7 documents', message=7))\n"
     "    os._exit(0)\n", NO_DOCUMENT, 0, "exec_error", "runner_service.InvalidWorkerResult", "has the wrong type"},
    {"a crash of its own", "def run(app):\n    forge(CRASHED)\n    os._exit(0)\n", ONE_DOCUMENT, 1, "exec_error",
     "runner_service.InvalidWorkerResult", "unexpected key 'worker_crashed'"},
    {"two records", "def run(app):\n    forge(PASS, PASS)\n    os._exit(0)\n", NO_DOCUMENT, 0, "exec_error",
     "runner_service.InvalidWorkerResult", "more than one line"},
    // Values the child itself would have cut or dropped.
    {"a repr past the child's bound", "def run(app):\n    forge(dict(PASS, value_repr='x' * 1001))\n    os._exit(0)\n",
     NO_DOCUMENT, 0, "exec_error", "runner_service.InvalidWorkerResult", "key 'value_repr' is longer"},
    {"a value past the child's bound",
     "def run(app):\n    forge(dict(PASS, value_json=['x' * 1000] * 2000))\n    os._exit(0)\n", ONE_DOCUMENT, 1,
     "exec_error", "runner_service.InvalidWorkerResult", "key 'value_json' is longer"},
    {"a traceback past the child's bound",
     "def run(app):\n    forge(dict(PASS, traceback_tail='t' * 2001))\n    os._exit(0)\n", NO_DOCUMENT, 0,
     "exec_error", "runner_service.InvalidWorkerResult", "key 'traceback_tail' is longer"},
    // The only record on the pipe: the script's value is its own, the state is not.
    {"one record, then an exit at once", "def run(app):\n    forge(PASS)\n    os._exit(0)\n", ONE_DOCUMENT, 1, "pass",
     nullptr, nullptr},
};

TEST_P(ScriptClaims, AForgedResultIsNeitherTheStateNorACrash) {
  for (const Forgery& forgery : FORGERIES) {
    SCOPED_TRACE(forgery.name);
    const auto response = run(std::string(FORGING_PRELUDE) + forgery.script, forgery.setup);
    ASSERT_EQ(response.status, 200) << response.body;
    const ordered_json answer = response.json();
    EXPECT_EQ(answer.value("status", ""), forgery.status) << response.body;
    if (forgery.exception_type) {
      EXPECT_EQ(answer["exception_type"], forgery.exception_type) << response.body;
      EXPECT_NE(answer.value("message", "").find(forgery.fault), std::string::npos) << response.body;
    } else {
      EXPECT_EQ(answer["result_json"], "forged") << response.body;
    }
    EXPECT_EQ(answer["state_after"], service_state()) << response.body;
    EXPECT_EQ(answer["state_after"].value("open_documents", -1), forgery.open_documents) << response.body;
    const ordered_json supervisor = supervisor_state();
    EXPECT_EQ(supervisor["crash_count"], 0) << supervisor.dump();
    EXPECT_TRUE(supervisor["last_errors"].empty()) << supervisor.dump();
  }
  expect_honest_run_passes();
  // An honest value just within the child's bound is believed, though its
  // whole numbers past 64 bits come back longer than the child wrote them.
  const ordered_json at_bound = run("def run(app):\n    return [2 ** 64] * 45454\n").json();
  EXPECT_EQ(at_bound.value("status", ""), "pass") << at_bound.dump().substr(0, 2000);
  EXPECT_EQ(at_bound["result_json"].size(), 45454u);
}

struct SelfKill {
  const char* how;
  int returncode;
};

const SelfKill SELF_KILLS[] = {{"os.kill(os.getpid(), signal.SIGKILL)", -9},
                               {"os.kill(os.getpid(), signal.SIGSEGV)", -11},
                               {"os.abort()", -6},
                               {"ctypes.string_at(0)", -11}};

TEST_P(ScriptClaims, ScriptsThatKillThemselvesNeverOpenTheCrashLoopGuard) {
  const auto threshold = supervisor_state()["crash_threshold"].get<std::size_t>();
  // Past the threshold twice: each time the canary passes and the history starts afresh.
  for (std::size_t n = 0; n < 2 * threshold + 2; ++n) {
    const SelfKill& kill = SELF_KILLS[n % std::size(SELF_KILLS)];
    SCOPED_TRACE(std::string(kill.how) + ", run " + std::to_string(n + 1));
    const auto response = run(std::string("import ctypes, os, signal\n\ndef run(app):\n    app.Documents.Count\n    ") +
                              kill.how + "\n");
    ASSERT_EQ(response.status, 200) << response.body;
    const ordered_json answer = response.json();
    EXPECT_EQ(answer["exception_type"], "runner_service.WorkerDied") << response.body;
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer reports a segmentation fault itself and exits with status 1.
    const int returncode = kill.returncode == -11 ? 1 : kill.returncode;
#else
    const int returncode = kill.returncode;
#endif
    EXPECT_EQ(answer.value("message", "").rfind("worker died: returncode=" + std::to_string(returncode) + ";", 0), 0u)
        << response.body;
    const ordered_json supervisor = supervisor_state();
    EXPECT_EQ(supervisor["crash_count"], (n + 1) % threshold) << supervisor.dump();
    EXPECT_TRUE(supervisor["degraded_reason"].is_null()) << supervisor.dump();
    for (const auto& error : supervisor["last_errors"]) {
      EXPECT_EQ(error.get<std::string>().find("canary"), std::string::npos) << supervisor.dump();
    }
  }
  expect_honest_run_passes();
}

INSTANTIATE_TEST_SUITE_P(Starts, ScriptClaims, ::testing::Values(Start::warm, Start::cold),
                         [](const auto& info) { return std::string(start_name(info.param)); });

}  // namespace
}  // namespace runner_service::testing
