// POST /v1/verify-code and /healthz of the real service, as an agent meets
// them: what a check says when it did not compile, what it compiled
// against, a broken reference assembly, and large scripts beside small ones.
#include "large_script.h"
#include "launched_service.h"

#include "testing/programs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using testing::LaunchedService;
using testing::large_script;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

const fs::path SAMPLE_DATA = fs::path(BREVANE_SOURCE_DIR) / "data";
// Uses only members that the sample knowledge base has, so it passes, and where a working compiler
// is present it also comes out as verified.
const char* const VALID_SCRIPT = "def run(app):\n    doc = app.ActiveDocument\n    return doc.Name\n";

bool has_compiler() { return testing_support::on_path("mcs") || testing_support::on_path("csc"); }

ordered_json verify(const std::string& url, const std::string& code) {
  HttpClient http;
  return http.post_json(url + "/v1/verify-code", {{"code", code}}, {}, 300.0).json();
}

ordered_json compiler_health(const std::string& url) {
  HttpClient http;
  return http.get(url + "/healthz").json()["compiler"];
}

// The compiler status of /healthz once `done` holds for it (the start-up
// compile runs in the background), or the last one seen.
template <class Done>
ordered_json compiler_health_once(const std::string& url, Done done) {
  ordered_json status = compiler_health(url);
  // The status is fetched once before the loop, so a condition that already holds costs no sleep.
  // Reaching the deadline is not reported, so callers have to check the returned status
  // themselves.
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); !done(status) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = compiler_health(url);
  }
  return status;
}

// The result points into `answer`, so the answer must be kept in a variable while it is used. The
// answer must have a "diagnostics" key, since a const lookup does not add one; an entry without a
// code just never matches.
const ordered_json* find_code(const ordered_json& answer, const std::string& code) {
  for (const auto& d : answer["diagnostics"]) {
    if (d.value("code", "") == code) return &d;
  }
  return nullptr;
}

TEST(VerifyCodeEndToEnd, SaysWhatWasCheckedAndAgainstWhat) {
  if (!has_compiler()) GTEST_SKIP() << "no C# compiler";
  LaunchedService service({});
  const std::string url = service.wait_for_url();

  // A script the transpiler does not cover is passed but not verified: nothing was compiled, and
  // the answer must say so without calling the script wrong.
  const auto loop = verify(url, "def run(app):\n    for d in app.Documents:\n        del d\n");
  EXPECT_EQ(loop["passed"], true);
  EXPECT_EQ(loop["verified"], false);
  EXPECT_EQ(loop["transpiled"], false);
  const ordered_json* skipped = find_code(loop, "TRANSPILE_SKIPPED");
  ASSERT_NE(skipped, nullptr) << loop.dump(2);
  EXPECT_EQ((*skipped)["construct"], "a del statement");
  // Lines count from 1 in the script as sent: def, for, del.
  EXPECT_EQ((*skipped)["line"], 3);
  EXPECT_NE(loop["feedback"].get<std::string>().find("does not cover a del statement (line 3)"), std::string::npos);

  // The stubs backend: the texts name the stubs, not the interop assemblies.
  const auto invented = verify(url, "def run(app):\n    return app.ActiveDocumnt\n");
  // An ASSERT, because the texts checked below are worded for this backend and would differ under
  // another one.
  ASSERT_EQ(invented["compiler"]["backend"], "stubs") << invented.dump(2);
  const std::string stubs = (service.app_dir() / "data" / "stubs").string();
  EXPECT_NE(invented["feedback"].get<std::string>().find(
                "(compiled with the C# compiler against ZurazaApiStubs.dll, the stubs generated from it, in " + stubs +
                ")."),
            std::string::npos)
      << invented["feedback"];
  // The absent interop assemblies are reported in a diagnostic of their own, besides the feedback
  // on the misspelled member.
  const ordered_json* interop = find_code(invented, "INTEROP_NOT_FOUND");
  ASSERT_NE(interop, nullptr);
  const std::string message = (*interop)["message"];
  EXPECT_NE(message.find("Scripts are type-checked against the generated stubs in " + stubs + "."), std::string::npos)
      << message;
  EXPECT_NE(message.find("Set ZURAZA_INTEROP_DIR to a folder holding the ZURAZA interop assemblies"),
            std::string::npos);
  EXPECT_EQ(message.find("GenInterop"), std::string::npos);
}

TEST(VerifyCodeEndToEnd, AMissingKnowledgeBaseNamesTheFolderThisLayoutUses) {
  LaunchedService service({.env = {{"ZURAZA_KB", "/nonexistent-kb"}}});
  // The service has to end by itself, and its stderr is read only after that, so the message is
  // complete.
  ASSERT_TRUE(service.wait_for_exit(std::chrono::seconds(60))) << "the service kept running without its graph";
  const std::string said = service.stderr_text();
  // The message must give both the path that was tried, taken from ZURAZA_KB, and the default for
  // this application folder.
  EXPECT_NE(said.find("Graph not found at /nonexistent-kb/graph/static_nodes.jsonl. Set ZURAZA_KB to a dir containing "
                      "graph/static_nodes.jsonl (the default is data/graph in the application folder, " +
                      (service.app_dir() / "data" / "graph").string() + ")."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("calvenor"), std::string::npos);
}

// An application folder over the sample knowledge base whose stub assembly
// is `stub_bytes`.
fs::path app_with_stub_assembly(const fs::path& app, const std::string& stub_bytes) {
  // The stubs folder is a real directory while its neighbours are links, so writing the assembly
  // leaves the sample data untouched.
  fs::create_directories(app / "data" / "stubs");
  for (const auto& entry : fs::directory_iterator(SAMPLE_DATA)) {
    if (entry.path().filename() != "stubs") fs::create_directory_symlink(entry.path(), app / "data" / entry.path().filename());
  }
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before a service is started on it.
  std::ofstream(app / "data" / "stubs" / "ZurazaApiStubs.dll", std::ios::binary) << stub_bytes;
  return app;
}

TEST(VerifyCodeEndToEnd, AnUnusableStubAssemblyIsReportedAsNoCompilerAndFailsOpen) {
  if (!has_compiler()) GTEST_SKIP() << "no C# compiler";
  const std::string good = testing::read_all_file(SAMPLE_DATA / "stubs" / "ZurazaApiStubs.dll");
  // Makes sure that the first 300 bytes used below really are a cut-off file.
  ASSERT_GT(good.size(), 512u);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Three ways to be unusable: no content, a file that starts correctly and then stops, and 4096
  // equal bytes that never were an assembly.
  for (const Case& c : {Case{"empty", ""}, Case{"truncated", good.substr(0, 300)},
                        Case{"not an assembly", std::string(4096, '\x5a')}}) {
    testing_support::TempDir folder;
    const fs::path app = app_with_stub_assembly(folder.path() / "app", c.bytes);
    LaunchedService service({.app_dir = app});
    const std::string url = service.wait_for_url();
    // Polled because the fault only shows once the start-up compile has run, which may be after
    // the service gives its address.
    const auto broken = compiler_health_once(url, [](const ordered_json& s) { return s["available"] == false; });
    EXPECT_EQ(broken["available"], false) << c.name << ": " << broken.dump();
    EXPECT_EQ(broken["checks"], "none") << c.name;
    // CS0009 is the C# compiler's error for a metadata file it cannot open. It concerns the
    // reference and not the script, so it has to end up in the compiler status.
    EXPECT_TRUE(broken["message"].get<std::string>().starts_with("reference assembly unusable (CS0009: "))
        << c.name << ": " << broken.dump();

    const auto answer = verify(url, VALID_SCRIPT);
    EXPECT_EQ(answer["passed"], true) << c.name << ": " << answer.dump(2);
    EXPECT_EQ(answer["verified"], false) << c.name;
    EXPECT_EQ(answer["compiler"]["available"], false) << c.name;
    // The compiler's complaint about its reference must not appear as an error in the caller's
    // script.
    EXPECT_EQ(answer["hard_diagnostics"], ordered_json::array()) << c.name;

    // A repaired assembly is a new reference state: compiles again.
    std::ofstream(app / "data" / "stubs" / "ZurazaApiStubs.dll", std::ios::binary | std::ios::trunc) << good;
    // Asked once, without polling: the first health answer after the file has changed must already
    // reflect the new one.
    EXPECT_EQ(compiler_health(url)["available"], true) << c.name;
    EXPECT_EQ(verify(url, VALID_SCRIPT)["verified"], true) << c.name;
  }
}

// Checks only "passed" and "transpiled", never "verified", so it also runs on a machine without a
// C# compiler.
TEST(VerifyCodeEndToEnd, ASmallCheckIsAnsweredWhileLargeOnesFromAnotherCallerStillRun) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  constexpr int LARGE = 4;
  // Declared before the futures, whose destructors wait for their threads, so the counter is still
  // there when the last thread adds to it.
  std::atomic<int> large_done = 0;
  std::vector<std::future<ordered_json>> large;
  for (int i = 0; i < LARGE; ++i) {
    // `i` is copied, since the loop changes it while the threads run; it also gives each large
    // script its own variant.
    large.push_back(std::async(std::launch::async, [&, i] {
      auto answer = verify(url, large_script(1'000'000, i));
      ++large_done;
      return answer;
    }));
  }
  // Lets the large bodies reach the service first; no bound is asserted on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto small = verify(url, VALID_SCRIPT);
  // Read straight after the small answer. Any value from 0 to 3 passes; 4 means that the small
  // check came back last.
  const int finished_before_small = large_done.load();
  EXPECT_EQ(small["passed"], true) << small.dump();
  EXPECT_LT(finished_before_small, LARGE) << "the small check waited for every large one";
  for (auto& answer : large) {
    const auto body = answer.get();
    // The text is cut to 2000 characters, as an answer about a script this large can be very long.
    EXPECT_EQ(body["passed"], true) << body.dump().substr(0, 2000);
    EXPECT_EQ(body["transpiled"], true);
  }
}

}  // namespace
}  // namespace serve::api
