// The services' outer walls through the real `brevane-runtime serve.run_server`:
// verify-code reports what the runner's sandbox refuses or cannot execute,
// bodies must be JSON (or a multipart upload where a route takes one), a
// context service does not serve the network without an API key, the tokens
// leave the service's environment, and the runtime files are private
// whatever the umask.
#include "launched_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace serve::api {
namespace {

namespace fs = std::filesystem;
using brevane::net::HttpClient;
using nlohmann::ordered_json;
using testing::LaunchedService;
using namespace std::chrono_literals;

struct Finding {
  const char* what;
  const char* code;  // the script: "def run(app):\n" + body
  const char* diagnostic;
  const char* name;
  int line;
  int col;
};

// For an attribute the column is that of its name, not of the whole expression: in "    return
// w.__builtins__" the w is at 11 and the name at 13. For imports, classes and calls, getattr
// included, it is the start of the statement or call. When adding a row, choose a name that
// identifies one finding, since a chain such as the second row's can produce several.
const Finding FINDINGS[] = {
    {"builtins of the COM module", "    return w.__builtins__['__import__']('os')\n", "SANDBOX_ATTRIBUTE",
     "__builtins__", 2, 13},
    {"subclasses of object", "    return ().__class__.__mro__[-1].__subclasses__()\n", "SANDBOX_ATTRIBUTE",
     "__class__", 2, 14},
    {"globals of cast", "    return cast.__globals__['__builtins__']\n", "SANDBOX_ATTRIBUTE", "__globals__", 2, 16},
    {"generator frames", "    g = (x for x in [1])\n    return g.gi_frame.f_back.f_globals\n", "SANDBOX_ATTRIBUTE",
     "f_globals", 3, 29},
    {"the application's class", "    return type(app).__mro__[1]\n", "SANDBOX_ATTRIBUTE", "__mro__", 2, 21},
    {"a traceback's frame",
     "    try:\n        1 / 0\n    except ZeroDivisionError as e:\n        return e.__traceback__.tb_frame\n",
     "SANDBOX_ATTRIBUTE", "tb_frame", 5, 31},
    {"a write", "    app._oleobj_ = None\n", "SANDBOX_ATTRIBUTE", "_oleobj_", 2, 8},
    {"an import", "    import math\n    return math.pi\n", "SANDBOX_IMPORT", "math", 2, 4},
    {"a class", "    class Box:\n        pass\n    return Box\n", "SANDBOX_CLASS", "Box", 2, 4},
    {"three-argument type", "    return type('X', (), {})\n", "SANDBOX_CLASS", "type", 2, 11},
    {"getattr of a written-out name", "    return getattr(cast, '__globals__')\n", "SANDBOX_ATTRIBUTE", "__globals__",
     2, 11},
};

// The tests of this suite share one running service, started before the first and stopped after
// the last, so none of them may stop it or depend on state left by another. The HTTP client is a
// plain member and is made anew for each test.
class HardenedContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new LaunchedService({.env = {{"ZURAZA_IDLE_TIMEOUT", "0"}}});
    // Waiting here means that no test can send a request before the service listens.
    url_ = service_->wait_for_url();
  }
  static void TearDownTestSuite() {
    // Deleting the object here, not at program exit, ends the shared service before later suites
    // launch their own.
    delete service_;
    service_ = nullptr;
  }
  static LaunchedService* service_;
  static std::string url_;
  HttpClient http{{.timeout_s = 120}};
};

LaunchedService* HardenedContext::service_ = nullptr;
std::string HardenedContext::url_;

// Returns the first diagnostic with this code, or null. The pointer leads into the array passed
// in, so that array must outlive it. An entry without a code reads as an empty string and is
// passed over.
const ordered_json* find_code(const ordered_json& diagnostics, const std::string& code) {
  for (const auto& d : diagnostics)
    if (d.value("code", "") == code) return &d;
  return nullptr;
}

TEST_F(HardenedContext, VerifyCodeFailsWhatTheSandboxRefuses) {
  for (const Finding& finding : FINDINGS) {
    // Names the row in any failure message, since all rows run through the same expectations.
    SCOPED_TRACE(finding.what);
    const std::string code = std::string("def run(app):\n") + finding.code;
    const ordered_json answer = http.post_json(url_ + "/v1/verify-code", {{"code", code}}).json();
    EXPECT_FALSE(answer["passed"]) << answer.dump();
    const ordered_json* d = nullptr;
    // An answer may list several diagnostics, so the row is matched by code and name together.
    // Without a break, the last match is the one checked.
    for (const auto& each : answer["diagnostics"])
      if (each.value("code", "") == finding.diagnostic && each.value("name", "") == finding.name) d = &each;
    ASSERT_NE(d, nullptr) << answer["diagnostics"].dump();
    EXPECT_EQ((*d)["severity"], "error");
    EXPECT_EQ((*d)["line"], finding.line);
    EXPECT_EQ((*d)["col"], finding.col);
    // The feedback text must mention the finding too, as an indented list entry with the code and
    // the line.
    EXPECT_NE(answer["feedback"].get<std::string>().find(std::string("  - ") + finding.diagnostic + " (line "),
              std::string::npos)
        << answer["feedback"];
  }
}

TEST_F(HardenedContext, TopLevelImportsAndClassesAreReportedAndPlainScriptsStillPass) {
  const ordered_json imports =
      http.post_json(url_ + "/v1/verify-code",
                     {{"code", "import math\nfrom os import path\ndef run(app):\n    return app.Visible\n"}})
          .json();
  EXPECT_FALSE(imports["passed"]);
  const ordered_json* first = find_code(imports["diagnostics"], "SANDBOX_IMPORT");
  ASSERT_NE(first, nullptr);
  // Comparing the whole object fixes each field and rules out extra ones. The message is copied
  // from the answer, so its wording stays free here, and the next check only asks that it mentions
  // __import__.
  EXPECT_EQ(*first, ordered_json({{"code", "SANDBOX_IMPORT"}, {"severity", "error"}, {"name", "math"},
                                  {"message", (*first)["message"]}, {"line", 1}, {"col", 0}}));
  EXPECT_NE((*first)["message"].get<std::string>().find("__import__"), std::string::npos);

  const ordered_json box =
      http.post_json(url_ + "/v1/verify-code", {{"code", "class Box:\n    pass\ndef run(app):\n    return 1\n"}}).json();
  const ordered_json* cls = find_code(box["diagnostics"], "SANDBOX_CLASS");
  ASSERT_NE(cls, nullptr);
  // The class stands at the top of the script, outside run, and is still reported.
  EXPECT_EQ((*cls)["line"], 1);
  EXPECT_NE((*cls)["message"].get<std::string>().find("__build_class__"), std::string::npos);

  // The counterpart of the getattr row in the table: a written-out name is refused for what it
  // names, not because getattr is used.
  const ordered_json plain = http.post_json(url_ + "/v1/verify-code",
                                            {{"code", "def run(app):\n    return getattr(app, 'Visible')\n"}})
                                 .json();
  EXPECT_TRUE(plain["passed"]) << plain.dump();
}

TEST_F(HardenedContext, PostsThatAreNotJsonGet415) {
  struct Case {
    const char* path;
    // An empty value means that the header is not sent at all, which differs from sending an empty
    // one.
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"/v1/verify-code", "text/plain"},
      {"/v1/verify-code", "application/x-www-form-urlencoded"},
      {"/v1/verify", "multipart/form-data; boundary=XyZ"},  // no upload route
      {"/v1/admin/shutdown", std::nullopt},                 // no type at all
      {"/v1/context", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.type.value_or("(none)"));
    brevane::net::Headers headers;
    if (c.type) headers.set("Content-Type", *c.type);
    // The body is valid JSON each time, so the declared type is the only reason for a refusal.
    const auto answer = http.request("POST", url_ + c.path, headers, R"({"code": "def run(app):\n    return 1\n"})");
    EXPECT_EQ(answer.status, 415);
    const ordered_json body = answer.json();
    EXPECT_FALSE(body["ok"]);
    EXPECT_EQ(body["error"]["code"], "unsupported_media_type");
    EXPECT_NE(body["error"]["message"].get<std::string>().find("application/json"), std::string::npos);
  }
  // The service is still there (the shutdown was refused) and takes JSON in any letter case.
  const auto json = http.request("POST", url_ + "/v1/verify-code", {{"Content-Type", "Application/JSON; charset=utf-8"}},
                                 R"({"code": "def run(app):\n    return 1\n"})");
  EXPECT_EQ(json.status, 200);
  // The same kind of multipart body that /v1/verify refused above is accepted here. The boundary
  // in the header must match the one in the body, and the parts need CRLF line ends.
  const auto upload = http.request(
      "POST", url_ + "/v1/verify-code", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.py\"\r\n\r\n"
      "def run(app):\n    return 1\n\r\n--XyZ--\r\n");
  EXPECT_EQ(upload.status, 200);
}

TEST(ContextExposure, ANonLoopbackContextServiceNeedsAnApiKey) {
  LaunchedService open({.args = {"context", "--host", "0.0.0.0", "--port", "0"}});
  EXPECT_EQ(open.wait_for_exit(30s), 1);
  EXPECT_NE(open.stderr_text().find("refusing to serve the context service on the non-loopback host 0.0.0.0 "
                                    "without ZURAZA_API_KEY"),
            std::string::npos)
      << open.stderr_text();
  EXPECT_EQ(open.services(), ordered_json::object());  // never published

  // The runner token is supplied, so the missing API key is the only thing left to refuse in
  // combined mode.
  LaunchedService combined({.env = {{"ZURAZA_RUNNER_TOKEN", "r"}}, .args = {"combined", "--host", "0.0.0.0", "--port", "0"}});
  EXPECT_EQ(combined.wait_for_exit(30s), 1);
  EXPECT_NE(combined.stderr_text().find("without ZURAZA_API_KEY"), std::string::npos);

  // The control: the same host is accepted once a key is set, so the refusals above are not about
  // the address alone.
  LaunchedService keyed({.env = {{"ZURAZA_API_KEY", "k"}, {"ZURAZA_IDLE_TIMEOUT", "0"}},
                         .args = {"context", "--host", "0.0.0.0", "--port", "0"}});
  EXPECT_NE(keyed.wait_for_url().find(":"), std::string::npos);
}

// The kernel serves this file from the block the process was started with. Calling unsetenv alone
// drops the pointers but leaves the text readable here, so the test looks at the memory and not at
// what getenv would say.
std::string proc_environ(pid_t pid) { return testing::read_all_file("/proc/" + std::to_string(pid) + "/environ"); }

TEST(ProcessSecrets, TokensLeaveTheEnvironmentOfTheRunningService) {
  LaunchedService service({.env = {{"ZURAZA_API_KEY", "key-7c1e"},
                                   {"ZURAZA_ADMIN_TOKEN", "admin-93af"},
                                   {"ZURAZA_RUNNER_TOKEN", "runner-5d20"},
                                   {"ZURAZA_IDLE_TIMEOUT", "0"}},
                           .args = {"combined", "--port", "0"},
                           .entry = "combined",
                           .with_runtime_link = true});
  const std::string url = service.wait_for_url();
  const std::string environ = proc_environ(service.pid());
  // Shows that the file was really read. An empty result would pass all the absence checks below.
  EXPECT_NE(environ.find("ZURAZA_APP_DIR="), std::string::npos);
  // Both the values and the variable names must be gone.
  for (const char* secret : {"key-7c1e", "admin-93af", "runner-5d20", "ZURAZA_API_KEY", "ZURAZA_ADMIN_TOKEN",
                             "ZURAZA_RUNNER_TOKEN"}) {
    EXPECT_EQ(environ.find(secret), std::string::npos) << secret;
  }
  // The service still holds them: the key and the runner token are still asked for.
  HttpClient http;
  EXPECT_EQ(http.get(url + "/ctx/v1/symbol/IApplication").status, 401);
  EXPECT_EQ(http.get(url + "/ctx/v1/symbol/IApplication", {{"X-API-Key", "key-7c1e"}}).status, 200);
  EXPECT_EQ(http.post_json(url + "/run/v1/introspect", {{"interface", "IApplication"}}).status, 401);
  // Only the token check matters here, so any status other than 401 will do, whatever the
  // introspection itself answers.
  EXPECT_NE(http.post_json(url + "/run/v1/introspect", {{"interface", "IApplication"}},
                           {{"X-Runner-Token", "runner-5d20"}})
                .status,
            401);
  // A configured token is not published.
  EXPECT_FALSE(service.services()["runner"].contains("token"));
  // The admin token must be missing from each published entry, not just from the one this test
  // launched by name.
  for (const char* entry : {"combined", "context", "runner"}) {
    EXPECT_FALSE(service.services()[entry].contains("admin_token")) << entry;
  }
  EXPECT_EQ(http.get(url + "/ctx/v1/admin/state", {{"X-Admin-Token", "admin-93af"}}).status, 200);
}

// The setpriv arguments further down spell out the same number, so the two must change together.
constexpr uid_t NOBODY = 65534;

// Whether a process of the unprivileged user may read /proc/<pid>/environ:
// the kernel allows it for a process of that same user only while the
// process is dumpable.
bool nobody_reads_environ(pid_t pid) {
  // Giving up root cannot be undone, so a child process does it and the test keeps its own rights.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. _exit skips
    // the exit handlers and buffers inherited from the test program. Code 2 means the switch
    // failed, 0 that the file was readable and 1 that it was not.
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY);
    char byte = 0;
    ::_exit(fd >= 0 && ::read(fd, &byte, 1) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A failed switch must not pass for "not readable", so it is reported as an error of its own.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become the unprivileged user";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProcessSecrets, TheServiceIsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // The control: an ordinary process of that user is readable.
  auto sleeper = brevane::process_manager::popen_hidden({as_nobody[0], as_nobody[1], as_nobody[2], as_nobody[3],
                                                          "sleep", "30"});
  // setpriv starts as root and then becomes sleep under the other user. The pause lets that happen
  // before the control is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(nobody_reads_environ(sleeper.pid()));

  testing_support::TempDir app;
  // The service runs as the unprivileged user and has to create its runtime files in a folder that
  // root made.
  fs::permissions(app.path(), fs::perms::all);
  fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", app.path() / "data");
  LaunchedService service({.with_knowledge_base = false,
                           .env = {{"ZURAZA_IDLE_TIMEOUT", "0"}, {"ZURAZA_API_KEY", "key-4b1d"}},
                           .app_dir = app.path(),
                           .prefix = as_nobody});
  service.wait_for_url();
  // The pid comes from the entry the service published, so the check is on the process that
  // actually serves.
  const pid_t pid = service.services()["context"]["pid"].get<pid_t>();
  EXPECT_FALSE(nobody_reads_environ(pid));
}

// Returns the permission bits without the file type. A missing file gives 0, which matches neither
// 0600 nor 0700, so the expectations below fail for it as well.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs the launch under umask 000, restoring the test's own afterwards.
class OpenUmask {
 public:
  // umask returns the previous mask while setting the new one, so saving and clearing are one
  // call.
  OpenUmask() : saved_(::umask(0)) {}
  ~OpenUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(RuntimeFiles, CombinedModePublishesItsTokenInPrivateFilesWhateverTheUmask) {
  // The optional lets the service be launched inside the inner block and live on after it.
  std::optional<LaunchedService> service;
  {
    // A child process inherits the umask at launch, so restoring it at the end of the block does
    // not affect the service. With nothing masked, the private modes checked below must come from
    // the service itself.
    OpenUmask open;
    service.emplace(LaunchedService::Options{.env = {{"ZURAZA_IDLE_TIMEOUT", "0"}},
                                             .args = {"combined", "--port", "0"},
                                             .entry = "combined",
                                             .with_runtime_link = true});
  }
  const std::string url = service->wait_for_url();
  const ordered_json entries = service->services();
  // No runner token was configured, so the service makes one and publishes it for local callers,
  // unlike a configured token, which stays out of the file.
  const std::string token = entries["runner"].value("token", "");
  EXPECT_EQ(token.size(), 64u);
  // The runner's token is repeated under the combined entry, while the context entry has none
  // because its routes do not ask for it.
  EXPECT_EQ(entries["combined"].value("token", ""), token);
  EXPECT_FALSE(entries["context"].contains("token"));

  HttpClient http;
  EXPECT_EQ(http.get(url + "/ctx/v1/symbol/IApplication").status, 200);  // writes an event line
  // The call leaves out the published token, which shows that the runner asks for it even in this
  // mode.
  const auto run = http.post_json(url + "/run/v1/run", {{"code", "def run(app):\n    return 1\n"}});
  EXPECT_EQ(run.status, 401);
  // With the token accepted, the declared type is the next thing refused: 415 here instead of 401.
  const auto typed = http.request("POST", url + "/run/v1/run", {{"X-Runner-Token", token}, {"Content-Type", "text/plain"}},
                                  R"({"code": "def run(app):\n    return 1\n"})");
  EXPECT_EQ(typed.status, 415);
  EXPECT_EQ(typed.json()["error"]["code"], "unsupported_media_type");
  EXPECT_FALSE(typed.json()["ok"]);

  const fs::path tmp = service->app_dir() / ".tmp";
  EXPECT_EQ(mode_of(tmp / "run" / "services.json"), 0600);
  // Private folders matter besides the file mode, since others can then neither list nor enter
  // them.
  for (const fs::path& dir : {tmp, tmp / "run", tmp / "logs"}) EXPECT_EQ(mode_of(dir), 0700) << dir;
}

}  // namespace
}  // namespace serve::api
