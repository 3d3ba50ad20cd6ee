/*
 * Drives CompileHelper, which keeps one compiler process alive and feeds it compile after compile.
 * The first tests use shell scripts that speak its protocol: a line with the argument count, then
 * one line per argument, answered by "status length", a line break and that many bytes. Most
 * scripts append a line to a `starts` file when launched, so the tests can count process starts.
 * The WarmCompilerTest cases, built where BREVANE_COMPILE_HELPER is defined, run toolchains with a
 * helper beside plain ones and compare their answers. An empty result means the helper gave no
 * answer and the caller must compile by other means, while a compile that runs too long throws
 * TimeoutExpired.
 */
#include "serve/compiler/compile_helper.h"

#include "brevane/process/process_manager.h"
#include "compiler_fixture.h"
#include "scripts/build_csharp_stubs/stub_tool.h"
#include "serve/compiler/compiler_oracle.h"
#include "serve/compiler/transpiler.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

using namespace serve::compiler_check;
using testing_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A helper standing in for the real one: a shell script.
std::vector<std::string> script_helper(const TempDir& dir, const std::string& body) {
  return {compiler_fixture::fake_compiler(dir, body, "helper").string()};
}

// A file that was never created cannot be opened and counts as 0 lines, so a helper that did not
// start shows up as a wrong count and not as an exception.
std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// Reads one request and answers "ok" with status 0, then ends.
const std::string ANSWER_ONCE =
    "read n; i=0; while [ $i -lt $n ]; do read a; i=$((i+1)); done\n"
    "printf '0 2\\nok'";

// Notes each start in `starts`, then answers "ok" to every request.
std::string serve_forever(const fs::path& starts) {
  // The echo stands before the outer loop, so it counts processes and not requests. The inner loop
  // has to consume all n argument lines, or the next `read n` would take a leftover argument for a
  // count.
  return "echo x >> " + starts.string() + "\n" +
         "while read n; do i=0; while [ $i -lt $n ]; do read a; i=$((i+1)); done; printf '0 2\\nok'; done";
}

}  // namespace

// The script ends after one answer, so round 2 finds its process gone and has to start another:
// two answers, two starts. The caller sees no failure in between.
TEST(CompileHelper, AnswersAndStartsAgainAfterItEnded) {
  TempDir dir;
  const auto starts = dir.path() / "starts";
  CompileHelper helper({script_helper(dir, "echo x >> " + starts.string() + "\n" + ANSWER_ONCE)});
  for (int round = 1; round <= 2; ++round) {
    const auto run = helper.compile({"/nologo", "probe.cs"}, "refs", 10s);
    ASSERT_TRUE(run) << round;
    EXPECT_EQ(run->returncode, 0);
    EXPECT_EQ(run->output, "ok");
  }
  EXPECT_EQ(lines_in(starts), 2u);
  // Arguments travel one per line after their count. "a\nb" would be counted as one but read as
  // two, and the leftover "b" would be taken for the start of the next request.
  EXPECT_FALSE(helper.compile({"a\nb"}, "refs", 10s)) << "an argument with a line break cannot be framed";
}

// Failed starts are counted, and after HELPER_START_FAILURES of them the helper is given up: later
// calls return empty at once without launching anything.
TEST(CompileHelper, DeathOrAGarbledAnswerGivesNoAnswerAndEndsInGivingUp) {
  TempDir dir;
  int case_number = 0;
  // In turn: an end without an answer, 7 bytes where 500 were announced, a header that is no
  // number, a length far too large, and endless output without a line break. The sleeps keep the
  // process alive, so code that waited for more after a bad header would hit the 10 s limit and
  // throw instead of returning empty.
  for (const std::string& misbehaviour : {std::string("exit 3"), std::string("printf '1 500\\npartial'"),
                                          std::string("printf 'garbage\\n'; sleep 30"),
                                          std::string("printf '0 99999999999\\n'; sleep 30"),
                                          std::string("yes | tr -d '\\n'")}) {
    // The cases share one folder, so a numbered file per case keeps their start counts from adding
    // up.
    const auto starts = dir.path() / ("starts" + std::to_string(++case_number));
    CompileHelper helper({script_helper(dir, "echo x >> " + starts.string() + "\nread n\n" + misbehaviour)});
    // Two calls more than the permitted failures, so the count of starts below also proves that
    // the surplus calls launched nothing.
    for (int call = 0; call < HELPER_START_FAILURES + 2; ++call) {
      EXPECT_FALSE(helper.compile({"probe.cs"}, "refs", 10s)) << misbehaviour;
    }
    EXPECT_EQ(lines_in(starts), static_cast<std::size_t>(HELPER_START_FAILURES)) << misbehaviour;
    EXPECT_FALSE(helper.running());
  }
  // A command that cannot be launched is reported like a helper that died, as an empty result and
  // not an exception.
  CompileHelper missing({{(dir.path() / "no-such-helper").string()}});
  EXPECT_FALSE(missing.compile({"probe.cs"}, "refs", 10s));
}

// Running out of time throws, where a dead helper returns empty, so the caller can tell a slow
// compile from a broken helper. The process has to go as well: a late answer from it could
// otherwise be read as the answer to the next request.
TEST(CompileHelper, AHangingCompileTimesOutAndTheHelperIsKilled) {
  TempDir dir;
  CompileHelper helper({script_helper(dir, "read n; sleep 60")});
  EXPECT_THROW(helper.compile({"probe.cs"}, "refs", 300ms), brevane::process_manager::TimeoutExpired);
  EXPECT_FALSE(helper.running());
}

TEST(CompileHelper, ANewReferenceTokenRestartsTheHelper) {
  TempDir dir;
  const auto starts = dir.path() / "starts";
  CompileHelper helper({script_helper(dir, serve_forever(starts))});
  // The token changes once in four calls, at the first "b", so there are two starts: one for "a"
  // and one for "b". Repeating a token keeps the running process.
  for (const char* token : {"a", "a", "b", "b"}) ASSERT_TRUE(helper.compile({"probe.cs"}, token, 10s));
  EXPECT_EQ(lines_in(starts), 2u);
}

TEST(CompileHelper, AHelperHoldingTooMuchMemoryIsRestartedAfterItsCompile) {
  TempDir dir;
  // A limit of 1 byte is exceeded by any live process, so three calls need three starts; under the
  // default limit one process serves all three. The expected count also names the starts file,
  // which keeps the two cases apart.
  for (const auto& [max_resident, expected_starts] : {std::pair<std::size_t, std::size_t>{HELPER_RESIDENT_BYTES, 1},
                                                      {1, 3}}) {
    const auto starts = dir.path() / ("starts" + std::to_string(expected_starts));
    CompileHelper helper({.command = script_helper(dir, serve_forever(starts)), .max_resident_bytes = max_resident});
    // The answers must arrive even under the 1 byte limit, as the memory check comes after a
    // compile and does not cost the caller its result.
    for (int call = 0; call < 3; ++call) ASSERT_TRUE(helper.compile({"probe.cs"}, "refs", 10s)) << call;
    EXPECT_EQ(lines_in(starts), expected_starts) << max_resident;
  }
}

// Six threads call at once and must be served in turn by one process. Were requests or answers to
// mix, a caller would get the name of another caller's file.
TEST(CompileHelper, CallersAtOnceShareOneHelperOneCompileAtATime) {
  TempDir dir;
  const auto starts = dir.path() / "starts";
  // The script echoes the last argument with its length, so "probe3.cs" comes back as "0 9", a
  // line break and the name. The second setup value, 30s, is how long a caller waits for a busy
  // helper, ample here for six short turns.
  CompileHelper helper({script_helper(dir, "echo x >> " + starts.string() + "\n" +
                                               "while read n; do i=0; while [ $i -lt $n ]; do read a; i=$((i+1)); done; "
                                               "printf \"0 %s\\n%s\" ${#a} \"$a\"; done"),
                        30s});
  // Declared after `helper`, so it is destroyed first: the destructor of a future from std::async
  // waits for its thread, which still uses the helper by reference.
  std::vector<std::future<std::optional<CompilerRun>>> calls;
  for (int i = 0; i < 6; ++i) {
    // Without std::launch::async a call could be deferred until get(), and the calls would then
    // run one after another and prove nothing about sharing.
    calls.push_back(std::async(std::launch::async, [&helper, i] {
      return helper.compile({"/nologo", "probe" + std::to_string(i) + ".cs"}, "refs", 30s);
    }));
  }
  for (int i = 0; i < 6; ++i) {
    const auto run = calls[i].get();
    ASSERT_TRUE(run) << i;
    EXPECT_EQ(run->output, "probe" + std::to_string(i) + ".cs");  // each caller gets its own answer
  }
  EXPECT_EQ(lines_in(starts), 1u);
}

// A caller waits at most the 100ms from the setup for a busy helper, then gets an empty result and
// can compile elsewhere. The two marker files make the overlap certain instead of leaving it to
// timing.
TEST(CompileHelper, ACompileThatFindsItBusyIsLeftToTheCaller) {
  TempDir dir;
  const auto release = dir.path() / "release";
  const auto reading = dir.path() / "reading";
  // Marks that it has read a request, then answers once the file `release` exists.
  CompileHelper helper({script_helper(dir, "while read n; do i=0; while [ $i -lt $n ]; do read a; i=$((i+1)); done; "
                                           "touch " + reading.string() + "; "
                                           "while [ ! -e " + release.string() + " ]; do sleep 0.05; done; "
                                           "printf '0 2\\nok'; done"),
                        100ms});
  // Runs in a second thread and occupies the helper until `release` exists. The main thread goes
  // on once `reading` has appeared, that is, when the script has the request in hand.
  auto long_compile = std::async(std::launch::async, [&] { return helper.compile({"large.cs"}, "refs", 60s); });
  while (!fs::exists(reading)) std::this_thread::sleep_for(10ms);
  // Empty after the short wait for its turn: neither the full 60s nor a TimeoutExpired, since this
  // compile never began.
  EXPECT_FALSE(helper.compile({"small.cs"}, "refs", 60s).has_value());
  // A wait of 0s just polls the future. Still unfinished means the empty result above came while
  // the helper was occupied.
  EXPECT_EQ(long_compile.wait_for(0s), std::future_status::timeout) << "the busy compile ended first";
  // Opening the stream creates the file, which ends the script's waiting loop. The answer checked
  // next shows that the refused caller did not disturb the compile in progress.
  std::ofstream(release.string()) << "";
  const auto answered = long_compile.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->output, "ok");
}

#ifdef BREVANE_COMPILE_HELPER
// The real helper beside one compiler process per compile: the same
// diagnostics; and a helper that dies mid-compile falls back to the process.
class WarmCompilerTest : public ::testing::Test {
 protected:
  // Runs once for the suite, as building the stub assemblies means compiling. The order matters:
  // the index is read with the help of the folder, and the stubs are built from the index.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ix_ = new serve::verify::Index(compiler_fixture::read_index(*dir_));
    stubs_ = new fs::path(compiler_fixture::build_stubs(*dir_, *ix_));
  }
  // The helper is held by shared_ptr, so a test that keeps the setup can ask running() of the same
  // helper its toolchain uses.
  static ToolchainSetup warm(std::vector<std::string> helper_command) {
    ToolchainSetup setup;
    setup.helper = std::make_shared<CompileHelper>(CompileHelperSetup{std::move(helper_command)});
    setup.helper_compiler = BREVANE_MCS;
    return setup;
  }
  static inline TempDir* dir_ = nullptr;
  static inline serve::verify::Index* ix_ = nullptr;
  static inline fs::path* stubs_ = nullptr;
};

TEST_F(WarmCompilerTest, AnswersWhatOneCompilerProcessAnswers) {
  const auto cold = compiler_fixture::stub_toolchain(*stubs_);
  const auto setup = warm({"mono", BREVANE_COMPILE_HELPER});
  const auto helper = setup.helper;
  const auto hot = compiler_fixture::stub_toolchain(*stubs_, setup);
  // A script without errors, one with a misspelt member, and one with a wrong argument count plus
  // a call of a property. The dumps are compared as text, so the order of diagnostics and of their
  // keys has to match too.
  for (const std::string& script : {
           std::string("def run(app):\n    app.Visible = True\n"),
           std::string("def run(app):\n    return app.ActiveDocumnt\n"),
           std::string("def run(app):\n    app.ActiveDocument.Close(1, 2)\n    app.Documents()\n"),
       }) {
    const auto csharp = transpile_to_csharp(*ix_, script);
    ASSERT_TRUE(csharp) << script;
    EXPECT_EQ(nlohmann::ordered_json(hot.compile_csharp(*csharp)).dump(),
              nlohmann::ordered_json(cold.compile_csharp(*csharp)).dump())
        << script;
  }
  // Needed because a toolchain falls back to a compiler process when its helper fails: the
  // comparisons above would then hold without the helper having answered.
  EXPECT_TRUE(helper->running());
}

// Reusing what it made of the references, the warm compiler answers each
// source as one compiler process does, in both rounds (so every source also
// follows every other). Types of a source's own in the references'
// namespaces, and names clashing with imported ones, take the import's
// other ways.
TEST_F(WarmCompilerTest, KeptReferencesAnswerEverySourceAsOneCompilerProcess) {
  const std::string usings = "using ZurazaAPI7;\nusing Zuraza6Constants;\n";
  const auto run_body = [&](const std::string& body) {
    return usings + "public class Probe {\n  public static object Run(IApplication app) {\n" + body + "\n    return null;\n  }\n}\n";
  };
  const std::vector<std::string> sources = {
      run_body("    app.Visible = true; var n = app.ActiveDocument.Name; app.MessageBoxEx(n, \"c\", 0);"),
      run_body("    int n = app.ActiveDocument.Name;"),
      run_body("    var d = app.ActiveDocumnt;"),
      run_body("    app.Documents.Add(ksDocumentTypeEnum.ksDocumentPart);"),
      "using System.Linq;\n" + run_body("    var parts = new System.Collections.Generic.List<IPart7>();\n"
                                         "    return parts.Count(p => p.Update()) + parts.Sum(p => p.Name);"),
      usings + "namespace ZurazaAPI7 { public class Extra { public IApplication App; } }\n"
               "public class Probe { public static object Run(IApplication app) { return new Extra().App.Quit2(); } }\n",
      usings + "namespace System { public class Helper {} }\npublic class Consts {}\n"
               "public class Probe { public static object Run(IApplication app) { return new System.Helper(); } }\n",
      usings + "public class Probe : IApplication { public static object Run(IApplication app) { return null; } }\n",
      "public class Probe { public static object Run(IApplication app) { return app; } }\n",
  };
  TempDir dir;
  const auto setup = warm({"mono", BREVANE_COMPILE_HELPER});
  const auto hot = compiler_fixture::stub_toolchain(*stubs_, setup);
  const auto cold = compiler_fixture::stub_toolchain(*stubs_);
  // Keeps the lines that carry an error or warning code, in their order. Whatever else the two
  // ways of compiling print is left out of the comparison.
  const auto findings = [](const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" error CS") != std::string::npos || line.find(" warning CS") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& source : sources) {
      // Both compiles read the same path with the same arguments, so the file names and positions
      // inside their messages can be compared as they are.
      const auto probe = dir.write("probe.cs", source);
      std::vector<std::string> arguments = {"/nologo", "/preferreduilang:en-US", "/target:library",
                                            "/out:" + (dir.path() / "probe.dll").string()};
      for (std::string& reference : hot.reference_arguments()) arguments.push_back(std::move(reference));
      arguments.push_back(probe.string());
      const auto warm_run = hot.run_compiler(BREVANE_MCS, arguments, 60s);
      const auto process_run = cold.run_compiler(BREVANE_MCS, arguments, 60s);
      EXPECT_EQ(findings(warm_run.output), findings(process_run.output)) << source;
      // Whether the compile succeeded is compared on its own, since two outputs without findings
      // would look equal even if one of the compiles had failed. The exact non-zero code may
      // differ.
      EXPECT_EQ(warm_run.returncode == 0, process_run.returncode == 0) << source;
    }
  }
  EXPECT_TRUE(setup.helper->running()) << "every compile was left to a compiler process";
}

// The helper keeps the references it read while their files stay as they
// are, and reads one again once it changed.
TEST_F(WarmCompilerTest, KeepsItsReferencesAndReadsAChangedOneAgain) {
  TempDir dir;
  // Builds an assembly whose IApplication has the given members. Swapping such files at one
  // reference path changes what the probe's `app.Visible` means.
  const auto stub = [&](const std::string& name, const std::string& members) {
    const auto source = dir.write(name + ".cs", "namespace ZurazaAPI7 { public interface IApplication { " + members + " } }\n");
    const auto dll = dir.path() / (name + ".dll");
    scripts::build_csharp_stubs::compile_stub(compiler_fixture::real_compiler(), source, dll);
    return dll;
  };
  const auto with_visible = stub("with", "bool Visible { get; }");
  const auto without_visible = stub("without", "int Other { get; } int More { get; }");
  const auto reference = dir.path() / "refs" / "ZurazaApiStubs.dll";
  fs::create_directories(reference.parent_path());
  const auto probe = dir.write("probe.cs", "using ZurazaAPI7;\npublic class Probe { public static object Run(IApplication app) "
                                           "{ return app.Visible; } }\n");
  const std::vector<std::string> arguments = {"/nologo", "/preferreduilang:en-US", "/target:library",
                                              "/out:" + (dir.path() / "probe.dll").string(),
                                              "/reference:" + reference.string(), probe.string()};
  CompileHelper helper({{"mono", BREVANE_COMPILE_HELPER}});
  const auto errors = [&] {
    // A new token would restart the helper, and a fresh process reads its references anyway. With
    // the token fixed, the running helper has to notice the changed file by itself.
    const auto run = helper.compile(arguments, "one token throughout", 60s);
    // An empty list stands for a clean compile here, so a missing answer must not be turned into
    // one.
    if (!run) throw std::runtime_error("no answer from the helper");
    std::vector<std::string> codes;
    for (const auto& d : parse_compiler_errors(run->output)) codes.push_back(d["code"]);
    return codes;
  };
  using Codes = std::vector<std::string>;
  // The same stub twice, then one without Visible, which must give CS1061, then the first again.
  // Going back catches a helper that keeps its first reading as well as one that sticks to the
  // latest error.
  for (const auto& [dll, expected] : {std::pair{with_visible, Codes{}}, std::pair{with_visible, Codes{}},
                                      std::pair{without_visible, Codes{"CS1061"}}, std::pair{with_visible, Codes{}}}) {
    fs::copy_file(dll, reference, fs::copy_options::overwrite_existing);
    EXPECT_EQ(errors(), expected) << dll;
    // Nothing was copied since the line before, so this compile can use the kept reference and
    // must give the same answer.
    EXPECT_EQ(errors(), expected) << dll << ", compiled again";
  }
}

TEST_F(WarmCompilerTest, AHelperDyingMidCompileFallsBackToOneCompilerProcess) {
  const auto cold = compiler_fixture::stub_toolchain(*stubs_);
  const auto csharp = *transpile_to_csharp(*ix_, "def run(app):\n    return app.ActiveDocumnt\n");
  const auto expected = nlohmann::ordered_json(cold.compile_csharp(csharp)).dump();
  // If the plain compiler found nothing, a fallback that lost its diagnostics would pass the
  // comparison below.
  ASSERT_NE(expected, "[]");
  // Reads the request, then is killed by a signal before answering.
  const auto dying = compiler_fixture::stub_toolchain(*stubs_, warm(script_helper(*dir_, "read n; kill -9 $$")));
  // One call more than the permitted start failures, so the answer is checked both while the
  // helper keeps dying and after it has been given up.
  for (int call = 0; call < HELPER_START_FAILURES + 1; ++call) {
    EXPECT_EQ(nlohmann::ordered_json(dying.compile_csharp(csharp)).dump(), expected);
  }
}
TEST_F(WarmCompilerTest, ThePathOracleCompilesThroughItToo) {
  const auto cold = compiler_fixture::stub_toolchain(*stubs_);
  const auto setup = warm({"mono", BREVANE_COMPILE_HELPER});
  const auto hot = compiler_fixture::stub_toolchain(*stubs_, setup);
  serve::compiler_oracle::OracleCacheSetup cache_setup;
  cache_setup.env = brevane::runtime::env_from_map({{"ZURAZA_COMPILER_RERANK_CACHE", (dir_->path() / "c.jsonl").string()}});
  cache_setup.backend = [] { return std::string("stubs"); };
  // Both oracles share this cache and the plain one compiles first. The running() check at the end
  // shows that the second oracle reached its helper, since nothing else in this test would have
  // started it.
  serve::compiler_oracle::OracleCache cache(cache_setup);
  serve::compiler_oracle::CompilerOracle cold_oracle(cold, cache, brevane::runtime::env_from_map({}));
  serve::compiler_oracle::CompilerOracle hot_oracle(hot, cache, brevane::runtime::env_from_map({}));
  const auto csharp = *transpile_to_csharp(*ix_, "def run(app):\n    app.ActiveDocument.Close(1, 2)\n    return app.Nope\n");
  const auto expected = cold_oracle._compile_source(csharp, 60s);
  const auto answered = hot_oracle._compile_source(csharp, 60s);
  EXPECT_FALSE(answered.success);
  EXPECT_EQ(answered.returncode, expected.returncode);
  EXPECT_EQ(answered.errors, expected.errors);
  // One error for the second argument of Close and one for the unknown member Nope.
  EXPECT_EQ(answered.errors.size(), 2u);
  EXPECT_TRUE(setup.helper->running());
}

TEST_F(WarmCompilerTest, WarmingUpStartsItAndChecksSayWhereTheyGo) {
  const auto setup = warm({"mono", BREVANE_COMPILE_HELPER});
  const auto hot = compiler_fixture::stub_toolchain(*stubs_, setup);
  EXPECT_EQ(hot.checks_through(), CHECKS_BY_WARM_COMPILER);
  // Building a toolchain starts no process; the helper is launched by the first compile or by
  // warm_up.
  EXPECT_FALSE(setup.helper->running());
  hot.warm_up();
  EXPECT_TRUE(setup.helper->running()) << "started before any check";

  EXPECT_EQ(compiler_fixture::stub_toolchain(*stubs_).checks_through(), CHECKS_BY_COMPILER_PROCESS);
  const auto dying = compiler_fixture::stub_toolchain(*stubs_, warm(script_helper(*dir_, "exit 3")));
  // Failed warm-ups count as failed starts, so this loop alone uses up the limit, and
  // checks_through then names the compiler process instead of the helper.
  for (int start = 0; start < HELPER_START_FAILURES; ++start) dying.warm_up();
  EXPECT_EQ(dying.checks_through(), CHECKS_BY_COMPILER_PROCESS) << "a helper given up";
  EXPECT_EQ(compiler_fixture::toolchain({}).checks_through(), CHECKS_NOT_COMPILED);
}

// The exception has to look as if the compiler itself had been too slow, with its path first in
// the command and the caller's own limit, so handlers need not know about the helper.
TEST_F(WarmCompilerTest, AHangingHelperTimesOutAsTheCompilerWould) {
  const auto hanging = compiler_fixture::stub_toolchain(*stubs_, warm(script_helper(*dir_, "read n; sleep 60")));
  const auto csharp = *transpile_to_csharp(*ix_, "def run(app):\n    app.Visible = True\n");
  try {
    hanging.compile_csharp(csharp, 500ms);
    // Without this the test would pass when nothing is thrown, as the expectations sit in the
    // catch block.
    ADD_FAILURE() << "no time-out";
  } catch (const brevane::process_manager::TimeoutExpired& expired) {
    EXPECT_EQ(expired.cmd().front(), BREVANE_MCS);
    EXPECT_EQ(expired.timeout(), 500ms);
  }
}
#endif
