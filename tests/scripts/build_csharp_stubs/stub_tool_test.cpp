/*
 * Runs the C# stub generator as a child process on small knowledge bases and checks what it
 * prints, writes and returns. The source file is written first and compiled only on request, so a
 * failed compilation still leaves the generated source reported. A missing compiler is tolerated
 * when the tool looks for one itself, but is an error when the caller named it. The last test ties
 * the generator to the stub file kept in the repository.
 */
#include "scripts/build_csharp_stubs/stub_tool.h"

#include "brevane/process/process_manager.h"
#include "serve/compiler/toolchain.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace pm = brevane::process_manager;

namespace {

// The child gets a copy of the current environment without ZURAZA_KB, so a value set on the
// developer's machine cannot change the default folder. Entries in extra_env go in last and
// therefore win.
pm::CompletedProcess run_tool(const std::vector<std::string>& args, const fs::path& cwd,
                              std::map<std::string, std::string> extra_env = {}) {
  std::vector<std::string> cmd = {BUILD_CSHARP_STUBS_EXE};
  cmd.insert(cmd.end(), args.begin(), args.end());
  pm::RunOptions options;
  options.capture_output = true;
  options.cwd = cwd;
  auto env = pm::current_environment();
  env.erase("ZURAZA_KB");
  for (auto& [name, value] : extra_env) env[name] = value;
  options.env = env;
  // Bounds a hung child while leaving time for a real C# compilation.
  options.timeout = std::chrono::seconds(120);
  return pm::run_hidden(cmd, options);
}

// One node is enough for an interface to appear in the output. The newline ends the JSONL record.
const std::string ONE_TYPE = R"({"kind":"type","name":"IApplication","source_typelib":"ZurazaAPI7"})"
                             "\n";

}  // namespace

TEST(StubTool, WritesTheSourceWithRelativePathsAndByteIdenticalRuns) {
  TempDir dir;
  // The nodes file must exist but may be empty.
  dir.write("kb/graph/static_nodes.jsonl", "");
  auto first = run_tool({"--kb", "kb"}, dir.path());
  ASSERT_EQ(first.returncode, 0) << first.stderr_text;
  EXPECT_EQ(first.stdout_text, "wrote kb/stubs/ZurazaApiStubs.cs\n");
  const std::string text = read_file(dir.path() / "kb/stubs/ZurazaApiStubs.cs");
  // With no nodes, the output is just the fixed frame of 24 lines, so a change to that frame needs
  // this number updated.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
  // An empty --out means the default folder, and the bad --csc path does no harm because --compile
  // is absent.
  auto second = run_tool({"--kb=kb", "--out", "", "--csc", "/no/such/csc"}, dir.path());
  ASSERT_EQ(second.returncode, 0) << second.stderr_text;
  EXPECT_EQ(read_file(dir.path() / "kb/stubs/ZurazaApiStubs.cs"), text);
}

TEST(StubTool, KbOptionWinsOverTheEnvironmentAndOutPrefixesWork) {
  TempDir dir;
  dir.write("kb/graph/static_nodes.jsonl", ONE_TYPE);
  // Unique prefixes of option names are accepted. The environment points to a folder that does not
  // exist, so success shows that --kb took precedence.
  auto done = run_tool({"--k", "kb", "--o", "elsewhere"}, dir.path(), {{"ZURAZA_KB", "/no/such/kb"}});
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_EQ(done.stdout_text, "wrote elsewhere/ZurazaApiStubs.cs\n");
  EXPECT_NE(read_file(dir.path() / "elsewhere/ZurazaApiStubs.cs").find("public interface IApplication {"),
            std::string::npos);
  // Without --kb the environment's folder is used.
  auto from_env = run_tool({}, dir.path(), {{"ZURAZA_KB", (dir.path() / "kb").string()}});
  EXPECT_EQ(from_env.returncode, 0) << from_env.stderr_text;
}

TEST(StubTool, UsageErrorsAndHelp) {
  TempDir dir;
  // "--c" is refused because it could mean either --compile or --csc.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--kb"}, {"--c"}, {"positional"}}) {
    auto done = run_tool(args, dir.path());
    EXPECT_EQ(done.returncode, 2) << args[0];
    EXPECT_EQ(done.stdout_text, "");
    EXPECT_NE(done.stderr_text.find("usage: build_csharp_stubs"), std::string::npos);
  }
  auto help = run_tool({"--help"}, dir.path());
  EXPECT_EQ(help.returncode, 0);
  EXPECT_NE(help.stdout_text.find("default: <kb>/stubs"), std::string::npos);
  EXPECT_NE(help.stdout_text.find("path to csc/mcs"), std::string::npos);
}

TEST(StubTool, FailuresEndWithStatusOne) {
  TempDir dir;
  auto missing = run_tool({"--kb", "nokb"}, dir.path());
  EXPECT_EQ(missing.returncode, 1);
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_NE(missing.stderr_text.find("ZURAZA_KB"), std::string::npos);
  // A mistyped --kb must not leave a new folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "nokb"));

  dir.write("bad/graph/static_nodes.jsonl", "{not json\n");
  auto bad = run_tool({"--kb", "bad"}, dir.path());
  EXPECT_EQ(bad.returncode, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "bad/stubs/ZurazaApiStubs.cs"));

  dir.write("kb/graph/static_nodes.jsonl", ONE_TYPE);
  auto no_csc = run_tool({"--kb", "kb", "--compile", "--csc", "/no/such/csc"}, dir.path());
  EXPECT_EQ(no_csc.returncode, 1);
  // The source was already written when starting the compiler failed, so its line is printed
  // despite status 1.
  EXPECT_EQ(no_csc.stdout_text, "wrote kb/stubs/ZurazaApiStubs.cs\n");

  // Writes to both streams and exits with 3, to show how the tool passes on a compiler's failure.
  const auto fake = dir.write("failing-csc", "#!/bin/sh\necho 'x.cs(1,1): error CS1001: broken'\necho oops >&2\nexit 3\n");
  // The script needs its execute permission before it can be started.
  fs::permissions(fake, fs::perms::owner_all);
  auto failed = run_tool({"--kb", "kb", "--compile", "--csc", fake.string()}, dir.path());
  EXPECT_EQ(failed.returncode, 1);
  // The compiler's standard output comes first, then a blank line, then its error stream, all on
  // the tool's stderr. Its status 3 is reported as 1.
  EXPECT_EQ(failed.stderr_text, "x.cs(1,1): error CS1001: broken\n\noops\n");
}

TEST(StubTool, CompilesWithTheRealCompilerOrSaysThereIsNone) {
  TempDir dir;
  dir.write("kb/graph/static_nodes.jsonl", ONE_TYPE);
  // PATH names a folder that was never created, so the search finds nothing even on a machine with
  // a compiler. That counts as success with a hint.
  auto none = run_tool({"--kb", "kb", "--compile"}, dir.path(), {{"PATH", (dir.path() / "empty").string()}});
  EXPECT_EQ(none.returncode, 0);
  EXPECT_EQ(none.stdout_text,
            "wrote kb/stubs/ZurazaApiStubs.cs\nno csc/mcs found; source generated, compile it in your deployment image\n");

  // Comes after the check above so that only the real compilation is skipped on machines without a
  // compiler.
  if (!serve::compiler_check::find_on_path({"csc", "mcs"}, std::getenv("PATH"))) GTEST_SKIP() << "no C# compiler";
  auto built = run_tool({"--kb", "kb", "--compile"}, dir.path());
  ASSERT_EQ(built.returncode, 0) << built.stderr_text;
  EXPECT_EQ(built.stdout_text, "wrote kb/stubs/ZurazaApiStubs.cs\nwrote kb/stubs/ZurazaApiStubs.dll\n");
  EXPECT_TRUE(fs::exists(dir.path() / "kb/stubs/ZurazaApiStubs.dll"));
}

TEST(StubTool, TheBundledSampleShipsItsCurrentStubSource) {
  TempDir dir;
  auto done = run_tool({"--kb", std::string(BREVANE_SOURCE_DIR) + "/data", "--out", "out"}, dir.path());
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  // After a change to the generator or the sample data, the committed stub file must be
  // regenerated to match.
  EXPECT_EQ(read_file(dir.path() / "out/ZurazaApiStubs.cs"),
            read_file(fs::path(BREVANE_SOURCE_DIR) / "data/stubs/ZurazaApiStubs.cs"));
}
