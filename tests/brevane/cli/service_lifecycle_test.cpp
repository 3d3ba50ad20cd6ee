// How the local services come up, go down and report trouble, through the
// real `brevane` command line in fresh application folders: whatever runs
// first, every later command works; a service that cannot start says why at
// once; `down` and SIGTERM leave nothing running; steady use of one half
// keeps the combined service up; a degraded runner shows in the status.
#include "brevane/net/client/http_client.h"
#include "brevane/process/liveness.h"
#include "brevane/process/process_manager.h"
#include "testing/child_environment.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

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
  explicit Folder(Kb kb = Kb::linked, std::map<std::string, std::string> extra_env = {}) : env_(std::move(extra_env)) {
    fs::create_directories(app());
    fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), app() / "brevane-runtime");
    const fs::path data = fs::path(BREVANE_SOURCE_DIR) / "data";
    if (kb == Kb::linked) fs::create_directory_symlink(data, app() / "data");
    if (kb == Kb::copied) fs::copy(data, app() / "data", fs::copy_options::recursive);
  }
  ~Folder() { run({"down", "--app-dir", app().string()}); }
  fs::path app() const { return tmp_.path() / "app"; }
  fs::path write(const std::string& name, const std::string& text) const { return tmp_.write(name, text); }

  pm::CompletedProcess run(std::vector<std::string> args, std::chrono::seconds timeout = 60s,
                           const std::map<std::string, std::string>& env = {}) const {
    args.insert(args.begin(), std::string(BREVANE_TEST_APP_DIR) + "/brevane");
    return run_command(args, "", timeout, env);
  }
  pm::CompletedProcess mcp(const std::string& input) const {
    return run_command({BREVANE_RUNTIME_EXE, "brevane.mcp_server"}, input, 120s);
  }
  nlohmann::json services() const {
    const std::string text = read_file(app() / ".tmp" / "run" / "services.json");
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }
  std::string url(const std::string& entry) const {
    return services().value(entry, nlohmann::json::object()).value("url", "");
  }
  // The runner's token, as the runner published it.
  brevane::net::Headers runner_token() const {
    return {{"X-Runner-Token", services().value("runner", nlohmann::json::object()).value("token", "")}};
  }
  pid_t service_pid(const std::string& name) const {
    return static_cast<pid_t>(std::stol(read_file(app() / ".tmp" / "run" / (name + ".pid"))));
  }
  // Processes other than this test whose command line names the folder.
  std::vector<pid_t> processes_of_folder() const {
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
    options.cwd = tmp_.path();
    options.env = testing_support::isolated_environment(pm::current_environment());
    (*options.env)["XDG_CONFIG_HOME"] = (tmp_.path() / "config").string();
    (*options.env)["ZURAZA_APP_DIR"] = app().string();
    for (const auto& [name, value] : env_) (*options.env)[name] = value;
    for (const auto& [name, value] : env) (*options.env)[name] = value;
    return pm::run_hidden(cmd, options);
  }

  TempDir tmp_;
  std::map<std::string, std::string> env_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// --- Start-up in either order ------------------------------------------------

TEST(ServiceLifecycle, ContextFirstThenARunThenContextAgain) {
  Folder folder;
  const auto script = folder.write("t.py", "def run(app):\n    return app.Documents.Count\n");
  const auto symbol = folder.run({"symbol", "IApplication.ActiveDocument"});
  ASSERT_EQ(symbol.returncode, 0) << symbol.stdout_text << symbol.stderr_text;
  const auto started = Clock::now();
  const auto run = folder.run({"run", "--file", script.string(), "--setup", "ensure_part_doc"});
  EXPECT_EQ(run.returncode, 0) << run.stdout_text << run.stderr_text;
  EXPECT_LT(seconds_since(started), 20.0);
  const auto again = folder.run({"symbol", "IApplication.ActiveDocument"});
  EXPECT_EQ(again.returncode, 0) << again.stderr_text;
  auto entries = folder.services();
  EXPECT_TRUE(entries.contains("context") && entries.contains("runner")) << entries.dump();
}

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
  const auto context_pid = folder.services().value("context", nlohmann::json::object()).value("pid", 0);
  const auto script = folder.write("t.py", "def run(app):\n    return 7\n");
  const auto run = folder.run({"run", "--file", script.string()});
  EXPECT_EQ(run.returncode, 0) << run.stdout_text << run.stderr_text;
  auto entries = folder.services();
  EXPECT_EQ(entries["context"]["pid"], context_pid) << "the live context entry stays";
  EXPECT_EQ(entries["runner"]["mode"], "split") << entries.dump();
  EXPECT_EQ(folder.run({"symbol", "IApplication.ActiveDocument"}).returncode, 0);
}

// One MCP server process: its first tool call decides what starts.
nlohmann::json call(int id, const std::string& tool, const nlohmann::json& arguments) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
}

std::vector<nlohmann::json> mcp_tool_bodies(const Folder& folder, const std::vector<nlohmann::json>& calls) {
  std::string input;
  for (const auto& message : calls) input += message.dump() + "\n";
  const auto done = folder.mcp(input);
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
  const std::string log = (folder.app() / ".tmp" / "logs" / "combined.err.log").string();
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
  const auto mcp = folder.mcp(call(1, "zuraza_context", {{"task", "active document"}}).dump() + "\n");
  EXPECT_LT(seconds_since(asked), 10.0);
  EXPECT_NE(mcp.stdout_text.find("Graph not found"), std::string::npos) << mcp.stdout_text;
  EXPECT_NE(mcp.stdout_text.find("(log: " + log + ")"), std::string::npos) << mcp.stdout_text;

  const auto started = Clock::now();
  const auto up = folder.run({"up", "--app-dir", folder.app().string(), "--quiet"});
  EXPECT_EQ(up.returncode, 2);
  EXPECT_LT(seconds_since(started), 10.0);
  EXPECT_NE(up.stdout_text.find("Could not start: "), std::string::npos) << up.stdout_text;
  EXPECT_NE(up.stdout_text.find("Graph not found"), std::string::npos) << up.stdout_text;
  EXPECT_EQ(up.stdout_text.find("Hint: start local services"), std::string::npos) << up.stdout_text;
}

TEST(ServiceLifecycle, AnEmptyNodesFileRefusesToStartWithTheReason) {
  Folder folder(Kb::copied);
  std::ofstream(folder.app() / "data" / "graph" / "static_nodes.jsonl", std::ios::trunc);
  const auto done = folder.run({"symbol", "IApplication.ActiveDocument"});
  EXPECT_NE(done.returncode, 0);
  EXPECT_NE(done.stderr_text.find("holds no API nodes"), std::string::npos) << done.stderr_text;
}

TEST(ServiceLifecycle, UpAnnouncesOnlyComponentsThatRun) {
  Folder folder(Kb::linked, {{"ZURAZA_EMBED_URL", "http://127.0.0.1:9"}});
  const auto up = folder.run({"up", "--app-dir", folder.app().string()});
  EXPECT_EQ(up.returncode, 0) << up.stdout_text << up.stderr_text;
  EXPECT_NE(up.stdout_text.find("ready: Context service"), std::string::npos) << up.stdout_text;
  EXPECT_EQ(up.stdout_text.find("ready: Embed"), std::string::npos) << up.stdout_text;
}

TEST(ServiceLifecycle, StatusReportsTheInstallationTheRunnerUses) {
  Folder folder;
  const std::string bin = (fs::path(BREVANE_SOURCE_DIR) / "data" / "bin").string();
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
  const auto in_job_folder = [&](pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string().rfind(jobs, 0) == 0;
  };
  std::vector<pid_t> found;
  for (const pid_t pid : folder.processes_of_folder()) {
    if (!is_worker(pid)) continue;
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
  ASSERT_TRUE(eventually([&] { return worker_running(folder); }, 20s));
  const auto down = folder.run({"down", "--app-dir", folder.app().string()});
  EXPECT_EQ(down.returncode, 0) << down.stdout_text;
  EXPECT_TRUE(eventually([&] { return folder.processes_of_folder().empty(); }, 3s))
      << folder.processes_of_folder().size() << " process(es) left";
  EXPECT_THROW(answer.get(), brevane::net::HttpClientError);
}

TEST(ServiceLifecycle, AKilledServiceTakesItsSimulatorWithIt) {
  Folder folder;
  const auto script = folder.write("t.py", "def run(app):\n    return app.Documents.Count\n");
  ASSERT_EQ(folder.run({"run", "--file", script.string()}).returncode, 0);
  const pid_t simulator = static_cast<pid_t>(std::stol(read_file(folder.app() / ".tmp/zuraza-simulator/sim.pid")));
  ASSERT_TRUE(pm::process_alive(simulator));
  ::kill(folder.service_pid("combined"), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !pm::process_alive(simulator); }, 5s));
  const auto down = folder.run({"down", "--app-dir", folder.app().string()});
  EXPECT_NE(down.stdout_text.find("simulator: not running"), std::string::npos) << down.stdout_text;
  EXPECT_TRUE(eventually([&] { return folder.processes_of_folder().empty(); }, 3s));
}

TEST(ServiceLifecycle, SigtermDuringARunEndsItAfterTheDrainTime) {
  Folder folder;
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--quiet"}).returncode, 0);
  auto answer = start_busy_run(folder);
  const pid_t service = folder.service_pid("combined");
  ASSERT_TRUE(eventually([&] { return worker_running(folder); }, 20s));
  const auto stopped = Clock::now();
  ::kill(service, SIGTERM);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  const auto response = answer.get();
  const auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body["exception_type"], "runner_service.RunEnded") << response.body;
  EXPECT_TRUE(eventually([&] { return !pm::process_alive(service); }, 5s));
  EXPECT_LT(seconds_since(stopped), 16.0);
  EXPECT_FALSE(worker_running(folder));
  EXPECT_TRUE(folder.services().empty()) << folder.services().dump();
}

// --- Idleness and status ---------------------------------------------------------

TEST(ServiceLifecycle, SteadyContextTrafficKeepsTheCombinedServiceUp) {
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
  EXPECT_TRUE(eventually([&] { return !pm::process_alive(service); }, 8s)) << "did not end once both halves idled";
}

TEST(ServiceLifecycle, StatusShowsADegradedRunner) {
  Folder folder(Kb::linked, {{"ZURAZA_RUNNER_CRASH_LOOP_MAX", "2"}});
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--quiet"}).returncode, 0);
  // Worker children killed from outside are crashes; texts a script prints
  // are not. At the second crash the runner's own canary run, slow to attach
  // now, is killed as well, so the runner is degraded.
  std::set<pid_t> killed;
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
    if (i == 1) std::ofstream(faults) << R"({"attach_delay_s": 5})";
    auto answer = start_busy_run(folder);
    kill_new_workers();
    if (i == 1) kill_new_workers();
    EXPECT_EQ(answer.get().status, 200);
  }
  fs::remove(faults);
  brevane::net::HttpClient http({.timeout_s = 60});
  const nlohmann::json run = {{"code", "def run(app):\n    return 1\n"}};
  ASSERT_EQ(http.post_json(folder.url("runner") + "/v1/run", run, folder.runner_token()).status, 503);
  const auto status = folder.run({"status", "--no-color"});
  const auto row = status.stdout_text.find("WARN  Local runner ");
  ASSERT_NE(row, std::string::npos) << status.stdout_text;
  const std::string line = status.stdout_text.substr(row, status.stdout_text.find('\n', row) - row);
  EXPECT_NE(line.find("degraded: worker_crash_loop"), std::string::npos) << line;
  EXPECT_NE(status.returncode, 0);
}

// --- Bad optional files ------------------------------------------------------------

TEST(ServiceLifecycle, BadBytesInGostFilesAreSkipped) {
  Folder folder(Kb::copied);
  const fs::path gost = folder.app() / "data" / "gost";
  for (const char* name : {"current_catalog.csv", "edges.csv", "inventory.csv", "obsolete_catalog.csv"}) {
    std::ofstream(gost / name, std::ios::app) << "\xff\xfe\n";
  }
  std::ofstream(gost / "text_chunks.jsonl", std::ios::app) << "{\"text\": \"\xff\"}\n";
  const std::string report = read_file(gost / "currency_report.md");
  std::ofstream(gost / "currency_report.md", std::ios::trunc) << report << "ГОСТ" << std::string("\xd0");
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--no-runner", "--quiet"}).returncode, 0);
  const std::string context = folder.url("context");
  brevane::net::HttpClient http({.timeout_s = 30});
  for (const char* path : {"/v1/gost/search?q=2.104", "/v1/gost/2.104-68", "/v1/gost/report",
                           "/v1/gost/text-search?q=%D0%B3%D0%BE%D1%81%D1%82"}) {
    EXPECT_LT(http.get(context + path).status, 500) << path;
  }
  EXPECT_EQ(http.post_json(context + "/v1/verify-code", {{"code", "def run(app):\n    return app.ActiveDocument\n"}}).status,
            200);
  const std::string log = read_file(folder.app() / ".tmp" / "logs" / "hosted.err.log");
  EXPECT_NE(log.find("not valid UTF-8 in " + (gost / "edges.csv").string()), std::string::npos) << log;
}

// --- Files of the log and the configuration --------------------------------------

// A small tmpfs, unmounted when it ends; mounting needs root.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& where) : where_(where) {
    fs::create_directories(where_);
    mounted_ = pm::run_hidden({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", where_.string()}, {}).returncode == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) pm::run_hidden({"umount", "-l", where_.string()}, {});
  }
  bool mounted() const { return mounted_; }
  // Fills the file system up to its last byte.
  void fill() const {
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
  Folder folder(Kb::linked, {{"ZURAZA_LOG_DIR", (mount_point.path() / "logs").string()}});
  ASSERT_EQ(folder.run({"up", "--app-dir", folder.app().string(), "--no-runner", "--quiet"}).returncode, 0);
  const std::string context = folder.url("context");
  brevane::net::HttpClient http({.timeout_s = 10});
  auto ask = [&](const std::string& id) {
    http.get(context + "/v1/symbol/IApplication.ActiveDocument", {{"X-Request-ID", id}});
  };
  ask("req_before");
  logs.fill();
  for (int i = 0; i < 40; ++i) ask("req_full_" + std::to_string(i));
  logs.make_room();
  for (int i = 0; i < 5; ++i) ask("req_after_" + std::to_string(i));
  std::set<std::string> parsed_ids;
  std::istringstream lines(read_file(mount_point.path() / "logs" / "hosted_events.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) parsed_ids.insert(record.value("request_id", ""));
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(parsed_ids.contains("req_after_" + std::to_string(i))) << i;
}

// The command runs in a folder of its own, not in the application folder.
TEST(ServiceLifecycle, DetailsAndAnalyticsFollowTheApplicationFolder) {
  Folder folder;
  std::string script = "def run(app):\n";
  for (int i = 0; i < 20; ++i) script += "    app.NoSuchMember" + std::to_string(i) + "\n";
  const auto verify = folder.run({"verify", "--file", folder.write("bad.py", script).string()});
  const std::string marker = "Details: ";
  const auto at = verify.stdout_text.find(marker);
  ASSERT_NE(at, std::string::npos) << verify.stdout_text << verify.stderr_text;
  const std::string path = verify.stdout_text.substr(at + marker.size(), verify.stdout_text.find('\n', at) - at - marker.size());
  EXPECT_TRUE(path.starts_with((folder.app() / ".tmp" / "feedback").string())) << path;
  EXPECT_TRUE(fs::exists(path)) << path;

  const auto analytics = folder.run({"analytics", "--json-out"});
  ASSERT_EQ(analytics.returncode, 0) << analytics.stderr_text;
  const auto summary = nlohmann::json::parse(analytics.stdout_text);
  EXPECT_GT(summary.value("total_events", 0), 0) << analytics.stdout_text;
  EXPECT_EQ(summary["log_dir"], (folder.app() / ".tmp" / "logs").string());
}

TEST(ServiceLifecycle, ConfigureRemovesTheTemporariesOfAnInterruptedSave) {
  Folder folder;
  const fs::path config_dir = folder.app().parent_path() / "config" / "BREVANE";
  fs::create_directories(config_dir);
  pm::Child ended = pm::popen_hidden({"true"}, {});
  const pid_t dead = ended.pid();
  ended.wait();
  const fs::path left = config_dir / (".config.json." + std::to_string(dead) + ".0.tmp");
  std::ofstream(left) << "{";
  const auto done = folder.run({"configure", "--hosted-url", "http://127.0.0.1:9"});
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(config_dir / "config.json"));
}

}  // namespace
