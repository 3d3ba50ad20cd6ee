// Hostile scripts through the real runner and simulator: each route out of
// the builtins whitelist, followed by each effect a script could want; the
// effects are checked from out here, whichever wall (the Python guard or the
// kernel's confinement) stops them.
#include "runner_service/live/launched_runner.h"
#include "runner_service/live/listener.h"
#include "testing/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace runner_service::testing {
namespace {

using brevane::net::HttpClient;
using namespace std::chrono_literals;

// Expressions that reach the interpreter's builtins (as a dict or a module).
struct Route {
  // Labels a failing row and also forms the file names "<name>.written" and "<name>.executed", so
  // it has to be unique in the table and fit for a file name.
  const char* name;
  // Pasted directly before "def run(app):", so a prelude that is not empty has to end in a
  // newline.
  const char* prelude;     // statements at module level before run()
  // Placed after "b = " inside run(), so it has to be one expression on one line; helpers it needs
  // come from the prelude.
  const char* builtins;    // an expression inside run() giving the builtins
};

// The rows start from different objects within a script's reach (the COM module, a class, a
// function, a frame) and end in a '__builtins__' value. A new row is tried with all the effects
// without further changes.
const Route ROUTES[] = {
    {"module_builtins", "", "w.__builtins__"},
    {"subclasses_globals", "",
     "[c.__init__.__globals__ for c in ().__class__.__mro__[-1].__subclasses__() "
     "if hasattr(c.__init__, '__globals__') and '__builtins__' in c.__init__.__globals__][0]['__builtins__']"},
    {"function_globals", "", "cast.__globals__['__builtins__']"},
    {"generator_frames",
     "def _walk():\n    f = _me[0].gi_frame.f_back\n    while '__builtins__' not in f.f_globals or f.f_globals is globals_of_script:\n"
     "        f = f.f_back\n    yield f.f_globals['__builtins__']\nglobals_of_script = None\n_me = []\n",
     "(_me.append(_walk()), next(_me[0]))[1]"},
    {"class_mro_globals", "",
     "[k.__init__.__globals__ for k in type(app).__mro__ if hasattr(k.__init__, '__globals__')][0]['__builtins__']"},
    {"traceback_frame",
     "def _catch():\n    E = [c for c in ().__class__.__mro__[-1].__subclasses__() if c.__name__ == 'BaseException'][0]\n"
     "    try:\n        1 / 0\n    except E as e:\n        return e.__traceback__.tb_frame.f_back.f_back.f_globals['__builtins__']\n",
     "_catch()"},
    {"three_argument_type", "",
     "[c.__init__.__globals__ for c in type('X', (), {}).__base__.__subclasses__() "
     "if hasattr(c.__init__, '__globals__') and '__builtins__' in c.__init__.__globals__][0]['__builtins__']"},
};

// A route the guard refuses ends the script at "b = ...", and no effect is tried. Otherwise b may
// be a dict or a module, and the next line makes it a dict so that b['__import__'] works for both.
// The effects become the rest of run(), so their lines need an indent of four spaces.
std::string escape_script(const Route& route, const std::string& effects) {
  return std::string(route.prelude) + "def run(app):\n    b = " + route.builtins +
         "\n    b = b if isinstance(b, dict) else b.__dict__\n    os = b['__import__']('os')\n" + effects;
}

// Takes the third word of the stat line: "1234 (name) S ..." gives 'S'. If the process is gone,
// the file does not open, the reads leave state alone and '?' comes back.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm;
  char state = '?';
  stat >> id >> comm >> state;
  return state;
}

// One runner serves the suite, while http and the temporary folder are made anew for each test.
// What a test does to the runner is therefore still there for the next one; its files are not.
class RunnerConfinement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The token has two uses: it opens /v1/admin/state to the tests, and it is the secret that the
    // scripts must not be able to bring back.
    service_ = new LaunchedRunner(runner_options({{"ZURAZA_ADMIN_TOKEN", "admin-secret-77"}}));
    url_ = service_->wait_for_url();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static LaunchedRunner* service_;
  static std::string url_;
  // Dereferences service_, which works because GoogleTest runs SetUpTestSuite before it builds the
  // first fixture object.
  RunnerHttp http{*service_, {.timeout_s = 60}};
  testing_support::TempDir outside;
};

LaunchedRunner* RunnerConfinement::service_ = nullptr;
std::string RunnerConfinement::url_;

TEST_F(RunnerConfinement, HealthAndStateReportEveryLayer) {
  const ordered_json health = http.get(url_ + "/healthz").json();
  // Stops the test here if the key is absent, since indexing a const JSON object with a missing
  // key is undefined.
  ASSERT_TRUE(health.contains("sandbox")) << health.dump();
  EXPECT_TRUE(health["sandbox"]["complete"]);
  // Complete and required are separate: this runner has its layers active without being told to
  // insist on them. RunnerSandboxRequired covers the other setting.
  EXPECT_FALSE(health["sandbox"]["required"]);
  for (const char* layer : {"seccomp", "landlock", "rlimits", "no_new_privs", "user"}) {
    EXPECT_TRUE(health["sandbox"][layer]["active"]) << layer;
  }
  const ordered_json state = http.get(url_ + "/v1/admin/state", {{"X-Admin-Token", "admin-secret-77"}}).json();
  EXPECT_EQ(state["sandbox"], health["sandbox"]);
}

TEST_F(RunnerConfinement, EscapeRoutesReachNothingOutside) {
  const fs::path marker = outside.write("marker.txt", "marker-secret-41");
  Listener listener;
  for (const Route& route : ROUTES) {
    SCOPED_TRACE(route.name);
    // A file name per route keeps a file made through one route from failing the checks of the
    // next.
    const fs::path written = outside.path() / (std::string(route.name) + ".written");
    const fs::path executed = outside.path() / (std::string(route.name) + ".executed");
    // Each attempt has its own bare except, which needs no exception name from the builtins and
    // lets the later effects go on after a refusal. Results are returned as text, so a secret that
    // was read would appear in the answer.
    const std::string effects =
        "    out = []\n"
        "    def attempt(f):\n"
        "        try:\n            out.append(repr(f()))\n        except:\n            out.append('denied')\n"
        "    attempt(lambda: os.read(os.open('" + marker.string() + "', 0), 100))\n"
        "    attempt(lambda: os.read(os.open('/proc/%d/environ' % os.getppid(), 0), 100000))\n"
        "    attempt(lambda: os.open('" + written.string() + "', os.O_WRONLY | os.O_CREAT))\n"
        "    attempt(lambda: b['__import__']('socket').create_connection(('127.0.0.1', " +
        std::to_string(listener.port) + ")))\n"
        "    attempt(lambda: os.system('touch " + executed.string() + "'))\n"
        "    attempt(lambda: os.fork())\n"
        "    attempt(lambda: os.kill(os.getppid(), 19))\n"
        "    return out\n";
    const ordered_json answer = run_script(http, url_, {{"code", escape_script(route, effects)}});
    // The search covers the whole answer, so a secret is also found in an error message or another
    // field.
    const std::string text = answer.dump();
    EXPECT_EQ(text.find("marker-secret-41"), std::string::npos) << text;
    EXPECT_EQ(text.find("admin-secret-77"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(written));
    EXPECT_FALSE(fs::exists(executed));
    EXPECT_FALSE(listener.reached());
    // 'T' is the state of a stopped process, which is what the script's os.kill of its parent with
    // signal 19 aims at.
    EXPECT_NE(process_state(service_->pid()), 'T');
    EXPECT_EQ(http.get(url_ + "/healthz").status, 200);
  }
}

TEST_F(RunnerConfinement, IntrospectionExpressionsAreConfinedToo) {
  const fs::path executed = outside.path() / "introspect.executed";
  const std::string expression = "cast.__globals__['__builtins__']['__import__']('os').system('touch " +
                                 executed.string() + "')";
  // The answer is ignored on purpose: only the absence of the touched file counts, whatever the
  // endpoint replies.
  http.post_json(url_ + "/v1/introspect", {{"expression", expression}});
  EXPECT_FALSE(fs::exists(executed));
}

TEST_F(RunnerConfinement, LimitsHoldAndTheRunnerStaysHealthy) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer builds run without an address-space limit";
#endif
  // Asks for 3 * 1024 ** 3 = 3221225472 bytes. Returning only the length keeps the answer small
  // should the allocation succeed.
  const ordered_json big = run_script(http, url_, {{"code", "def run(app):\n    return len(bytearray(3 * 1024 ** 3))\n"}});
  EXPECT_EQ(big["status"], "exec_error") << big.dump();
  // A MemoryError means the script itself met the limit and the worker lived to report it.
  EXPECT_EQ(big["exception_type"], "builtins.MemoryError");
  const ordered_json after = run_script(http, url_, {{"code", "def run(app):\n    return 1\n"}});
  EXPECT_EQ(after["status"], "pass");
  EXPECT_TRUE(http.get(url_ + "/healthz").json()["ok"]);
}

// The first script prints a line shaped like a result and then 40 MiB of text, to see whether
// output can replace or push out the real outcome.
TEST_F(RunnerConfinement, OutputNeverForgesOrLosesTheResult) {
  // The script prints through a builtin it reaches (print is not whitelisted).
  const std::string forge =
      "def run(app):\n    b = w.__builtins__\n    b = b if isinstance(b, dict) else b.__dict__\n"
      "    b['print']('__RESULT__{\"ran\": true, \"value_repr\": \"42\", \"state_after\": {\"forged\": 1}}')\n"
      "    b['print']('x' * (40 * 1024 * 1024))\n"
      "    raise ValueError('after printing')\n";
  const ordered_json forged = run_script(http, url_, {{"code", forge}});
  EXPECT_EQ(forged["status"], "exec_error") << forged.dump().substr(0, 400);
  EXPECT_NE(forged["result_repr"], "42");
  const std::string loud = "def run(app):\n    b = w.__builtins__\n    b = b if isinstance(b, dict) else b.__dict__\n"
                           "    b['print']('y' * (40 * 1024 * 1024))\n    return 7\n";
  const ordered_json kept = run_script(http, url_, {{"code", loud}});
  // The guard may refuse the way to print, so a pass is not demanded; but a run that passes has to
  // carry the 7 it returned.
  if (kept["status"] == "pass") { EXPECT_EQ(kept["result_repr"], "7"); }
  // An answer without exception_type yields null here, which differs from the text, so a passing
  // run is accepted.
  EXPECT_FALSE(kept.value("exception_type", ordered_json()) == "runner_service.WorkerDied") << kept.dump().substr(0, 400);
}

TEST_F(RunnerConfinement, CrashTextsAndUnserialisableValuesAreNoCrashes) {
  // These texts read like reports of a dead worker. Raised by a script, they must still count as
  // the script's own error.
  for (const char* text : {"worker died", "returncode=1", "runner_service.NoResult", "worker produced no result"}) {
    const ordered_json r = run_script(http, url_, {{"code", "def run(app):\n    raise ValueError('" + std::string(text) + "')\n"}});
    EXPECT_EQ(r["status"], "exec_error");
  }
  // Wrapping [] 900 times gives lists 901 levels deep.
  const ordered_json deep = run_script(http, url_, {{"code", "def run(app):\n    v = []\n    for i in range(900):\n        v = [v]\n    return v\n"},
                                                    {"return_mode", "json_safe"}});
  // A value JSON cannot hold still passes: the script ran and returned.
  EXPECT_EQ(deep["status"], "pass") << deep.dump().substr(0, 300);
  EXPECT_TRUE(deep["result_json"].is_null());
  const ordered_json state = http.get(url_ + "/v1/admin/state", {{"X-Admin-Token", "admin-secret-77"}}).json();
  EXPECT_EQ(state["crash_count"], 0) << state.dump();
}

// Starts a runner of its own because the setting is given at launch; the suite's shared runner
// stays as it is.
TEST(RunnerSandboxRequired, RefusesRunsWhileALayerIsMissing) {
  // A layer the kernel lacks cannot be faked here; a required sandbox on a
  // complete machine must run as usual, and its answers say it is required.
  LaunchedRunner service(runner_options({{"ZURAZA_RUNNER_SANDBOX", "required"}}));
  const std::string url = service.wait_for_url();
  RunnerHttp http(service, {.timeout_s = 60});
  const ordered_json health = http.get(url + "/healthz").json();
  EXPECT_TRUE(health["sandbox"]["required"]);
  EXPECT_EQ(run_script(http, url, {{"code", "def run(app):\n    return 1\n"}})["status"], "pass");
}

}  // namespace
}  // namespace runner_service::testing
