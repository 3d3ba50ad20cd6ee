// The `brevane` command of the application folder, started as a user would:
// its standard streams and exit status.
#include "brevane/config/secrets.h"
#include "brevane/net/client/http_client.h"
#include "brevane/process/process_manager.h"
#include "testing/app_folder.h"
#include "testing/child_environment.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>

namespace {

using brevane::process_manager::CompletedProcess;
using brevane::process_manager::RunOptions;
using testing_support::TempDir;

// Runs the built command with a 30 second limit and captures both streams. Unlike Workspace::run
// it leaves options.env unset and sets up no configuration folder, so it serves the commands whose
// answer here needs neither settings nor running services. The arguments are taken by value, so
// putting the program path in front does not touch the caller's list.
CompletedProcess brevane(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(BREVANE_TEST_APP_DIR) + "/brevane");
  RunOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(30);
  return brevane::process_manager::run_hidden(args, options);
}

const std::string FIXTURE_LOGS = std::string(BREVANE_SOURCE_DIR) + "/tests/fixtures/analytics";

TEST(BrevaneCommand, UsageErrorsExitTwoWithNothingOnStandardOutput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"frobnicate"}, {"config"}, {"--json-out", "doctor"}, {"sdk", "--section", "x"}}) {
    const auto done = brevane(args);
    EXPECT_EQ(done.returncode, 2);
    EXPECT_EQ(done.stdout_text, "");
    EXPECT_NE(done.stderr_text.find("usage: brevane"), std::string::npos) << done.stderr_text;
  }
  const auto help = brevane({"--help"});
  EXPECT_EQ(help.returncode, 0);
  EXPECT_NE(help.stdout_text.find("restart"), std::string::npos);
}

// A slip in the command line is named, with the nearest command where there is one.
TEST(BrevaneCommand, UsageErrorsNameTheWordThatIsWrong) {
  // Each pair holds the arguments and the end of the expected error text. A near miss gets a
  // suggestion, whether a letter is missing (symbl) or two are swapped (smybol). An option named
  // like a command points to that command, and an option placed too early is told where it
  // belongs. The word reload gets no suggestion although reload-graph exists; the full list of
  // actions is printed instead.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"symbl", "X"}, "brevane: error: 'symbl' is not a brevane command (did you mean symbol?)\n"},
      {{"smybol", "X"}, "brevane: error: 'smybol' is not a brevane command (did you mean symbol?)\n"},
      {{"frobnicate"}, "brevane: error: 'frobnicate' is not a brevane command; see brevane --help\n"},
      {{"--version"}, "brevane: error: --version is not an option of brevane (did you mean the command version?)\n"},
      {{"--json-out", "doctor"},
       "brevane: error: --json-out is not an option of brevane itself; options follow the command word "
       "(brevane <command> --json-out)\n"},
      {{"run", "--setup", "ensure_3d_doc", "--code", "x"}, "brevane: error: unrecognized arguments: --code x\n"},
      {{"config", "shw"}, "brevane: error: 'shw' is not an action of brevane config (did you mean show?)\n"},
      {{"admin", "--json-out", "stat"}, "brevane: error: 'stat' is not an action of brevane admin (did you mean state?)\n"},
      {{"admin", "--hosted-url", "http://127.0.0.1:9", "reload"},
       "brevane: error: 'reload' is not an action of brevane admin (the actions are state, reload-graph, clear-gencache, "
       "shutdown)\n"},
  };
  for (const auto& [args, message] : cases) {
    const auto done = brevane(args);
    EXPECT_EQ(done.returncode, 2);
    EXPECT_EQ(done.stdout_text, "");
    // Only the end is compared because the usage text stands before the error line.
    EXPECT_TRUE(done.stderr_text.ends_with(message)) << done.stderr_text;
  }
}

// A setup step the runner does not have is refused before anything is sent,
// as a usage error.
TEST(BrevaneCommand, AnUnknownSetupStepIsOneLineNamingTheValidSteps) {
  const std::string steps =
      "zuraza_running, close_all, ensure_3d_doc, doc_3d_opened, ensure_part_doc, ensure_drawing_doc, ensure_assembly_doc";
  // The step arrives in four ways: as a plain word, inside a JSON array, through a repeated
  // --step, and through check. Where a valid step comes first, as close_all does in the array, the
  // message still names just bogus_step.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "--setup", "bogus_step"}, {"run", "--setup", R"(["close_all", "bogus_step"])"},
        {"setup", "--step", "zuraza_running", "--step", "bogus_step"},
        {"check", "--task", "t", "--file", "x.py", "--setup", "bogus_step"}}) {
    const auto done = brevane(args);
    EXPECT_EQ(done.returncode, 2) << testing::PrintToString(args);
    EXPECT_EQ(done.stdout_text, "");
    // The whole of standard error is compared, so this refusal must come without the usage text
    // that precedes the parser's own errors. The list of steps must also keep its order.
    EXPECT_EQ(done.stderr_text, "unknown setup step 'bogus_step'; the setup steps are " + steps + "\n");
  }
}

TEST(BrevaneCommand, SdkPrintsTheDocumentationAsTextOrJson) {
  const auto text = brevane({"sdk", "--section", "cli"});
  EXPECT_EQ(text.returncode, 0);
  EXPECT_TRUE(text.stdout_text.starts_with("# CLI Reference\n\nCommon commands:\n")) << text.stdout_text;
  EXPECT_TRUE(text.stdout_text.ends_with("(never with NO_COLOR or --no-color).\n")) << text.stdout_text;
  const auto json = brevane({"sdk", "--json-out", "--section", "security"});
  ASSERT_EQ(json.returncode, 0);
  // The raw text is checked before it is parsed, because the two-space indent and name as the
  // first key of a section are lost once the JSON is an object.
  EXPECT_TRUE(json.stdout_text.starts_with("{\n  \"sections\": [\n    {\n      \"name\": \"security\","));
  EXPECT_EQ(nlohmann::json::parse(json.stdout_text)["sections"][0]["title"], "Security And Limits");
}

// What `brevane sdk` and `brevane --help` say holds for this build.
TEST(BrevaneCommand, SdkAndHelpDescribeThisBuild) {
  const auto sdk = brevane({"sdk"});
  ASSERT_EQ(sdk.returncode, 0);
  // These phrases must be absent from the printed documentation, and those in the next loop must
  // be present. Both are matched as plain substrings, so rewording the documentation can fail this
  // test even when its meaning stays the same.
  for (const char* untrue : {"Windows", "brevane-mcp", "from brevane import", "Python SDK", ":8000", "brvn."}) {
    EXPECT_EQ(sdk.stdout_text.find(untrue), std::string::npos) << untrue;
  }
  for (const char* fact :
       {"./brevane up", "serve.run_server combined --port 0", "runner_service.app --port 8765",
        "#include \"brevane/client/client.h\"", "brevane-runtime/brevane-runtime brevane.mcp_server", "Secret Service",
        "credentials.json (mode 0600)", "zuraza_context", "zuraza_verify_code", "zuraza_verify_file", "zuraza_run_live",
        "zuraza_run_file", "zuraza_classify_runtime", "zuraza_check_file", "zuraza_introspect", "notification-area"}) {
    EXPECT_NE(sdk.stdout_text.find(fact), std::string::npos) << fact;
  }
  const auto help = brevane({"--help"});
  EXPECT_EQ(help.stdout_text.find("Windows"), std::string::npos) << help.stdout_text;
  EXPECT_NE(help.stdout_text.find("notification-area status icon"), std::string::npos);
  EXPECT_EQ(help.stdout_text.find("serve/, runner_service/"), std::string::npos);
}

TEST(BrevaneCommand, AnalyticsAsTextJsonOrPage) {
  const auto text = brevane({"analytics", "--log-dir", FIXTURE_LOGS});
  EXPECT_EQ(text.returncode, 0);
  EXPECT_NE(text.stdout_text.find("\nevents: 17 errors: 3\n"), std::string::npos) << text.stdout_text;
  const auto json = brevane({"analytics", "--json-out", "--log-dir", FIXTURE_LOGS});
  EXPECT_EQ(nlohmann::json::parse(json.stdout_text)["unique_code_hashes"], 6);
  TempDir tmp;
  // The folder "out" is not created by the test, so the command has to make the missing parent
  // itself.
  const std::string page = (tmp.path() / "out" / "analytics.html").string();
  // With both options given, --html-out wins over --json-out: the report goes to the page and
  // standard output holds just its path.
  const auto html = brevane({"analytics", "--json-out", "--log-dir", FIXTURE_LOGS, "--html-out", page});
  EXPECT_EQ(html.returncode, 0);
  EXPECT_EQ(html.stdout_text, page + "\n");
  EXPECT_TRUE(std::filesystem::exists(page));
  // An empty --html-out counts as not given, so the plain text report is printed and no page path.
  const auto empty = brevane({"analytics", "--html-out", "", "--log-dir", FIXTURE_LOGS});
  EXPECT_TRUE(empty.stdout_text.starts_with("log_dir: "));
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The command with its own configuration folder and an application folder
// that runs the real runtime over the bundled knowledge base.
class Workspace {
 public:
  Workspace() { testing_support::link_real_runtime(app()); }
  // Stops whatever a test left running in app(). The destructor body runs before tmp_ is
  // destroyed, so the folder still exists while the services shut down. The result is ignored,
  // since many tests start nothing or have already run down themselves.
  ~Workspace() { run({"down", "--app-dir", app().string()}); }
  fs::path app() const { return tmp_.path() / "app"; }
  fs::path config_home() const { return tmp_.path() / "config"; }
  // The program comes from BREVANE_TEST_APP_DIR, not from app(), so a test that means this
  // workspace's services must pass --app-dir or set ZURAZA_APP_DIR. Entries in env are written
  // last and therefore replace both inherited values and the configuration folder set just before
  // them.
  CompletedProcess run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) const {
    args.insert(args.begin(), std::string(BREVANE_TEST_APP_DIR) + "/brevane");
    RunOptions options;
    options.capture_output = true;
    options.timeout = std::chrono::seconds(90);
    options.env = testing_support::isolated_environment(brevane::process_manager::current_environment());
    (*options.env)["XDG_CONFIG_HOME"] = config_home().string();
    for (const auto& [name, value] : env) (*options.env)[name] = value;
    return brevane::process_manager::run_hidden(args, options);
  }
  // Runs a shell command line in the same environment as run, for cases that need a
  // pseudo-terminal. There is no env parameter: a variable goes in front of the command, as in
  // NO_COLOR=1 script. The text is read by the shell, so its quoting is up to the caller.
  CompletedProcess run_shell(const std::string& command) const {
    RunOptions options;
    options.capture_output = true;
    options.timeout = std::chrono::seconds(90);
    options.env = testing_support::isolated_environment(brevane::process_manager::current_environment());
    (*options.env)["XDG_CONFIG_HOME"] = config_home().string();
    return brevane::process_manager::run_hidden({"/bin/sh", "-c", command}, options);
  }

 private:
  // Holds both the application folder and the configuration folder, so two Workspace objects share
  // neither services nor settings.
  TempDir tmp_;
};

TEST(BrevaneCommand, ConfigureThenShowWithTokensKeptOutOfTheFile) {
  Workspace ws;
  // The address is given with a trailing slash and is expected back without it.
  const auto configured = ws.run({"configure", "--hosted-url", "http://127.0.0.1:9/", "--api-key", "ключ-1"});
  ASSERT_EQ(configured.returncode, 0) << configured.stderr_text;
  const fs::path file = ws.config_home() / "BREVANE" / "config.json";
  EXPECT_EQ(configured.stdout_text, file.string() + "\n");
  const auto shown = ws.run({"config", "show"});
  EXPECT_EQ(shown.returncode, 0);
  // show writes the JSON to standard output and the path line to standard error, which is what
  // lets the output be parsed as it stands.
  const auto json = nlohmann::json::parse(shown.stdout_text);
  EXPECT_EQ(json["hosted_url"], "http://127.0.0.1:9");
  // The key was given to configure, yet the settings show null, because tokens are kept apart from
  // config.json.
  EXPECT_TRUE(json["api_key"].is_null());
  EXPECT_EQ(shown.stderr_text, "path: " + file.string() + "\n");
  EXPECT_EQ(ws.run({"config", "path"}).stdout_text, file.string() + "\n");
  // The text is valid JSON but not an object. The command must fail with status 1 and a single
  // line, which the newline count below checks. The temporary stream is closed at the end of this
  // statement, so the file is complete before the next command reads it.
  std::ofstream(file) << "[1]";
  const auto broken = ws.run({"config", "show"});
  EXPECT_EQ(broken.returncode, 1);
  EXPECT_EQ(std::count(broken.stderr_text.begin(), broken.stderr_text.end(), '\n'), 1) << broken.stderr_text;
}

// Returns the exact bytes of a file, without newline translation, so that key order and
// indentation can be compared. A file that cannot be opened gives an empty string rather than an
// error.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// configure writes what it is given and keeps what the file held; an address
// it was not given never becomes one the user gave.
TEST(BrevaneCommand, ConfigureWritesOnlyTheValuesItIsGiven) {
  Workspace ws;
  const fs::path file = ws.config_home() / "BREVANE" / "config.json";
  ASSERT_EQ(ws.run({"configure", "--timeout-s", "90"}).returncode, 0);
  // Nothing but the given value is in the file: defaults for the other settings are not written
  // out.
  EXPECT_EQ(file_text(file), "{\n  \"timeout_s\": 90\n}\n");

  // The file is replaced with one that holds chat_hf, which the next command line does not
  // mention, ahead of timeout_s. Both must survive the rewrite, but chat_hf moves behind the other
  // settings.
  std::ofstream(file, std::ios::trunc) << R"({"chat_hf": "org/model", "timeout_s": 90})";
  const auto given = ws.run({"configure", "--runner-url", " http://127.0.0.1:7/ ", "--hosted-url", "",
                             "--api-key", "ключ", "--cache-disabled"});
  ASSERT_EQ(given.returncode, 0) << given.stderr_text;
  EXPECT_EQ(file_text(file),
            "{\n  \"hosted_url\": \"\",\n  \"runner_url\": \"http://127.0.0.1:7\",\n  \"api_key\": null,\n"
            "  \"timeout_s\": 90,\n  \"cache_enabled\": false,\n  \"chat_hf\": \"org/model\"\n}\n");
  // The file shows null for api_key, so the real value is looked up directly in the credentials
  // file beside it. This also checks that text outside ASCII comes back unchanged.
  EXPECT_EQ(brevane::config::FileSecretStore(file.parent_path() / "credentials.json").read_secret("api_key"), "ключ");
  const auto shown = nlohmann::json::parse(ws.run({"config", "show"}).stdout_text);
  EXPECT_EQ(shown["hosted_url"], "http://127.0.0.1:8000");  // blank reads as the default
}

// A credentials file whose tokens cannot be read is named by the commands
// that read it; configure keeps it aside before it writes a new one.
TEST(BrevaneCommand, ADamagedCredentialsFileIsNamedAndKeptAside) {
  Workspace ws;
  const fs::path credentials = ws.config_home() / "BREVANE" / "credentials.json";
  fs::create_directories(credentials.parent_path());
  // The outer closing brace is left out, so the text breaks off before the JSON is complete.
  std::ofstream(credentials) << R"({"BREVANE/api_key": {"user": "BREVANE", "blob": "4b00"})";
  const std::string named = "brevane: warning: credentials file is not valid JSON: " + credentials.string() +
                            "; no token stored there is read\n";
  // logs reads the credentials and so prints the warning, but the damage does not stop it: the
  // status stays 0. config show, run a little further down, must not mention the credentials file.
  const auto logs = ws.run({"logs", "--app-dir", ws.app().string(), "--tail", "1"});
  EXPECT_EQ(logs.returncode, 0) << logs.stderr_text;
  EXPECT_EQ(logs.stderr_text, named);
  EXPECT_EQ(ws.run({"config", "show"}).stderr_text.find("credentials"), std::string::npos);

  const auto configured = ws.run({"configure", "--runner-token", "T"});
  ASSERT_EQ(configured.returncode, 0) << configured.stderr_text;
  EXPECT_EQ(configured.stderr_text, "brevane configure: credentials file is not valid JSON: " + credentials.string() +
                                        "; kept it aside as " + credentials.string() + ".damaged\n");
  // The damaged text is kept byte for byte, so a token in it could still be recovered by hand.
  EXPECT_EQ(file_text(credentials.string() + ".damaged"), R"({"BREVANE/api_key": {"user": "BREVANE", "blob": "4b00"})");
  EXPECT_EQ(brevane::config::FileSecretStore(credentials).read_secret("runner_token"), "T");
  // The new credentials file can be read, so the same command that warned before now leaves
  // standard error empty.
  EXPECT_EQ(ws.run({"logs", "--app-dir", ws.app().string(), "--tail", "1"}).stderr_text, "");

  // A second damaged file is kept beside the first.
  std::ofstream(credentials, std::ios::trunc) << "[]";
  // This time the file is valid JSON of the wrong type, which counts as damage too. The name
  // ending in .damaged is already taken, so this copy gets .damaged.1 and the first one is not
  // overwritten.
  const auto again = ws.run({"configure", "--admin-token", "A"});
  EXPECT_NE(again.stderr_text.find("must be a JSON object"), std::string::npos) << again.stderr_text;
  EXPECT_EQ(file_text(credentials.string() + ".damaged.1"), "[]");
  EXPECT_TRUE(fs::exists(credentials.string() + ".damaged"));
}

TEST(BrevaneCommand, UpStatusLogsDown) {
  Workspace ws;
  const std::string app = ws.app().string();
  // Only the context service is started, which is why the runner's log is expected to be
  // unavailable further down. --quiet removes the "==>" progress lines, so the output begins with
  // the result.
  const auto up = ws.run({"up", "--app-dir", app, "--no-runner", "--quiet"});
  EXPECT_EQ(up.returncode, 0) << up.stdout_text << up.stderr_text;
  EXPECT_TRUE(up.stdout_text.starts_with("OK    Context service")) << up.stdout_text;
  EXPECT_EQ(up.stdout_text.find("==>"), std::string::npos);

  const auto status = ws.run({"status", "--no-color", "--app-dir", app});
  EXPECT_EQ(status.returncode, 2);  // usage error: status has no --app-dir
  // The exit status is not compared with a fixed number; it is kept to be compared with that of
  // the JSON form below, as both must judge the same state alike.
  const auto table = ws.run({"status", "--no-color"});
  EXPECT_NE(table.stdout_text.find("ZURAZA install: ["), std::string::npos) << table.stdout_text;
  // Into a pipe: no colour codes, asked for or not.
  const auto piped = ws.run({"status"});
  EXPECT_NE(piped.stdout_text.find("Context service"), std::string::npos) << piped.stdout_text;
  EXPECT_EQ(piped.stdout_text.find('\x1b'), std::string::npos);
  // On a terminal: colour, unless NO_COLOR or --no-color says otherwise.
  const std::string command = std::string(BREVANE_TEST_APP_DIR) + "/brevane status";
  EXPECT_NE(ws.run_shell("script -qec '" + command + "' /dev/null").stdout_text.find("\x1b["), std::string::npos);
  EXPECT_EQ(ws.run_shell("NO_COLOR=1 script -qec '" + command + "' /dev/null").stdout_text.find('\x1b'), std::string::npos);
  EXPECT_EQ(ws.run_shell("script -qec '" + command + " --no-color' /dev/null").stdout_text.find('\x1b'), std::string::npos);
  const auto status_json = ws.run({"status", "--json-out"});
  const auto record = nlohmann::json::parse(status_json.stdout_text);
  EXPECT_EQ(record["components"][0]["key"], "hosted");
  EXPECT_TRUE(record.contains("zuraza_install"));
  EXPECT_EQ(status_json.returncode, table.returncode);

  const auto logs = ws.run({"logs", "--app-dir", app, "--tail", "2"});
  EXPECT_EQ(logs.returncode, 0);
  // Every file gets its heading even when it cannot be read. The reason then stands where the tail
  // would be, and the command still exits with 0.
  EXPECT_NE(logs.stdout_text.find("==> " + app + "/.tmp/logs/hosted.err.log\n"), std::string::npos) << logs.stdout_text;
  EXPECT_NE(logs.stdout_text.find("==> " + app + "/.tmp/logs/runner.err.log\n(unavailable: "), std::string::npos);
  EXPECT_NE(logs.stdout_text.find("==> " + app + "/.tmp/logs/combined.err.log\n"), std::string::npos);
  // A heading starts with "==>", which has two equal signs, so 14 of them mean 7 headings, the
  // same number of files that the JSON form lists. An equal sign in one of the log tails would
  // upset this count.
  EXPECT_EQ(std::count(logs.stdout_text.begin(), logs.stdout_text.end(), '='), 14);
  const auto logs_json = nlohmann::json::parse(ws.run({"logs", "--app-dir", app, "--tail", "2", "--json-out"}).stdout_text);
  ASSERT_EQ(logs_json["files"].size(), 7u);
  EXPECT_EQ(logs_json["files"][2]["path"], app + "/.tmp/logs/hosted.err.log");
  EXPECT_TRUE(logs_json["files"][3]["tail"].get<std::string>().starts_with("(unavailable: "));
  // Progress logs are no records: --json-out is a usage error there.
  for (const char* command : {"up", "down", "restart"}) {
    const auto refused = ws.run({command, "--app-dir", app, "--json-out"});
    EXPECT_EQ(refused.returncode, 2) << command;
    EXPECT_NE(refused.stderr_text.find("--json-out"), std::string::npos) << refused.stderr_text;
  }

  const auto down = ws.run({"down", "--app-dir", app});
  EXPECT_EQ(down.returncode, 0);
  EXPECT_NE(down.stdout_text.find("hosted: stopped pid="), std::string::npos) << down.stdout_text;
  // The command line is well formed and the folder is what is wrong, so the status is 1 and not
  // the 2 of a usage error.
  const auto missing = ws.run({"down", "--app-dir", (ws.app() / "nope").string()});
  EXPECT_EQ(missing.returncode, 1);
  EXPECT_NE(missing.stderr_text.find("has neither source runtime"), std::string::npos);
}

}  // namespace

namespace {

TEST(BrevaneCommand, PromoteRunsInAnApplicationFolderWithoutLogs) {
  Workspace ws;
  const auto done = ws.run({"promote-runs", "--app-dir", ws.app().string(), "--validation-file",
                            (ws.app() / "validation.jsonl").string()});
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_EQ(done.stdout_text, "promoted=0 skipped_existing=0 runner_passes=0\n");
  // The validation file may be missing or empty; both mean that nothing was promoted.
  EXPECT_FALSE(fs::exists(ws.app() / "validation.jsonl") && fs::file_size(ws.app() / "validation.jsonl") > 0);
  const auto json = ws.run({"promote-runs", "--json-out", "--app-dir", ws.app().string(), "--validation-file",
                            (ws.app() / "validation.jsonl").string()});
  EXPECT_EQ(nlohmann::json::parse(json.stdout_text)["runner_passes"], 0);
}

}  // namespace

namespace {

// The combined server's runner entry, from the discovery file of `app`.
nlohmann::json runner_entry(const fs::path& app) {
  std::ifstream in(app / ".tmp" / "run" / "services.json");
  return nlohmann::json::parse(in)["runner"];
}
std::string runner_url(const fs::path& app) { return runner_entry(app)["url"].get<std::string>(); }
// Builds the header that opens the runner, using the token it published in the same entry as its
// address.
brevane::net::Headers runner_token(const fs::path& app) {
  return {{"X-Runner-Token", runner_entry(app)["token"].get<std::string>()}};
}

TEST(BrevaneCommand, PromoteRunsFromRealLiveRunsOnce) {
  Workspace ws;
  const std::string app = ws.app().string();
  const auto up = ws.run({"up", "--app-dir", app, "--quiet"});
  ASSERT_EQ(up.returncode, 0) << up.stdout_text << up.stderr_text;
  brevane::net::HttpClient http({.timeout_s = 60});
  // Two jobs are sent straight to the runner, one that passes and one that uses a member that does
  // not exist. Both get HTTP status 200, so the outcome has to be read from the status field in
  // the body.
  const auto passing = http.post_json(runner_url(ws.app()) + "/v1/run",
                                      {{"code", "def run(app):\n    return app.Documents.Count\n"}, {"job_id", "job_pass"}},
                                      runner_token(ws.app()));
  ASSERT_EQ(passing.status, 200) << passing.body;
  ASSERT_EQ(passing.json()["status"], "pass") << passing.body;
  const auto failing = http.post_json(runner_url(ws.app()) + "/v1/run",
                                      {{"code", "def run(app):\n    return app.NoSuchMember7\n"}, {"job_id", "job_fail"}},
                                      runner_token(ws.app()));
  ASSERT_EQ(failing.status, 200);
  ASSERT_NE(failing.json()["status"], "pass");

  const std::string validation = (ws.app() / "validation.jsonl").string();
  // Of the two jobs just the passing one counts, which gives promoted=1 and runner_passes=1. The
  // second call sees the same pass, finds it already in the validation file and reports it as
  // skipped.
  const auto first = ws.run({"promote-runs", "--app-dir", app, "--validation-file", validation});
  EXPECT_EQ(first.stdout_text, "promoted=1 skipped_existing=0 runner_passes=1\n") << first.stderr_text;
  const auto again = ws.run({"promote-runs", "--app-dir", app, "--validation-file", validation});
  EXPECT_EQ(again.stdout_text, "promoted=0 skipped_existing=1 runner_passes=1\n");
  std::ifstream rows(validation);
  // One newline means one row, so the repeated call appended nothing.
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(rows), std::istreambuf_iterator<char>(), '\n'), 1);

  // Without the runner's token nothing runs; the command line finds it in the discovery file.
  EXPECT_EQ(http.post_json(runner_url(ws.app()) + "/v1/run", {{"code", "def run(app):\n    return 1\n"}}).status, 401);
  const fs::path script = ws.app() / "count.py";
  std::ofstream(script) << "def run(app):\n    return app.Documents.Count\n";
  // No address, token or --app-dir is given: ZURAZA_APP_DIR leads the command to the folder whose
  // discovery file holds them.
  const auto cli = ws.run({"run", "--file", script.string()}, {{"ZURAZA_APP_DIR", app}});
  EXPECT_EQ(cli.returncode, 0) << cli.stdout_text << cli.stderr_text;
}

}  // namespace

namespace {

// A worker that dies under a script is met again only by a script that reads.
TEST(BrevaneCommand, AScriptThatMayChangeTheDocumentIsNotRerunAfterItsWorkerDied) {
  Workspace ws;
  const std::map<std::string, std::string> env = {{"ZURAZA_APP_DIR", ws.app().string()}};
  // Hashing a deeply nested tuple overflows the worker's stack.
  const std::string crash = "    t = ()\n    for _ in range(1000000):\n        t = (t,)\n    return hash(t)\n";
  // This script adds a document before it crashes, so the number of documents tells how often it
  // ran.
  const fs::path add = ws.app() / "add_then_crash.py";
  std::ofstream(add) << "def run(app):\n    app.Documents.Add(1)\n" + crash;
  const fs::path read = ws.app() / "read_then_crash.py";
  std::ofstream(read) << "def run(app):\n    app.Documents.Count\n" + crash;
  const fs::path count = ws.app() / "count.py";
  std::ofstream(count) << "def run(app):\n    return app.Documents.Count\n";
  // Asks the application for its document count through an ordinary run. Checks inside use EXPECT
  // because a lambda that returns a value cannot use ASSERT.
  const auto documents = [&] {
    const auto done = ws.run({"run", "--file", count.string(), "--return-mode", "json_safe", "--json-out"}, env);
    EXPECT_EQ(done.returncode, 0) << done.stdout_text << done.stderr_text;
    return nlohmann::json::parse(done.stdout_text)["result_json"];
  };
  // Sets the starting point: the count must be 0 here, or the 1 expected after the crash would
  // prove nothing.
  ASSERT_EQ(ws.run({"reset"}, env).returncode, 0);
  ASSERT_EQ(documents(), 0);

  // The risk has to be named, since run defaults to read and a script with that risk is the kind
  // that is run again.
  const auto created = ws.run({"run", "--file", add.string(), "--risk", "create"}, env);
  EXPECT_EQ(created.returncode, 2);
  EXPECT_NE(created.stdout_text.find("worker died"), std::string::npos) << created.stdout_text;
  EXPECT_NE(created.stdout_text.find("the script was not rerun: its risk is 'create'"), std::string::npos)
      << created.stdout_text;
  // The count goes from 0 to 1; a rerun would have made it 2. It also shows that the document
  // outlives the worker that added it.
  EXPECT_EQ(documents(), 1) << "the script ran once";

  // Without --risk the script counts as reading, so it is tried again on a new worker. It crashes
  // there as well, so the check is on the restart warning and not on a result.
  const auto reread = ws.run({"run", "--file", read.string(), "--json-out"}, env);
  const auto answer = nlohmann::json::parse(reread.stdout_text);
  EXPECT_EQ(answer["warnings"], nlohmann::json::array({"runner worker restarted"})) << reread.stdout_text;
}

}  // namespace

namespace {

// An address the user gave is the one asked; only without one do the local
// services start by themselves.
TEST(BrevaneCommand, AnAddressTheUserGaveIsTheAddressUsed) {
  Workspace ws;
  const std::map<std::string, std::string> env = {{"ZURAZA_APP_DIR", ws.app().string()}};
  const std::string config_file = (ws.config_home() / "BREVANE" / "config.json").string();
  // All the messages end with this sentence; the part before it names the address and where it was
  // set.
  const std::string tail = "; the local services are started only when no address is set\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // ZURAZA_APP_DIR is set in all three cases, so local services could be started; it is the given
  // address that prevents it. The sources are two options and an environment variable, and the
  // setting in config.json follows below. The runner address is given as /run/ and reported as
  // /run.
  const std::vector<Case> cases = {
      {{"symbol", "IApplication", "--hosted-url", "http://127.0.0.1:9/ctx"}, env,
       "hosted service unavailable: nothing answers at http://127.0.0.1:9/ctx, the address given explicitly (--hosted-url)"},
      {{"reset", "--runner-url", "http://127.0.0.1:9/run/"}, env,
       "runner service unavailable: nothing answers at http://127.0.0.1:9/run, the address given explicitly (--runner-url)"},
      {{"symbol", "IApplication"}, {{"ZURAZA_APP_DIR", ws.app().string()}, {"ZURAZA_CONTEXT_URL", "http://127.0.0.1:9"}},
       "hosted service unavailable: nothing answers at http://127.0.0.1:9, the address in ZURAZA_CONTEXT_URL"},
  };
  for (const auto& c : cases) {
    const auto done = ws.run(c.args, c.env);
    EXPECT_EQ(done.returncode, 2) << done.stdout_text;
    EXPECT_EQ(done.stdout_text, "");
    EXPECT_EQ(done.stderr_text, c.error + tail);
  }
  ASSERT_EQ(ws.run({"configure", "--hosted-url", "http://127.0.0.1:9"}).returncode, 0);
  const auto configured = ws.run({"symbol", "IApplication"}, env);
  EXPECT_EQ(configured.stderr_text,
            "hosted service unavailable: nothing answers at http://127.0.0.1:9, the address in " + config_file + tail);
  // The discovery file is written when services start, so its absence after these four failures
  // shows that no command fell back to a local service.
  EXPECT_FALSE(fs::exists(ws.app() / ".tmp" / "run" / "services.json")) << "nothing was started";

  // Removing the configuration file takes away the last address, so the same command now starts
  // the local services and gets an answer.
  fs::remove(config_file);
  const auto started = ws.run({"symbol", "IApplication"}, env);
  EXPECT_EQ(started.returncode, 0) << started.stderr_text;
  EXPECT_TRUE(started.stdout_text.starts_with("IApplication: ")) << started.stdout_text;
}

// A refused credential names where it came from, never its value.
TEST(BrevaneCommand, ARefusedCredentialSaysWhichWasSent) {
  Workspace ws;
  const std::string app = ws.app().string();
  // The key is set for this one command only. The service keeps requiring it, while later commands
  // run without the variable and so have no key to send until one is configured or given.
  ASSERT_EQ(ws.run({"up", "--app-dir", app, "--quiet"}, {{"ZURAZA_API_KEY", "the-right-key"}}).returncode, 0);
  const std::map<std::string, std::string> env = {{"ZURAZA_APP_DIR", app}};
  const fs::path credentials = ws.config_home() / "BREVANE" / "credentials.json";
  const std::string runner = runner_url(ws.app());

  EXPECT_EQ(ws.run({"symbol", "IApplication"}, env).stderr_text,
            "invalid or missing X-API-Key (no API key was sent: none is given, set in ZURAZA_API_KEY, configured or "
            "stored)\n");
  EXPECT_EQ(ws.run({"reset"}, env).returncode, 0) << "the runner's published token opens it";

  // Stored tokens now take precedence over the one the runner published, so the reset that worked
  // a moment ago must be refused.
  ASSERT_EQ(ws.run({"configure", "--api-key", "stale-key", "--runner-token", "stale-token"}).returncode, 0);
  // The expected messages cover a stored key, a key on the command line that overrides the stored
  // one, and a stored runner token. The last also mentions the published token, because otherwise
  // nothing would explain why reset stopped working.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"symbol", "IApplication"},
       "invalid or missing X-API-Key (sent the API key stored by `brevane configure --api-key` in " +
           credentials.string() + ")\n"},
      {{"symbol", "IApplication", "--api-key", "typo"}, "invalid or missing X-API-Key (sent the API key given explicitly (--api-key))\n"},
      {{"reset"},
       "invalid or missing X-Runner-Token (sent the runner token stored by `brevane configure --runner-token` in " +
           credentials.string() + "; the runner at " + runner +
           " published a different token, used only when no runner token is set)\n"},
  };
  for (const auto& [args, message] : refused) {
    const auto done = ws.run(args, env);
    EXPECT_EQ(done.returncode, 2);
    EXPECT_EQ(done.stderr_text, message);
    // Both stored values begin with "stale", so one search covers the key and the runner token.
    EXPECT_EQ(done.stderr_text.find("stale"), std::string::npos) << "a token's value is never shown";
  }
  EXPECT_EQ(ws.run({"symbol", "IApplication", "--api-key", "the-right-key"}, env).returncode, 0);

  // Replaces the credentials with JSON that breaks off after the first key. The damage is then
  // expected twice: in the general warning, and as the reason why no API key was sent.
  std::ofstream(credentials) << "{\"BREVANE/api_key\": ";
  const std::string damage = "credentials file is not valid JSON: " + credentials.string();
  EXPECT_EQ(ws.run({"symbol", "IApplication"}, env).stderr_text,
            "brevane: warning: " + damage + "; no token stored there is read\n" +
                "invalid or missing X-API-Key (no API key was sent: " + damage + ")\n");
}

}  // namespace

namespace {

// The analytics of real services' logs: one row per route, and the
// runner's risks never counted as backends.
TEST(BrevaneCommand, AnalyticsGroupsEndpointsByRouteAndCountsOnlyRealBackends) {
  Workspace ws;
  const std::map<std::string, std::string> env = {{"ZURAZA_APP_DIR", ws.app().string()}};
  // Four lookups of different names, INope among them, must end up as a count of 4 on one route.
  // The first of them also starts the local services, as no address is set.
  for (const char* name : {"IApplication", "IPart7", "IZurazaDocument3D", "INope"}) ws.run({"symbol", name}, env);
  ws.run({"members", "IPart7"}, env);
  ws.run({"search", "open a part"}, env);
  const fs::path script = ws.app() / "count.py";
  std::ofstream(script) << "def run(app):\n    return app.Documents.Count\n";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ws.run({"run", "--file", script.string()}, env).returncode, 0);

  const std::string logs = (ws.app() / ".tmp" / "logs").string();
  const auto done = ws.run({"analytics", "--json-out", "--log-dir", logs});
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  // The expected counts follow from the calls above: 4 for symbol, 1 for members and 2 for the two
  // runs of the script. The keys are route patterns, so {name} and {owner} are literal text in
  // them.
  const auto summary = nlohmann::ordered_json::parse(done.stdout_text);
  EXPECT_EQ(summary["by_endpoint"]["/ctx/v1/symbol/{name}"], 4) << summary["by_endpoint"].dump();
  EXPECT_EQ(summary["by_endpoint"]["/ctx/v1/members/{owner}"], 1);
  EXPECT_EQ(summary["by_endpoint"]["/run/v1/run"], 2);
  // IPart7 was used with both symbol and members, so it would show up here if either route were
  // logged under its concrete path.
  for (const auto& [endpoint, count] : summary["by_endpoint"].items()) {
    EXPECT_EQ(endpoint.find("IPart7"), std::string::npos) << endpoint;
  }
  // Both runs had the default risk, read, so a risk taken for a backend would appear under that
  // name.
  EXPECT_FALSE(summary["by_backend"].contains("read")) << summary["by_backend"].dump();
  EXPECT_TRUE(summary["by_backend"].contains("hybrid")) << summary["by_backend"].dump();
  const auto page = ws.run({"analytics", "--log-dir", logs, "--html-out", (ws.app() / "a.html").string()});
  std::ifstream in(ws.app() / "a.html");
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The page must show the same route and the same count of 4 as the JSON, and again no row for
  // read.
  EXPECT_NE(html.find("<tr><td>/ctx/v1/symbol/{name}</td><td>4</td></tr>"), std::string::npos);
  EXPECT_EQ(html.find("<td>read</td>"), std::string::npos);
}

}  // namespace
