// POST /v1/context end to end: the real runtime executable serving the
// context service on a loopback port, over the bundled sample knowledge base.
#include "brevane/process/process_manager.h"
#include "serve/compiler/toolchain.h"
#include "brevane/net/client/http_client.h"
#include "context_text.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using serve::graph_search::test::api_path_lines;
namespace pm = brevane::process_manager;
using Json = nlohmann::ordered_json;

const fs::path SAMPLE_KB = fs::path(BREVANE_SOURCE_DIR) / "data";
using Settings = std::map<std::string, std::string>;
constexpr auto START_TIMEOUT = std::chrono::seconds(60);

// `brevane-runtime serve.run_server context --port 0` over an application
// folder of its own (its data/ the knowledge base `kb`), with no other
// ZURAZA_ variables than the given ones; the URL is read from the discovery
// file. The server is killed with the object.
class RunningService {
 public:
  // Returns once the service has published its URL, and throws if the process ends first or the
  // time runs out, so a constructed object is ready for requests.
  explicit RunningService(const Settings& settings = {}, const fs::path& kb = SAMPLE_KB) {
    // The knowledge base is linked, not copied, so anything written below data/ would land in the
    // shared folder.
    fs::create_directory_symlink(kb, app_.path() / "data");
    pm::Environment env;
    for (const auto& [name, value] : pm::current_environment()) {
      // Dropping the inherited variables keeps the developer's own settings from changing the
      // results.
      if (!name.starts_with("ZURAZA_") && name != "BREVANE_HOME") env[name] = value;
    }
    env["ZURAZA_APP_DIR"] = app_.path().string();
    // Applied last, so a test's setting wins over an inherited or default one of the same name.
    for (const auto& [name, value] : settings) env[name] = value;
    pm::StartOptions options;
    options.env = env;
    options.stdout_stream = pm::Stream::null();
    // Port 0 lets the system pick a free port, so services running at the same time do not
    // collide. The number is unknown to the test until the service publishes it.
    child_.emplace(pm::Child::spawn(
        {BREVANE_RUNTIME_EXE, "serve.run_server", "context", "--port", "0", "--app-dir", app_.path().string()}, options,
        true));
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (url_.empty() && std::chrono::steady_clock::now() < deadline) {
      // A service that dies early is reported at once instead of after the full timeout.
      if (child_->poll()) throw std::runtime_error("the context service ended at start-up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      url_ = published_url();
    }
    if (url_.empty()) throw std::runtime_error("the context service did not publish its URL");
  }

  Json context(const Json& body) {
    brevane::net::HttpClient client({.timeout_s = 120.0});
    // The response is stored before its body is parsed, so that tests can check the status and
    // print the body through last().
    last_ = client.post_json(url_ + "/v1/context", body);
    return last_.json();
  }
  const brevane::net::Response& last() const { return last_; }

 private:
  // An empty string means "not yet". The file may be absent, half written or without the context
  // entry while the service starts, and the constructor simply asks again 50 ms later.
  std::string published_url() const {
    std::ifstream in(app_.path() / ".tmp" / "run" / "services.json");
    std::stringstream text;
    text << in.rdbuf();
    // The false argument turns parse exceptions off; bad or empty text gives a discarded value
    // instead of ending the wait.
    const auto services = Json::parse(text.str(), nullptr, false);
    if (services.is_discarded() || !services.contains("context")) return {};
    return services["context"]["url"];
  }

  // Declared before child_ and therefore destroyed after it: the server is gone before its
  // application folder is.
  testing_support::TempDir app_;
  std::optional<pm::Child> child_;
  std::string url_;
  brevane::net::Response last_;
};

const char* FOOTER = "Use these REAL members. Do not invent members. ZURAZA separates API5 and API7.";
const Json SKETCH_TASK = {{"task", "Create a sketch in a part document"}};

TEST(ContextHttpTest, ARussianTitleBlockTaskGivesTheDrawingTypeAndDrawingTargetsOnly) {
  RunningService service;
  const auto answer = service.context({{"task", "Заполни основную надпись чертежа"}});
  ASSERT_EQ(service.last().status, 200) << service.last().body;
  EXPECT_EQ(answer["ok"], true);
  // The request's "task" comes back under the key "query".
  EXPECT_EQ(answer["query"], "Заполни основную надпись чертежа");
  EXPECT_EQ(answer["primary_type"], "IZurazaDocument2D");
  const std::set<std::string> drawing{"IZurazaDocument2D", "ILayoutSheet",      "IStamp",     "IText",          "IViews",
                                      "IView",             "IDrawingContainer", "IDocuments", "IZurazaDocument"};
  std::vector<std::string> targets;
  for (const auto& record : answer["paths_structured"]) targets.push_back(record["to"]);
  ASSERT_FALSE(targets.empty());
  // Checks for strays rather than completeness: a target may be missing from the answer, but one
  // outside the drawing set, such as IPart7, fails.
  for (const auto& target : targets) EXPECT_TRUE(drawing.count(target)) << target;
  EXPECT_EQ(targets.front(), "IZurazaDocument2D");
  EXPECT_EQ(answer["recipes"][0]["id"], "drawing_title_block");
}

TEST(ContextHttpTest, AnEnglishSketchTaskGetsACompiledPathThroughTheDocumentsToTheSketch) {
  // The "valid" verdicts below need a real compiler run, so without a compiler the test is skipped
  // rather than failed.
  if (!serve::compiler_check::process_toolchain().compiler_available().available) GTEST_SKIP() << "no C# compiler";
  RunningService service;
  const auto answer = service.context(SKETCH_TASK);
  ASSERT_EQ(service.last().status, 200) << service.last().body;
  const std::string context = answer["context"];
  const auto lines = api_path_lines(context);
  // Looks at both ends of a line and leaves the middle open, so the route from the document to the
  // sketch may vary as long as it compiled.
  const auto sketch = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("  - IApplication.ActiveDocument -> IZurazaDocument -> ") &&
           line.ends_with("-> ISketch [compiler:valid]");
  });
  EXPECT_NE(sketch, lines.end()) << context;
  EXPECT_EQ(answer["primary_type"], "IPart7");
  for (const auto& record : answer["paths_structured"]) EXPECT_EQ(record["compiler"], "valid") << record["to"];
}

TEST(ContextHttpTest, SemanticOffDropsTheSemanticSection) {
  RunningService service(Settings{{"ZURAZA_SEMANTIC", "off"}});
  const auto answer = service.context(SKETCH_TASK);
  ASSERT_EQ(service.last().status, 200) << service.last().body;
  const std::string context = answer["context"];
  EXPECT_TRUE(api_path_lines(context).empty());
  EXPECT_EQ(context.find("\nAction members:\n"), std::string::npos);
  EXPECT_NE(context.find(FOOTER), std::string::npos);
  // The switch removes the semantic section from the text but does not stop the retrieval that the
  // answer reports.
  EXPECT_FALSE(answer["retrieval"]["hits"].empty());
}

TEST(ContextHttpTest, RerankOffLeavesEveryVerdictUnknown) {
  RunningService service(Settings{{"ZURAZA_COMPILER_RERANK", "0"}});
  const auto answer = service.context(SKETCH_TASK);
  ASSERT_EQ(service.last().status, 200) << service.last().body;
  ASSERT_FALSE(answer["paths_structured"].empty());
  for (const auto& record : answer["paths_structured"]) EXPECT_EQ(record["compiler"], "unknown");
  const auto lines = api_path_lines(answer["context"]);
  ASSERT_FALSE(lines.empty());
  // An unknown verdict is written in the JSON records but leaves no tag in the text.
  for (const auto& line : lines) EXPECT_EQ(line.find("[compiler:"), std::string::npos) << line;
}

TEST(ContextHttpTest, ABrokenRecipesFileDoesNotFailTheRequest) {
  testing_support::TempDir kb;
  // Links all the folders this test needs except recipes, which has to be a real folder so that
  // the changed file does not touch the sample data.
  for (const char* folder : {"graph", "app_kb", "gost", "stubs"}) {
    fs::create_directory_symlink(SAMPLE_KB / folder, kb.path() / folder);
  }
  std::ifstream in(SAMPLE_KB / "recipes" / "recipes.jsonl");
  std::stringstream recipes;
  recipes << in.rdbuf();
  // Puts a UTF-8 byte order mark before the first record and a line that is not JSON after the
  // last one. The records in between stay valid and must still be loaded, as the recipe check
  // below requires.
  kb.write("recipes/recipes.jsonl", "\xEF\xBB\xBF" + recipes.str() + "{not json\n");
  RunningService service(Settings{}, kb.path());
  const auto answer = service.context({{"task", "Заполни основную надпись чертежа"}});
  ASSERT_EQ(service.last().status, 200) << service.last().body;
  EXPECT_NE(answer["context"].get<std::string>().find(FOOTER), std::string::npos);
  ASSERT_TRUE(answer["recipes"].is_array());
  ASSERT_FALSE(answer["recipes"].empty());
  EXPECT_EQ(answer["recipes"][0]["id"], "drawing_title_block");
  EXPECT_EQ(answer["primary_type"], "IZurazaDocument2D");
}

}  // namespace
