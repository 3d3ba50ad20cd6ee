// How the local services come up, go down and report trouble, through the
// real `brevane` command line in fresh application folders: whatever runs
// first, every later command works; a service that cannot start says why at
// once; `down` and SIGTERM leave nothing running; steady use of one half
// keeps the combined service up; a degraded runner shows in the status.
#include "brevane/client/client.h"
#include "brevane/net/client/http_client.h"
#include "brevane/process/liveness.h"
#include "brevane/process/process_manager.h"
#include "brevane/text/file_write.h"
#include "testing/child_environment.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Attaches (so the folder's simulator runs), then keeps its worker busy.
const char* const BUSY_SCRIPT =
    "def run(app):\n    app.Documents.Count\n    n = 0\n    while n < 10**10:\n        n += 1\n";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Gives an empty text when the file cannot be opened. The callers build on that: a missing
// discovery file means no services, and a process that ended in the meantime has no command line
// to match.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How the application folder gets its knowledge base.
enum class Kb { linked, copied, none };

// An application folder running this build's runtime, with a configuration
// folder of its own and the folder named by ZURAZA_APP_DIR; `down` when it ends.
class Folder {
 public:
  // Builds the folder from links instead of an installation: the runtime is the one from this
  // build. Nothing is started here; services come up with the first command that needs them. The
  // extra variables are kept and applied to each command run through this object.
  explicit Folder(Kb kb = Kb::linked, std::map<std::string, std::string> extra_env = {}) : env_(std::move(extra_env)) {
    fs::create_directories(app());
    fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), app() / "brevane-runtime");
    const fs::path data = fs::path(BREVANE_SOURCE_DIR) / "data";
    // A linked knowledge base is the source tree's own data, so a test that changes files under
    // data has to ask for the copy; writing through the link would alter the sources.
    if (kb == Kb::linked) fs::create_directory_symlink(data, app() / "data");
    if (kb == Kb::copied) fs::copy(data, app() / "data", fs::copy_options::recursive);
  }
  // Runs while the temporary folder still exists, because members are destroyed after this body.
  // It also runs when an ASSERT ends the test early, so services started by a failed test are
  // asked to stop as well.
  ~Folder() { run({"down", "--app-dir", app().string()}); }
  fs::path app() const { return tmp_.path() / "app"; }
  fs::path write(const std::string& name, const std::string& text) const { return tmp_.write(name, text); }

  // Runs the command line tool with the folder's environment. Variables in env are for this one
  // call and win over those given to the constructor.
  pm::CompletedProcess run(std::vector<std::string> args, std::chrono::seconds timeout = 60s,
                           const std::map<std::string, std::string>& env = {}) const {
    args.insert(args.begin(), std::string(BREVANE_TEST_APP_DIR) + "/brevane");
    return run_command(args, "", timeout, env);
  }
  // Starts the MCP server as one process, hands it the whole input at once and returns when it has
  // ended. The runtime is called directly, not through the command line tool, and gets a longer
  // limit because a call may have to start services first.
  pm::CompletedProcess mcp(const std::string& input) const {
    return run_command({BREVANE_RUNTIME_EXE, "brevane.mcp_server"}, input, 120s);
  }
  // Reads the discovery file afresh on each call, so the result is a snapshot. A missing or empty
  // file gives an empty object; text that is not JSON throws.
  nlohmann::json services() const {
    const std::string text = read_file(app() / ".tmp" / "run" / "services.json");
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }
  // An entry that is not there gives an empty URL, so callers have to make sure the service is up
  // before they use it.
  std::string url(const std::string& entry) const {
    return services().value(entry, nlohmann::json::object()).value("url", "");
  }
  // The runner's token, as the runner published it.
  brevane::net::Headers runner_token() const {
    return {{"X-Runner-Token", services().value("runner", nlohmann::json::object()).value("token", "")}};
  }
  // The conversion throws when the pid file is missing, so this is only for services known to have
  // started.
  pid_t service_pid(const std::string& name) const {
    return static_cast<pid_t>(std::stol(read_file(app() / ".tmp" / "run" / (name + ".pid"))));
  }
  // What every command of the folder runs with: an isolated environment, the
  // folder's own configuration folder, ZURAZA_APP_DIR naming the folder.
  pm::Environment environment() const {
    // The layers are applied in order and the later one wins: the isolated environment, the
    // folder's two variables, then the variables of the constructor. run_command adds those of a
    // single call last.
    auto env = testing_support::isolated_environment(pm::current_environment());
    env["XDG_CONFIG_HOME"] = config_home().string();
    env["ZURAZA_APP_DIR"] = app().string();
    for (const auto& [name, value] : env_) env[name] = value;
    return env;
  }
  fs::path config_home() const { return tmp_.path() / "config"; }
  // Processes other than this test whose command line names the folder.
  std::vector<pid_t> processes_of_folder() const {
    // Scans /proc for numeric names and looks for the application path in each command line. The
    // match is on text, so a command still running with --app-dir for this folder is found too,
    // not only its services. A process that ends during the scan reads as an empty command line
    // and is passed over.
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!pm::process_alive(static_cast<pid_t>(std::stol(name)))) continue;
      if (read_file(entry.path() / "cmdline").find(app().string()) != std::string::npos) found.push_back(std::stol(name));
    }
    return found;
  }

 private:
  pm::CompletedProcess run_command(const std::vector<std::string>& cmd, const std::string& input,
                                   std::chrono::seconds timeout,
                                   const std::map<std::string, std::string>& env = {}) const {
    pm::RunOptions options;
    options.capture_output = true;
    options.input = input;
    options.timeout = timeout;
    // The working folder is the parent of the application folder, so the commands have to find the
    // application through ZURAZA_APP_DIR or --app-dir and not through where they run.
    options.cwd = tmp_.path();
    options.env = environment();
    for (const auto& [name, value] : env) (*options.env)[name] = value;
    return pm::run_hidden(cmd, options);
  }

  TempDir tmp_;
  std::map<std::string, std::string> env_;
};

// Polls every 100 ms until the condition holds or the limit is over. The limit bounds the waiting
// only; a condition that itself takes long can exceed it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last check after the deadline makes sure that the condition is tried at least once, and
  // that a change during the last pause still counts.
  return condition();
}

// --- Start-up in either order ------------------------------------------------

TEST(ServiceLifecycle, ContextFirstThenARunThenContextAgain) {
  Folder folder;
  const auto script = folder.write("t.py", "def run(app):\n    return app.Documents.Count\n");
  // The folder is new, so this lookup has to start the service itself before it can answer.
  const auto symbol = folder.run({"symbol", "IApplication.ActiveDocument"});
  ASSERT_EQ(symbol.returncode, 0) << symbol.stdout_text << symbol.stderr_text;
  const auto started = Clock::now();
  const auto run = folder.run({"run", "--file", script.string(), "--setup", "ensure_part_doc"});
  EXPECT_EQ(run.returncode, 0) << run.stdout_text << run.stderr_text;
  // The result alone is not enough: a command that reaches its answer only after waiting out some
  // long timeout would fail here.
  EXPECT_LT(seconds_since(started), 20.0);
  const auto again = folder.run({"symbol", "IApplication.ActiveDocument"});
  EXPECT_EQ(again.returncode, 0) << again.stderr_text;
  auto entries = folder.services();
  // Whatever the first command started, both halves have to be listed once a run has been made.
  EXPECT_TRUE(entries.contains("context") && entries.contains("runner")) << entries.dump();
}

// The same with the order turned round. The run bears the cost of starting, and the lookup after
// it has to be answered within 10 seconds.
TEST(ServiceLifecycle, RunFirstThenContext) {
  Folder folder;
  const auto script = folder.write("t.py", "def run(app):\n    return app.Documents.Count\n");
  const auto run = folder.run({"run", "--file", script.string(), "--setup", "ensure_part_doc"});
  ASSERT_EQ(run.returncode, 0) << run.stdout_text << run.stderr_text;
  const auto started = Clock::now();
  const auto symbol = folder.run({"symbol", "IApplication.ActiveDocument"});
  EXPECT_EQ(symbol.returncode, 0) << symbol.stderr_text;
  EXPECT_LT(seconds_since(started), 10.0);
}

TEST(ServiceLifecycle, ARunnerStartsBesideAContextServiceRunningAlone) {
  Folder folder;
  const auto up = folder.run({"up", "--app-dir", folder.app().string(), "--no-runner", "--quiet"});
  ASSERT_EQ(up.returncode, 0) << up.stdout_text << up.stderr_text;
  // Remembered before the run so that the later comparison can show that the context service was
  // neither replaced nor restarted.
  const auto context_pid = folder.services().value("context", nlohmann::json::object()).value("pid", 0);
  const auto script = folder.write("t.py", "def run(app):\n    return 7\n");
  const auto run = folder.run({"run", "--file", script.string()});
  EXPECT_EQ(run.returncode, 0) << run.stdout_text << run.stderr_text;
  // Not const on purpose of the checks below: on a mutable object a missing key reads as null and
  // fails the comparison, while on a const one the access would be undefined.
  auto entries = folder.services();
  EXPECT_EQ(entries["context"]["pid"], context_pid) << "the live context entry stays";
  EXPECT_EQ(entries["runner"]["mode"], "split") << entries.dump();
  EXPECT_EQ(folder.run({"symbol", "IApplication.ActiveDocument"}).returncode, 0);
}

// One MCP server process: its first tool call decides what starts.
nlohmann::json call(int id, const std::string& tool, const nlohmann::json& arguments) {
  // A JSON-RPC 2.0 request, the form in which MCP tools are called.
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
}

// Sends the calls as one JSON text per line and parses every output line as a reply. The tool's
// own answer is a JSON text inside the reply's first content item, which is why it is parsed a
// second time. Callers index the result by the order of their calls.
std::vector<nlohmann::json> mcp_tool_bodies(const Folder& folder, const std::vector<nlohmann::json>& calls) {
  std::string input;
  for (const auto& message : calls) input += message.dump() + "\n";
  const auto done = folder.mcp(input);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a list.
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  std::vector<nlohmann::json> bodies;
  std::istringstream lines(done.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    const auto reply = nlohmann::json::parse(line);
    bodies.push_back(nlohmann::json::parse(reply["result"]["content"][0]["text"].get<std::string>()));
  }
  return bodies;
}

TEST(ServiceLifecycle, McpToolsWorkWhicheverServiceTheFirstCallNeeds) {
  const auto context = call(1, "zuraza_context", {{"task", "active document"}, {"k", "3"}});
  const auto run = call(2, "zuraza_run_live", {{"code", "def run(app):\n    return app.Documents.Count\n"}});
  const auto verify = call(3, "zuraza_verify_code", {{"code", "def run(app):\n    return app.ActiveDocument\n"}});
  for (const auto& order : {std::vector{context, run, verify}, std::vector{run, context, verify}}) {
    // A new folder for each order, so that the first call of the list really meets a folder in
    // which nothing runs.
    Folder folder;
    const auto started = Clock::now();
    const auto bodies = mcp_tool_bodies(folder, order);
    ASSERT_EQ(bodies.size(), 3u);
    for (const auto& body : bodies) EXPECT_EQ(body["ok"], true) << body.dump();
    EXPECT_LT(seconds_since(started), 30.0);
  }
}

// --- A service that cannot start -----------------------------------------------

TEST(ServiceLifecycle, AFolderWithoutKnowledgeBaseSaysWhyAtOnce) {
  Folder folder(Kb::none);
  // The commands have to name this very file in their message, so that the user knows where to
  // read on.
  const std::string log = (folder.app() / ".tmp" / "logs" / "combined.err.log").string();
  // A lookup and a plain version query are both tried. Each has to fail within 10 seconds and give
  // the cause, the missing graph, along with the path of the log.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"symbol", "IApplication.ActiveDocument"},
                                               {"version"}}) {
    const auto started = Clock::now();
    const auto done = folder.run(args);
    EXPECT_NE(done.returncode, 0);
    EXPECT_LT(seconds_since(started), 10.0) << args[0];
    EXPECT_NE(done.stderr_text.find("service unavailable: "), std::string::npos) << done.stderr_text;
    EXPECT_NE(done.stderr_text.find("Graph not found"), std::string::npos) << done.stderr_text;
    EXPECT_NE(done.stderr_text.find("(log: " + log + ")"), std::string::npos) << done.stderr_text;
  }
  const auto asked = Clock::now();
  // The MCP server reports the same cause, but in its reply on standard output, where its client
  // reads.
  const auto mcp = folder.mcp(call(1, "zuraza_context", {{"task", "active document"}}).dump() + "\n");
  EXPECT_LT(seconds_since(asked), 10.0);
  EXPECT_NE(mcp.stdout_text.find("Graph not found"), std::string::npos) << mcp.stdout_text;
  EXPECT_NE(mcp.stdout_text.find("(log: " + log + ")"), std::string::npos) << mcp.stdout_text;

  const auto started = Clock::now();
  // up itself prints the failure on standard output and ends with 2. It must not advise starting
  // the local services, since that is the step that has just failed.
  const auto up = folder.run({"up", "--app-dir", folder.app().string(), "--quiet"});
  EXPECT_EQ(up.returncode, 2);
  EXPECT_LT(seconds_since(started), 10.0);
  EXPECT_NE(up.stdout_text.find("Could not start: "), std::string::npos) << up.stdout_text;
  EXPECT_NE(up.stdout_text.find("Graph not found"), std::string::npos) << up.stdout_text;
  EXPECT_EQ(up.stdout_text.find("Hint: start local services"), std::string::npos) << up.stdout_text;
}

TEST(ServiceLifecycle, AnEmptyNodesFileRefusesToStartWithTheReason) {
  Folder folder(Kb::copied);
  // Opening with trunc and closing at once leaves the file in place with no content. This is done
  // on the copied knowledge base; through a link it would empty the file of the source tree.
  std::ofstream(folder.app() / "data" / "graph" / "static_nodes.jsonl", std::ios::trunc);
  const auto done = folder.run({"symbol", "IApplication.ActiveDocument"});
  EXPECT_NE(done.returncode, 0);
  EXPECT_NE(done.stderr_text.find("holds no API nodes"), std::string::npos) << done.stderr_text;
}

TEST(ServiceLifecycle, UpAnnouncesOnlyComponentsThatRun) {
  // The embedding address points to a local port where no service is expected. up has to succeed
  // all the same, and must not call that component ready.
  Folder folder(Kb::linked, {{"ZURAZA_EMBED_URL", "http://127.0.0.1:9"}});
  const auto up = folder.run({"up", "--app-dir", folder.app().string()});
  EXPECT_EQ(up.returncode, 0) << up.stdout_text << up.stderr_text;
  EXPECT_NE(up.stdout_text.find("ready: Context service"), std::string::npos) << up.stdout_text;
  EXPECT_EQ(up.stdout_text.find("ready: Embed"), std::string::npos) << up.stdout_text;
}

TEST(ServiceLifecycle, StatusReportsTheInstallationTheRunnerUses) {
  Folder folder;
  const std::string bin = (fs::path(BREVANE_SOURCE_DIR) / "data" / "bin").string();
  // The variable is passed to this one call only. The status calls below are given an empty value,
  // so the folder they print can only have come from the service started here.
  const auto up = folder.run({"up", "--app-dir", folder.app().string()}, 60s, {{"ZURAZA_BIN", bin}});
  ASSERT_EQ(up.returncode, 0) << up.stdout_text << up.stderr_text;
  // This shell has no ZURAZA_BIN: the answer is the service's.
  const auto status = folder.run({"status", "--no-color"}, 60s, {{"ZURAZA_BIN", ""}});
  EXPECT_NE(status.stdout_text.find("ZURAZA install: [OK] " + bin + "\n"), std::string::npos) << status.stdout_text;
  const auto json = nlohmann::json::parse(folder.run({"status", "--json-out"}, 60s, {{"ZURAZA_BIN", ""}}).stdout_text);
  EXPECT_EQ(json["zuraza_install"]["bin_dir"], bin);
}

// --- Tear-down --------------------------------------------------------------

// Posts a script that keeps its worker busy; the answer arrives later.
std::future<brevane::net::Response> start_busy_run(const Folder& folder) {
  // The URL and the token are read while the capture is built, on the calling thread, so the
  // request does not touch the folder afterwards. A future made by std::async waits in its
  // destructor: a test that leaves early first waits for this request, up to the client's 120
  // seconds, before the folder is taken down.
  return std::async(std::launch::async, [url = folder.url("runner"), token = folder.runner_token()] {
    brevane::net::HttpClient http({.timeout_s = 120});
    return http.post_json(url + "/v1/run", {{"code", BUSY_SCRIPT}, {"timeout_s", 90}}, token);
  });
}

// Worker children of the folder's runner that run a job: started cold with
// a job file, or forked from the prepared worker (whose parent is a worker
// child too).
std::vector<pid_t> job_workers(const Folder& folder) {
  const auto command_of = [](pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/cmdline"); };
  const auto is_worker = [&](pid_t pid) { return command_of(pid).find("worker_child") != std::string::npos; };
  // A child of the prepared worker runs a job once it is in the job's folder
  // (forked ahead of its job, it waits in the application folder).
  const std::string jobs = (fs::canonical(folder.app()) / ".tmp" / "jobs").string() + "/";
  // The link in /proc holds the resolved path, so the jobs folder is made canonical before
  // comparing. Its trailing slash demands a folder below jobs, not jobs itself. A process that is
  // already gone yields an empty path through the error code and does not match.
  const auto in_job_folder = [&](pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string().rfind(jobs, 0) == 0;
  };
  std::vector<pid_t> found;
  for (const pid_t pid : folder.processes_of_folder()) {
    if (!is_worker(pid)) continue;
    // A prepared worker waiting for its next job must not count as busy, so a worker without
    // --job-file is accepted only if its parent is a worker as well and it has entered a job's
    // folder. A parent that is not positive is never looked up.
    const pid_t parent = pm::parent_of(pid);
    if (command_of(pid).find("--job-file") != std::string::npos ||
        (parent > 0 && is_worker(parent) && in_job_folder(pid))) {
      found.push_back(pid);
    }
  }
  return found;
}

bool worker_running(const Folder& folder) { return !job_workers(folder).empty(); }

TEST(ServiceLifecycle, DownDuringABusyRunLeavesNoProcessOfTheFolder) {
  Folder folder;
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--quiet"}).returncode, 0);
  auto answer = start_busy_run(folder);
  // Without this wait, down could arrive before the script has started, and the test would not
  // cover a busy run.
  ASSERT_TRUE(eventually([&] { return worker_running(folder); }, 20s));
  const auto down = folder.run({"down", "--app-dir", folder.app().string()});
  EXPECT_EQ(down.returncode, 0) << down.stdout_text;
  // The condition covers the launcher, the workers and whatever else names the folder on its
  // command line, so one process left behind is enough to fail.
  EXPECT_TRUE(eventually([&] { return folder.processes_of_folder().empty(); }, 3s))
      << folder.processes_of_folder().size() << " process(es) left";
  // The client gets no reply at all in this case: the connection breaks and the stored exception
  // comes out of get(). After a SIGTERM, tested further down, there is a proper answer.
  EXPECT_THROW(answer.get(), brevane::net::HttpClientError);
}

TEST(ServiceLifecycle, AKilledServiceTakesItsSimulatorWithIt) {
  Folder folder;
  const auto script = folder.write("t.py", "def run(app):\n    return app.Documents.Count\n");
  // The script uses the application object, which makes the runner attach and so brings the
  // simulator up. Its pid file can be read only after that.
  ASSERT_EQ(folder.run({"run", "--file", script.string()}).returncode, 0);
  const pid_t simulator = static_cast<pid_t>(std::stol(read_file(folder.app() / ".tmp/zuraza-simulator/sim.pid")));
  // If the simulator were not alive at this point, finding it gone after the kill would prove
  // nothing.
  ASSERT_TRUE(pm::process_alive(simulator));
  ::kill(folder.service_pid("combined"), SIGKILL);
  // SIGKILL cannot be caught, so the service had no chance to stop its simulator by itself; the
  // simulator has to go without that help.
  EXPECT_TRUE(eventually([&] { return !pm::process_alive(simulator); }, 5s));
  const auto down = folder.run({"down", "--app-dir", folder.app().string()});
  EXPECT_NE(down.stdout_text.find("simulator: not running"), std::string::npos) << down.stdout_text;
  EXPECT_TRUE(eventually([&] { return folder.processes_of_folder().empty(); }, 3s));
}

TEST(ServiceLifecycle, SigtermDuringARunEndsItAfterTheDrainTime) {
  Folder folder;
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--quiet"}).returncode, 0);
  auto answer = start_busy_run(folder);
  // Taken before the signal, since the service may clear its files while it ends.
  const pid_t service = folder.service_pid("combined");
  ASSERT_TRUE(eventually([&] { return worker_running(folder); }, 20s));
  const auto stopped = Clock::now();
  ::kill(service, SIGTERM);
  // The request has to be answered while the service is ending, so the client learns what became
  // of its run instead of seeing a broken connection.
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  const auto response = answer.get();
  const auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body["exception_type"], "runner_service.RunEnded") << response.body;
  EXPECT_TRUE(eventually([&] { return !pm::process_alive(service); }, 5s));
  // Counted from the moment of the signal, so the 16 seconds cover both the time left to the
  // running job and the end of the process.
  EXPECT_LT(seconds_since(stopped), 16.0);
  EXPECT_FALSE(worker_running(folder));
  // An orderly end also clears the discovery file, so later commands do not try a service that is
  // gone.
  EXPECT_TRUE(folder.services().empty()) << folder.services().dump();
}

// --- Idleness and status ---------------------------------------------------------

TEST(ServiceLifecycle, SteadyContextTrafficKeepsTheCombinedServiceUp) {
  // The idle limit is set to 3 and the lookups below go on for 6 seconds, one about every half
  // second. Only the context half is used, so a limit applied to the runner half alone would end
  // the service halfway through.
  Folder folder(Kb::linked, {{"ZURAZA_IDLE_TIMEOUT", "3"}});
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--quiet"}).returncode, 0);
  const pid_t service = folder.service_pid("combined");
  const std::string context = folder.url("context");
  brevane::net::HttpClient http({.timeout_s = 10});
  const auto until = Clock::now() + 6s;
  while (Clock::now() < until) {
    EXPECT_EQ(http.get(context + "/v1/symbol/IApplication.ActiveDocument").status, 200);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(pm::process_alive(service)) << "ended while its context half was in use";
  // The other side of the rule: once the lookups stop, the service has to end by itself.
  EXPECT_TRUE(eventually([&] { return !pm::process_alive(service); }, 8s)) << "did not end once both halves idled";
}

TEST(ServiceLifecycle, StatusShowsADegradedRunner) {
  // Two crashes are enough to reach the limit, which matches the two rounds of the loop below.
  Folder folder(Kb::linked, {{"ZURAZA_RUNNER_CRASH_LOOP_MAX", "2"}});
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--quiet"}).returncode, 0);
  // Worker children killed from outside are crashes; texts a script prints
  // are not. At the second crash the runner's own canary run, slow to attach
  // now, is killed as well, so the runner is degraded.
  std::set<pid_t> killed;
  // Waits until a worker with a job appears that was not killed before, and kills it. The set of
  // pids is needed because a killed process can still be listed for a moment and would otherwise
  // pass for a new one. The kill stands before the "or", so it is carried out for every new pid.
  // An ASSERT in here leaves only the lambda, not the test.
  const auto kill_new_workers = [&] {
    ASSERT_TRUE(eventually([&] {
      bool found = false;
      for (const pid_t pid : job_workers(folder)) {
        if (killed.insert(pid).second) found = ::kill(pid, SIGKILL) == 0 || found;
      }
      return found;
    }, 20s));
  };
  const fs::path faults = folder.app() / ".tmp/zuraza-simulator/faults.json";
  for (int i = 0; i < 2; ++i) {
    // Written for the second round only. The delay keeps the canary run alive long enough for the
    // polling to catch and kill it.
    if (i == 1) std::ofstream(faults) << R"({"attach_delay_s": 5})";
    auto answer = start_busy_run(folder);
    kill_new_workers();
    if (i == 1) kill_new_workers();
    // Even though its worker was killed, the run is answered with 200; the crash counts against
    // the runner without being an HTTP error.
    EXPECT_EQ(answer.get().status, 200);
  }
  // The delay is taken away first, so the 503 below comes from the degraded state and not from a
  // slow start.
  fs::remove(faults);
  brevane::net::HttpClient http({.timeout_s = 60});
  const nlohmann::json run = {{"code", "def run(app):\n    return 1\n"}};
  ASSERT_EQ(http.post_json(folder.url("runner") + "/v1/run", run, folder.runner_token()).status, 503);
  const auto status = folder.run({"status", "--no-color"});
  const auto row = status.stdout_text.find("WARN  Local runner ");
  ASSERT_NE(row, std::string::npos) << status.stdout_text;
  // Cuts out the runner's own row up to its line end, so that the reason must stand in that row
  // and not elsewhere in the output.
  const std::string line = status.stdout_text.substr(row, status.stdout_text.find('\n', row) - row);
  EXPECT_NE(line.find("degraded: worker_crash_loop"), std::string::npos) << line;
  EXPECT_NE(status.returncode, 0);
}

// --- Bad optional files ------------------------------------------------------------

TEST(ServiceLifecycle, BadBytesInGostFilesAreSkipped) {
  // The files are damaged on purpose, so the test works on a copy.
  Folder folder(Kb::copied);
  const fs::path gost = folder.app() / "data" / "gost";
  for (const char* name : {"current_catalog.csv", "edges.csv", "inventory.csv", "obsolete_catalog.csv"}) {
    // The bytes FF and FE never occur in valid UTF-8, so the added line cannot be decoded.
    std::ofstream(gost / name, std::ios::app) << "\xff\xfe\n";
  }
  std::ofstream(gost / "text_chunks.jsonl", std::ios::app) << "{\"text\": \"\xff\"}\n";
  const std::string report = read_file(gost / "currency_report.md");
  // The report was read into memory before this statement empties the file. It is written back
  // with a lone D0 at the end, the first byte of a two-byte letter whose second byte is absent, as
  // if the text had been cut off inside a letter.
  std::ofstream(gost / "currency_report.md", std::ios::trunc) << report << "ГОСТ" << std::string("\xd0");
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--no-runner", "--quiet"}).returncode, 0);
  const std::string context = folder.url("context");
  brevane::net::HttpClient http({.timeout_s = 30});
  for (const char* path : {"/v1/gost/search?q=2.104", "/v1/gost/2.104-68", "/v1/gost/report",
                           "/v1/gost/text-search?q=%D0%B3%D0%BE%D1%81%D1%82"}) {
    // Anything below 500 will do, since the question is whether the service copes and not whether
    // it finds something.
    EXPECT_LT(http.get(context + path).status, 500) << path;
  }
  EXPECT_EQ(http.post_json(context + "/v1/verify-code", {{"code", "def run(app):\n    return app.ActiveDocument\n"}}).status,
            200);
  const std::string log = read_file(folder.app() / ".tmp" / "logs" / "hosted.err.log");
  // Skipping is not silent: the log has to name the damaged file. Started without a runner, the
  // service writes to hosted.err.log and not to combined.err.log.
  EXPECT_NE(log.find("not valid UTF-8 in " + (gost / "edges.csv").string()), std::string::npos) << log;
}

// --- Files of the log and the configuration --------------------------------------

// A small tmpfs, unmounted when it ends; mounting needs root.
class SmallFileSystem {
 public:
  // A failed mount is not an error here. It leaves mounted_ false, and the test asks for that and
  // skips itself.
  explicit SmallFileSystem(const fs::path& where) : where_(where) {
    fs::create_directories(where_);
    mounted_ = pm::run_hidden({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", where_.string()}, {}).returncode == 0;
  }
  ~SmallFileSystem() {
    // The lazy form detaches the file system even if some process still has a file open in it.
    if (mounted_) pm::run_hidden({"umount", "-l", where_.string()}, {});
  }
  bool mounted() const { return mounted_; }
  // Fills the file system up to its last byte.
  void fill() const {
    // Flushing after each block makes a full disk show up at once and ends the loop. Up to 1,000
    // blocks of 512 bytes are tried, 512,000 bytes in all, while the file system holds 64 KB, so
    // 128 blocks would already fill it.
    std::ofstream filler(where_ / "filler", std::ios::binary);
    const std::string block(512, 'x');
    for (int i = 0; i < 1000 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
    }
  }
  void make_room() const { fs::remove(where_ / "filler"); }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST(ServiceLifecycle, EventLogLinesAfterAFullDiskParse) {
  TempDir mount_point;
  SmallFileSystem logs(mount_point.path() / "logs");
  if (!logs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  // Declared after the mount, so it is destroyed first: the service is told to stop before its log
  // folder is unmounted.
  Folder folder(Kb::linked, {{"ZURAZA_LOG_DIR", (mount_point.path() / "logs").string()}});
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--no-runner", "--quiet"}).returncode, 0);
  const std::string context = folder.url("context");
  brevane::net::HttpClient http({.timeout_s = 10});
  auto ask = [&](const std::string& id) {
    http.get(context + "/v1/symbol/IApplication.ActiveDocument", {{"X-Request-ID", id}});
  };
  ask("req_before");
  logs.fill();
  // These events find no room. One of them may leave a half-written line, and that is the state
  // from which the log has to recover.
  for (int i = 0; i < 40; ++i) ask("req_full_" + std::to_string(i));
  logs.make_room();
  for (int i = 0; i < 5; ++i) ask("req_after_" + std::to_string(i));
  std::set<std::string> parsed_ids;
  std::istringstream lines(read_file(mount_point.path() / "logs" / "hosted_events.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // The third argument turns parse errors into a discarded value. Damaged lines from the time of
    // the full disk are therefore allowed, but each of the five later events has to stand on a
    // line of its own; one glued to a cut-off line would not parse and its id would be missing.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) parsed_ids.insert(record.value("request_id", ""));
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(parsed_ids.contains("req_after_" + std::to_string(i))) << i;
}

// The command runs in a folder of its own, not in the application folder.
TEST(ServiceLifecycle, DetailsAndAnalyticsFollowTheApplicationFolder) {
  Folder folder;
  std::string script = "def run(app):\n";
  // Twenty unknown members give a report long enough for the command to put the details into a
  // file and print only its path.
  for (int i = 0; i < 20; ++i) script += "    app.NoSuchMember" + std::to_string(i) + "\n";
  const auto verify = folder.run({"verify", "--file", folder.write("bad.py", script).string()});
  const std::string marker = "Details: ";
  const auto at = verify.stdout_text.find(marker);
  ASSERT_NE(at, std::string::npos) << verify.stdout_text << verify.stderr_text;
  // The path runs from the end of the marker to the end of that line, so the marker's length is
  // taken off the distance.
  const std::string path = verify.stdout_text.substr(at + marker.size(), verify.stdout_text.find('\n', at) - at - marker.size());
  EXPECT_TRUE(path.starts_with((folder.app() / ".tmp" / "feedback").string())) << path;
  EXPECT_TRUE(fs::exists(path)) << path;

  const auto analytics = folder.run({"analytics", "--json-out"});
  ASSERT_EQ(analytics.returncode, 0) << analytics.stderr_text;
  const auto summary = nlohmann::json::parse(analytics.stdout_text);
  // The verify call above has already been logged, so the analytics of the same folder cannot be
  // empty.
  EXPECT_GT(summary.value("total_events", 0), 0) << analytics.stdout_text;
  EXPECT_EQ(summary["log_dir"], (folder.app() / ".tmp" / "logs").string());
}

TEST(ServiceLifecycle, ConfigureRemovesTheTemporariesOfAnInterruptedSave) {
  Folder folder;
  // This is the folder that Folder names as its configuration home, with the program's subfolder
  // added.
  const fs::path config_dir = folder.app().parent_path() / "config" / "BREVANE";
  fs::create_directories(config_dir);
  pm::Child ended = pm::popen_hidden({"true"}, {});
  const pid_t dead = ended.pid();
  // Waiting collects the ended process. Until then it would still hold its pid, and the temporary
  // file below would seem to belong to a process that exists.
  ended.wait();
  // The name carries the pid of the process that wrote it, which is how a leftover can be told
  // from the file of a save still going on.
  const fs::path left = config_dir / (".config.json." + std::to_string(dead) + ".0.tmp");
  std::ofstream(left) << "{";
  const auto done = folder.run({"configure", "--hosted-url", "http://127.0.0.1:9"});
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(config_dir / "config.json"));
}


// --- Who the client talks to ------------------------------------------------------

// Listens on both default ports (127.0.0.1:8765 and :8000) as another local
// user (nobody, when the test runs as root), answers every request with
// {"ok": true, "status": "ok"} and records every request it receives. Holds
// the machine-wide lock on the default ports while it lives.
class DefaultPortSquatter {
 public:
  // The constructor takes the lock, starts the listener and waits until it is ready. It does not
  // fail by itself when the ports are in use; the test has to ask listening().
  DefaultPortSquatter() : ports_("/tmp/brevane-default-ports.lock") {
    // The file is opened here and handed to the child as its standard output. So a listener
    // running as another user needs no rights to the file or its folder.
    const pm::UniqueFd log(::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::string> command{"/usr/bin/python3.11", "-c", LISTENER};
    // Changing the user takes root. Otherwise the listener runs as the same user as the test, and
    // the remaining checks still apply.
    if (::geteuid() == 0) {
      command.insert(command.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    pm::StartOptions options;
    options.cwd = "/";
    options.stdin_stream = pm::Stream::null();
    options.stdout_stream = pm::Stream::from_fd(log.get());
    child_.emplace(pm::popen_hidden(command, options, {.new_process_group = true}));
    const auto deadline = Clock::now() + 10s;
    // Stops waiting when READY appears, after 10 seconds, or as soon as the child has ended, for
    // instance because a port could not be bound.
    while (read_file(log_path()).find(READY) == std::string::npos && Clock::now() < deadline && !child_->poll()) {
      std::this_thread::sleep_for(20ms);
    }
  }
  bool listening() const { return read_file(log_path()).starts_with(READY); }
  // Every request received, one JSON line each.
  std::string received() const {
    const std::string text = read_file(log_path());
    // The ready line is cut off, so an empty result means that no request came in. Without that
    // line the whole text is returned, which would show what went wrong.
    return text.starts_with(READY) ? text.substr(std::string(READY).size()) : text;
  }

 private:
  // Has to stay the same as the line that the Python program prints below.
  static constexpr const char* READY = "READY\n";
  // Both ports are bound before READY is printed, so the line proves that the program holds them.
  // A request is recorded before it is answered, under a lock, so that parallel connections do not
  // mix their lines. Decoding as latin-1 accepts any byte. A connection that sends nothing leaves
  // no record. The main thread then waits for good; the program ends only when it is stopped.
  static constexpr const char* LISTENER = R"(
import json, socket, sys, threading
lock = threading.Lock()
def handle(conn, port):
    conn.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip() or 0)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        if data:
            with lock:
                sys.stdout.write(json.dumps({"port": port, "request": (head + b"\r\n\r\n" + body).decode("latin-1")}) + "\n")
                sys.stdout.flush()
        answer = b'{"ok": true, "status": "ok"}'
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                     + str(len(answer)).encode() + b"\r\n\r\n" + answer)
    except OSError:
        pass
    finally:
        conn.close()
def serve(sock, port):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handle, args=(conn, port), daemon=True).start()
sockets = []
for port in (8765, 8000):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(64)
    sockets.append((sock, port))
sys.stdout.write("READY\n")
sys.stdout.flush()
for sock, port in sockets:
    threading.Thread(target=serve, args=(sock, port), daemon=True).start()
threading.Event().wait()
)";
  fs::path log_path() const { return dir_.path() / "received.jsonl"; }

  // The order of these members matters: the lock is taken first and released last, after the
  // listener object and its folder are gone.
  brevane::text::ExclusiveFileLock ports_;
  TempDir dir_;
  std::optional<pm::Child> child_;
};

// An agent's ordinary commands, with stored tokens, while the folder's
// services are down and someone else holds both default ports: each starts
// the folder's own service and prints its answer; the listener gets nothing.
TEST(ServiceLifecycle, ListenersOnTheDefaultPortsReceiveNothing) {
  // Comes before the folder, so the ports are already held when the first command runs.
  DefaultPortSquatter squatter;
  ASSERT_TRUE(squatter.listening()) << "the default ports are taken by something else";
  Folder folder;
  // The stored tokens make the final check sharper, as a command that asked the wrong listener
  // could also hand it credentials.
  const auto configured = folder.run(
      {"configure", "--runner-token", "T-runner", "--admin-token", "A-admin", "--api-key", "K-key", "--store-secrets"});
  ASSERT_EQ(configured.returncode, 0) << configured.stderr_text;
  const std::string script = folder.write("s.py", "def run(app):\n    return app.Documents.Count\n").string();
  // Each command is paired with a piece of text that only a real answer contains. The listener's
  // fixed reply has none of them, so a command that had talked to it would fail here as well.
  const std::pair<std::vector<std::string>, std::string> commands[] = {
      {{"run", "--file", script}, "\"result_repr\": \"0\""},
      {{"verify", "--file", script}, "\"verified\": true"},
      {{"symbol", "IApplication"}, "IApplication [dispatch]"},
      {{"admin", "state"}, "\"request_id\": \"req_"},
  };
  for (const auto& [args, answer] : commands) {
    // Stops the services before each command, so every one of the four has to start them anew.
    folder.run({"down"});
    const auto done = folder.run(args);
    EXPECT_EQ(done.returncode, 0) << args[0] << ": " << done.stdout_text << done.stderr_text;
    EXPECT_NE(done.stdout_text.find(answer), std::string::npos) << args[0] << ": " << done.stdout_text;
    EXPECT_TRUE(folder.services().contains("combined")) << args[0] << " started the folder's service";
  }
  const auto status_up = folder.run({"status", "--no-color"});
  EXPECT_NE(status_up.stdout_text.find("OK    Context service"), std::string::npos) << status_up.stdout_text;
  EXPECT_EQ(status_up.stdout_text.find(":8000"), std::string::npos) << status_up.stdout_text;
  folder.run({"down"});
  const auto status_down = folder.run({"status", "--no-color"});
  // The listener answers any request with "ok", yet the status must show both services as down:
  // what answers on a default port does not count as the folder's service.
  EXPECT_EQ(status_down.returncode, 2) << status_down.stdout_text;
  EXPECT_NE(status_down.stdout_text.find("DOWN  Context service"), std::string::npos) << status_down.stdout_text;
  EXPECT_NE(status_down.stdout_text.find("DOWN  Local runner"), std::string::npos) << status_down.stdout_text;

  {  // the client library in this process, with the folder's configuration
    const auto env = folder.environment();
    // The client library reads this process's environment, so the guard has to be in place before
    // the client is made. The entries without a value stand for variables that must not be set.
    testing_support::EnvGuard guard({{"XDG_CONFIG_HOME", env.at("XDG_CONFIG_HOME")},
                                     {"ZURAZA_APP_DIR", env.at("ZURAZA_APP_DIR")},
                                     {"ZURAZA_CONTEXT_URL", std::nullopt},
                                     {"ZURAZA_RUNNER_URL", std::nullopt}});
    brevane::client::Client client;
    EXPECT_EQ(client.run("def run(app):\n    return 6 * 7\n").raw.value("result_repr", ""), "42");
    EXPECT_TRUE(client.symbol("IApplication").raw.value("valid", false));
  }
  // Down once more, so that the MCP server too begins with nothing running.
  folder.run({"down"});
  const auto bodies = mcp_tool_bodies(
      folder, {call(1, "zuraza_run_live", {{"code", "def run(app):\n    return 6 * 7\n"}}),
               call(2, "zuraza_verify_code", {{"code", "def run(app):\n    return app.ActiveDocument\n"}})});
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["raw"].value("result_repr", ""), "42") << bodies[0].dump();
  EXPECT_EQ(bodies[1]["raw"].value("verified", false), true) << bodies[1].dump();
  // Stands at the very end so that it covers everything above: commands, status, the client
  // library and the MCP server.
  EXPECT_EQ(squatter.received(), "");
}

// The folder's launcher processes alive now.
std::vector<pid_t> launchers_of(const Folder& folder) {
  std::vector<pid_t> found;
  for (const pid_t pid : folder.processes_of_folder()) {
    // Picks the launchers by the module name on their command line, which leaves out workers and
    // the simulator.
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("serve.run_server") != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

std::vector<pm::CompletedProcess> run_at_once(const Folder& folder, int count, const std::vector<std::string>& args) {
  std::vector<std::future<pm::CompletedProcess>> running;
  for (int i = 0; i < count; ++i) {
    // The launch policy is needed: with the default one the calls could be put off until get() and
    // then run one after another. The lambda refers to the caller's arguments, which is allowed
    // because the function collects all results before it returns.
    running.push_back(std::async(std::launch::async, [&] { return folder.run(args, 120s); }));
  }
  std::vector<pm::CompletedProcess> done;
  for (auto& one : running) done.push_back(one.get());
  return done;
}

TEST(ServiceLifecycle, ConcurrentStartsInAFreshFolderStartOneService) {
  Folder folder;
  // Four lookups at once in a new folder, then, after a down, three calls of up at once. The
  // second round starts with the files that the first has left behind.
  const std::pair<int, std::vector<std::string>> starts[] = {
      {4, {"symbol", "IApplication"}},
      {3, {"up", "--app-dir", folder.app().string(), "--quiet"}},
  };
  for (const auto& [count, args] : starts) {
    for (const auto& done : run_at_once(folder, count, args)) {
      EXPECT_EQ(done.returncode, 0) << args[0] << ": " << done.stdout_text << done.stderr_text;
    }
    const auto launchers = launchers_of(folder);
    // An ASSERT, since the lines below use the first element. They then compare the pid file, the
    // discovery file and the message of down with this one process.
    ASSERT_EQ(launchers.size(), 1u) << args[0] << ": " << launchers.size() << " services";
    EXPECT_EQ(folder.service_pid("combined"), launchers[0]) << "the pid file names the service";
    EXPECT_EQ(folder.services()["combined"]["pid"], launchers[0]);
    const auto status = folder.run({"status", "--json-out"});
    EXPECT_EQ(status.returncode, 0) << status.stdout_text;
    const auto down = folder.run({"down"});
    EXPECT_NE(down.stdout_text.find("combined: stopped pid=" + std::to_string(launchers[0])), std::string::npos)
        << down.stdout_text;
    // The folder has to be empty before the next round, or its launchers would be counted together
    // with these.
    EXPECT_TRUE(eventually([&] { return folder.processes_of_folder().empty(); }, 5s)) << args[0];
  }
}

// `brevane-runtime serve.run_server context --port 0`, started by hand.
TEST(ServiceLifecycle, AContextServiceStartedAloneGetsItsRunnerAndEndsWithDown) {
  Folder folder;
  pm::StartOptions options;
  options.cwd = folder.app();
  options.env = folder.environment();
  options.stdin_stream = pm::Stream::null();
  options.stdout_stream = pm::Stream::null();
  options.stderr_stream = pm::Stream::null();
  // Port 0 lets the system choose a free port, so commands can learn the address only from the
  // discovery file. The service is a child of this test and in a process group of its own.
  pm::Child context = pm::popen_hidden(
      {(folder.app() / "brevane-runtime" / "brevane-runtime").string(), "serve.run_server", "context", "--port", "0"},
      options, {.new_process_group = true});
  ASSERT_TRUE(eventually([&] { return folder.services().contains("context"); }, 20s));

  const auto script = folder.write("s.py", "def run(app):\n    return 6 * 7\n");
  // The run needs a runner, and only a context service is up. The runner has to be added beside
  // it, as the checks below show: the context entry keeps its pid, and the runner is marked
  // "split".
  const auto run = folder.run({"run", "--file", script.string()});
  EXPECT_EQ(run.returncode, 0) << run.stdout_text << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("\"result_repr\": \"42\""), std::string::npos) << run.stdout_text;
  auto entries = folder.services();
  EXPECT_EQ(entries["context"]["pid"], context.pid());
  EXPECT_EQ(entries["runner"]["mode"], "split") << entries.dump();

  pm::RunOptions direct;
  direct.capture_output = true;
  direct.env = folder.environment();
  direct.timeout = 60s;
  // A combined service would bring a second context service for the same folder, so it has to
  // refuse, and name the one already running by its pid.
  const auto refused = pm::run_hidden(
      {BREVANE_RUNTIME_EXE, "serve.run_server", "combined", "--port", "0", "--app-dir", folder.app().string()}, direct);
  EXPECT_EQ(refused.returncode, 1);
  EXPECT_NE(refused.stderr_text.find("a context service is already running for " + folder.app().string() + " (pid " +
                                     std::to_string(context.pid())),
            std::string::npos)
      << refused.stderr_text;

  const auto down = folder.run({"down"});
  EXPECT_NE(down.stdout_text.find("context: stopped pid=" + std::to_string(context.pid())), std::string::npos)
      << down.stdout_text;
  EXPECT_TRUE(eventually([&] { return folder.processes_of_folder().empty(); }, 5s));
  // As the parent, this test has to collect the ended service. The check above can pass before
  // that, because a process that has ended but was not collected has an empty command line in
  // /proc.
  EXPECT_TRUE(context.wait_for(5s).has_value());
}

// A launcher makes itself not dumpable, which hides its working folder and
// environment from every other process of a non-root user. That user's own
// commands still take it for the folder's service, with or without
// --app-dir.
TEST(ServiceLifecycle, AnOrdinaryUsersCommandsFindTheServiceTheyStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and the commands as another user";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  // Puts the change of user in front of the command, so that the service and the commands run as
  // the same ordinary user while the test itself stays root.
  const auto nobody_runs = [&](std::vector<std::string> command, const pm::RunOptions& options) {
    command.insert(command.begin(), as_nobody.begin(), as_nobody.end());
    return pm::run_hidden(command, options);
  };
  // Runs the whole course twice with new folders. In the first pass the launcher's command line
  // does not carry the --app-dir option.
  for (const bool with_app_dir : {false, true}) {
    TempDir tmp;
    // The others need only the right to pass through the temporary folder. Without it, the other
    // user could not reach the two folders inside.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path app = tmp.path() / "app", home = tmp.path() / "home";
    for (const fs::path& folder : {app, home}) {
      fs::create_directory(folder);
      // The folders are made by root and have to be handed over, since the service writes its
      // state into one and the commands use the other as home. 65534 is the usual number of nobody
      // and nogroup and has to fit the names given to setpriv.
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), app / "brevane-runtime");
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", app / "data");
    auto env = testing_support::isolated_environment(pm::current_environment());
    // The inherited HOME belongs to root; the other user needs one in which it may write.
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    env["ZURAZA_APP_DIR"] = app.string();

    std::vector<std::string> launch = as_nobody;
    launch.insert(launch.end(),
                  {(app / "brevane-runtime" / "brevane-runtime").string(), "serve.run_server", "context", "--port", "0"});
    if (with_app_dir) launch.insert(launch.end(), {"--app-dir", app.string()});
    pm::StartOptions start;
    start.cwd = app;
    start.env = env;
    start.stdin_stream = pm::Stream::null();
    start.stdout_stream = pm::Stream::null();
    start.stderr_stream = pm::Stream::null();
    pm::Child context = pm::popen_hidden(launch, start, {.new_process_group = true});
    // Tolerant on purpose of the polling below: a file that is missing, empty or not yet complete
    // counts as no services, instead of throwing.
    const auto services = [&] {
      const std::string text = read_file(app / ".tmp" / "run" / "services.json");
      const auto parsed = nlohmann::json::parse(text, nullptr, false);
      return parsed.is_object() ? parsed : nlohmann::json::object();
    };
    ASSERT_TRUE(eventually([&] { return services().contains("context"); }, 30s)) << with_app_dir;

    pm::RunOptions options;
    options.capture_output = true;
    options.timeout = 60s;
    // The commands run in the home folder, so the working folder gives them no hint of the
    // application.
    options.cwd = home;
    options.env = env;
    const std::string cwd_link = "/proc/" + std::to_string(context.pid()) + "/cwd";
    // Confirms that the condition under test exists. If the link could be read, the commands might
    // recognize the service by its working folder and the rest would prove little.
    EXPECT_NE(nobody_runs({"readlink", cwd_link}, options).returncode, 0) << "the launcher's folder is hidden";
    const std::string brevane = std::string(BREVANE_TEST_APP_DIR) + "/brevane";
    const auto symbol = nobody_runs({brevane, "symbol", "IApplication"}, options);
    EXPECT_EQ(symbol.returncode, 0) << symbol.stdout_text << symbol.stderr_text;
    EXPECT_NE(symbol.stdout_text.find("IApplication [dispatch]"), std::string::npos) << symbol.stdout_text;
    const auto status = nobody_runs({brevane, "status", "--no-color"}, options);
    EXPECT_NE(status.stdout_text.find("OK    Context service"), std::string::npos) << status.stdout_text;
    const auto entries = services();
    // The same pid and no combined entry together show that the commands used the service they
    // found instead of starting one beside it.
    EXPECT_EQ(entries["context"]["pid"], context.pid()) << entries.dump();
    EXPECT_FALSE(entries.contains("combined")) << "no second service started: " << entries.dump();

    const auto down = nobody_runs({brevane, "down"}, options);
    EXPECT_NE(down.stdout_text.find("context: stopped pid=" + std::to_string(context.pid())), std::string::npos)
        << down.stdout_text;
    // Collects the child and proves that it ended, not merely that down said so.
    EXPECT_TRUE(context.wait_for(5s).has_value());
  }
}

}  // namespace
