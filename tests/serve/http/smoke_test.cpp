// The self-check executables over the bundled knowledge base.
#include "brevane/process/process_manager.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace serve::api {
namespace {

namespace pm = brevane::process_manager;

// Runs one executable to its end against a fresh application folder. Setting `with_knowledge_base`
// to false leaves that folder empty, which is how the missing-graph case is made. `app` is a
// local, so the folder exists for the whole run and is gone when the result is returned.
pm::CompletedProcess run_smoke(const std::string& exe, bool with_knowledge_base) {
  testing_support::TempDir app;
  if (with_knowledge_base) {
    // A link is enough here, since the sample data is large to copy and the checks read only the
    // output of the run.
    std::filesystem::create_directory_symlink(std::filesystem::path(BREVANE_SOURCE_DIR) / "data", app.path() / "data");
  }
  pm::RunOptions options;
  auto env = pm::current_environment();
  env["ZURAZA_APP_DIR"] = app.path().string();
  // The child inherits the rest of the environment, so a key set in the developer's shell has to
  // be removed or it would reach the run.
  env.erase("ZURAZA_API_KEY");
  options.env = env;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(120);
  return pm::run_hidden({exe}, options);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A trailing newline adds no empty last line, while an empty line in the middle is kept:
  // "a\n\nb\n" gives three lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SmokeTest, VerifyPrintsTheVerdictTable) {
  auto done = run_smoke(SMOKE_VERIFY_EXE, true);
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  const auto lines = lines_of(done.stdout_text);
  ASSERT_EQ(lines.size(), 13u) << done.stdout_text;
  EXPECT_EQ(lines[0].rfind("loaded graph: ", 0), 0u);
  EXPECT_EQ(lines[1], "");
  for (std::size_t i = 2; i < 11; ++i) {
    EXPECT_TRUE(lines[i].rfind("OK ", 0) == 0 || lines[i].rfind("XX ", 0) == 0) << lines[i];
    // The verdict mark takes 3 characters and the next 42 are the padded symbol column, so "  as="
    // starts at 45. A row shorter than 45 characters makes substr throw instead of failing the
    // check.
    EXPECT_EQ(lines[i].substr(45, 5), "  as=") << lines[i];
  }
  EXPECT_EQ(lines[2].rfind("OK IApplication ", 0), 0u);
  EXPECT_NE(lines[9].find("reason=no type or enum value named 'IFooBarNonexistent'"), std::string::npos);
  EXPECT_EQ(lines[12], "4/9 valid, 5 flagged as hallucinated");
}

TEST(SmokeTest, ApiDrivesTheServiceInProcess) {
  auto done = run_smoke(SMOKE_API_EXE, true);
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  const std::string& out = done.stdout_text;
  EXPECT_EQ(out.rfind("GET /healthz -> {'request_id': 'req_", 0), 0u) << out;
  // The leading newline pins each text to the start of an output line, and many stop just before a
  // part that varies. The first line has no newline before it, hence the separate rfind above. In
  // the summary, 2 of 5 gives the rate 0.4.
  for (const char* expected :
       {"\nGET /v1/manifest served: {'node_count': ", "\ntype_libs: ['ZurazaAPI7', ",
        "\nGET /v1/symbol/IZurazaDocument3D.TopPart -> 200 IZurazaDocument3D.TopPart -> IPart7  [property_get]\n",
        "\nGET /v1/symbol/IPart7.ExtrudeOperation -> 200 'IPart7' has no member 'ExtrudeOperation'\n",
        "\nPOST /v1/verify summary: {\"total\": 5, \"valid\": 3, \"hallucinated\": 2, \"hallucination_rate\": 0.4, ",
        "\n  OK IApplication.ActiveDocument\n", "\n  XX IApplication.MagicAutoBuild\n",
        "\nGET /v1/path IApplication->IPart7 -> 200 IApplication.ActiveDocument -> IZurazaDocument => ",
        "\nGET /v1/search -> 200 [", "\nPOST /v1/context -> ", "\nPOST /v1/verify-code fake member -> 200 ok= "}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n---\n" << out;
  }
}

TEST(SmokeTest, WithoutKnowledgeBaseBothFailAndApiPrintsNothing) {
  auto api = run_smoke(SMOKE_API_EXE, false);
  EXPECT_NE(api.returncode, 0);
  // Nothing may reach stdout before the graph is found missing; the explanation belongs on stderr
  // alone.
  EXPECT_EQ(api.stdout_text, "");
  EXPECT_NE(api.stderr_text.find("Graph not found at "), std::string::npos);
  EXPECT_NE(run_smoke(SMOKE_VERIFY_EXE, false).returncode, 0);
}

}  // namespace
}  // namespace serve::api
