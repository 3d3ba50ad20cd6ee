/*
 * Exercises the lookup of a C# compiler and its reference assemblies, the choice of backend, and
 * the running of the compiler with its output parsed into records. Each toolchain gets its
 * environment as a map and its files from a temporary folder, and shell scripts stand in for the
 * compiler. Several tests change files between calls on one toolchain, because its answers must
 * follow the disk. The last test covers a compiler that blames the reference assembly instead of
 * the source.
 */
#include "serve/compiler/toolchain.h"

#include "brevane/process/process_manager.h"
#include "compiler_fixture.h"

#include <gtest/gtest.h>

using namespace serve::compiler_check;
using compiler_fixture::fake_compiler;
using compiler_fixture::toolchain;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(Toolchain, ChoosesTheInteropFolderAndReportsItsSearch) {
  TempDir dir;
  dir.write("kb/interop/Interop.ZurazaAPI7.dll", "");
  // This folder exists but has no DLL in it, so it loses to kb/interop although the environment
  // names it: the assembly decides, not the folder. It still counts as a candidate, which makes
  // three here and two below, where the variable is unset.
  fs::create_directories(dir.path() / "env-interop");
  auto tc = toolchain({{"ZURAZA_INTEROP_DIR", (dir.path() / "env-interop").string()}}, dir.path() / "kb");
  EXPECT_EQ(tc.interop_dir(), dir.path() / "kb" / "interop");
  const auto status = tc.interop_status();
  EXPECT_EQ(status["interop_found"], true);
  EXPECT_EQ(status["candidates"].size(), 3u);
  EXPECT_EQ(status["zuraza_interop_dir_env"], (dir.path() / "env-interop").string());

  auto none = toolchain({}, dir.path() / "nokb");
  // With no assembly anywhere, interop_dir still returns a default path. Callers need
  // interop_found to tell whether something is there.
  EXPECT_EQ(none.interop_dir(), fs::path("/nonexistent-zuraza/Libs/VuvodizAra/Bin/Client"));
  EXPECT_EQ(none.interop_status()["interop_found"], false);
  EXPECT_EQ(none.interop_status()["candidates"].size(), 2u);
  EXPECT_EQ(none.interop_status()["zuraza_interop_dir_env"], "");
  EXPECT_EQ(none.compiler_backend(), "graph");
}

TEST(Toolchain, ResolvesTheRequestedBackend) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string backend;
  };
  // The value is trimmed and lowercased, and an unknown one falls back to automatic choice. An
  // explicit interop is kept even with no assembly present. Blank text and empty text differ:
  // three spaces count as set, so LLM_VERIFIER_BACKEND is not consulted and the result is graph,
  // while an empty value lets stubs through from the second variable.
  const std::vector<Case> cases = {
      {{{"ZURAZA_VERIFY_BACKEND", "  INTEROP "}}, "interop"},
      {{{"ZURAZA_VERIFY_BACKEND", "bogus"}}, "graph"},  // auto, nothing present
      {{{"LLM_VERIFIER_BACKEND", "graph"}}, "graph"},
      {{{"ZURAZA_VERIFY_BACKEND", "   "}, {"LLM_VERIFIER_BACKEND", "stubs"}}, "graph"},
      {{{"ZURAZA_VERIFY_BACKEND", ""}, {"LLM_VERIFIER_BACKEND", "stubs"}}, "stubs"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolchain(c.env).compiler_backend(), c.backend);

  TempDir dir;
  dir.write("stubs/ZurazaApiStubs.dll", "");
  // With no backend requested, the presence of the stubs assembly is enough to turn the automatic
  // choice from graph to stubs.
  EXPECT_EQ(toolchain({{"ZURAZA_STUBS_DIR", (dir.path() / "stubs").string()}}).compiler_backend(), "stubs");
  EXPECT_EQ(toolchain({}, dir.path()).stubs_dir(), dir.path() / "stubs");
}

TEST(Toolchain, ReportsAvailabilityWithItsReasons) {
  TempDir dir;
  const auto csc = fake_compiler(dir, "exit 0");
  const std::string path = (dir.path() / "bin").string();
  EXPECT_EQ(toolchain({}).compiler_available().reason, "csc/mcs/Roslyn not found");
  // Having a compiler is not enough. Each backend gives its own reason when its assembly is
  // absent, so the user learns which file to supply.
  auto graph = toolchain({{"ZURAZA_CSC", csc.string()}, {"ZURAZA_VERIFY_BACKEND", "graph"}}).compiler_available();
  EXPECT_FALSE(graph.available);
  EXPECT_EQ(graph.reason, "no compiler reference assembly (Interop.* or ZurazaApiStubs.dll)");
  auto stubs = toolchain({{"ZURAZA_CSC", csc.string()}, {"ZURAZA_VERIFY_BACKEND", "stubs"}}).compiler_available();
  EXPECT_FALSE(stubs.available);
  EXPECT_EQ(stubs.reason, "ZurazaApiStubs.dll not found; run build/build_csharp_stubs --compile");
  auto interop = toolchain({{"ZURAZA_CSC", csc.string()}, {"ZURAZA_VERIFY_BACKEND", "interop"}}).compiler_available();
  EXPECT_EQ(interop.reason, "Interop.ZurazaAPI7.dll not found in /nonexistent-zuraza/Libs/VuvodizAra/Bin/Client");

  dir.write("kb/interop/Interop.ZurazaAPI7.dll", "");
  // The object ok is created once and asked again after each new script appears, so csc_path has
  // to search PATH on every call. When both names exist in a folder, csc wins over mcs.
  auto ok = toolchain({{"PATH", "/nowhere:" + path}}, dir.path() / "kb");
  // A compiler named like neither csc nor mcs is not found on PATH.
  EXPECT_FALSE(ok.csc_path());
  fake_compiler(dir, "exit 0", "mcs");
  EXPECT_EQ(ok.csc_path(), dir.path() / "bin" / "mcs");
  fake_compiler(dir, "exit 0", "csc");
  EXPECT_EQ(ok.csc_path(), dir.path() / "bin" / "csc");
  EXPECT_EQ(ok.compiler_available().reason, "ok (interop: " + (dir.path() / "kb/interop").string() + ")");
  EXPECT_EQ(ok.reference_arguments(),
            std::vector<std::string>{"/reference:" + (dir.path() / "kb/interop/Interop.ZurazaAPI7.dll").string()});
  // ZURAZA_CSC naming nothing is ignored.
  EXPECT_EQ(toolchain({{"ZURAZA_CSC", "/no/such"}, {"PATH", path}}).csc_path(), dir.path() / "bin" / "csc");
}

TEST(Toolchain, ParsesErrorLinesInBothQuotingStyles) {
  // The warning and the summary line yield nothing, leaving three errors. The last one has no file
  // position in front and no line break after it, and is still recognised. Identifiers may open
  // with a backquote or an apostrophe and close with an apostrophe.
  const auto diags = parse_compiler_errors(
      "p.cs(5,20): error CS1061: 'IApplication' does not contain a definition for 'Foo'\n"
      "p.cs(6,3): warning CS0168: The variable 'x' is declared but never used\n"
      "p.cs(7,13): error CS1061: Type `ZurazaAPI7.IApplication' does not contain a definition for `Nope'\n"
      "Compilation failed: 2 error(s), 1 warnings\n"
      "\nerror CS2001: Source file `x.cs' could not be found");
  ASSERT_EQ(diags.size(), 3u);
  // The record drops the file name and position and keeps the quoted names in order of appearance.
  EXPECT_EQ(diags[0].dump(),
            R"({"code":"CS1061","message":"'IApplication' does not contain a definition for 'Foo'",)"
            R"("idents":["IApplication","Foo"],"severity":"error"})");
  EXPECT_EQ(diags[1]["idents"], nlohmann::ordered_json({"ZurazaAPI7.IApplication", "Nope"}));
  EXPECT_EQ(diags[2]["code"], "CS2001");
}

TEST(Toolchain, CompilesThroughTheCompilerAndFailsLoudly) {
  TempDir dir;
  // A fake compiler that reports on both streams and checks its arguments.
  const auto csc = fake_compiler(dir,
                                 "for a in \"$@\"; do case \"$a\" in /out:*) out=\"${a#/out:}\";; esac; done\n"
                                 "test -f \"$(dirname \"$out\")/probe.cs\" || exit 9\n"
                                 "echo \"probe.cs(1,1): error CS0246: stdout 'A'\"\n"
                                 "echo \"probe.cs(2,1): error CS1501: stderr 'B'\" >&2\nexit 1");
  auto tc = toolchain({{"ZURAZA_CSC", csc.string()}});
  // The script exits with 9 and prints nothing unless probe.cs lies beside the /out: target, so
  // two findings also prove that layout. Its errors are split over both streams: stdout comes
  // first in the result, then stderr.
  const auto diags = tc.compile_csharp("class X {}");
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0]["code"], "CS0246");
  EXPECT_EQ(diags[1]["code"], "CS1501");

  // Without a compiler the result is empty, just as for clean source, so an empty list alone does
  // not prove that anything was compiled.
  EXPECT_TRUE(toolchain({}).compile_csharp("class X {}").empty());
  // A failing exit status with no error line must throw; returning an empty list would look like
  // success.
  const auto silent = fake_compiler(dir, "exit 2", "silent");
  EXPECT_THROW(toolchain({{"ZURAZA_CSC", silent.string()}}).compile_csharp("x"), CompilerRunError);
  const auto slow = fake_compiler(dir, "sleep 5", "slow");
  EXPECT_THROW(toolchain({{"ZURAZA_CSC", slow.string()}}).compile_csharp("x", std::chrono::milliseconds(200)),
               brevane::process_manager::TimeoutExpired);
}

// Errors about the reference assemblies themselves are the installation's:
// the compiler counts as unavailable until the assemblies change.
TEST(Toolchain, AnUnusableReferenceAssemblyMakesTheCompilerUnavailableUntilItChanges) {
  struct Case {
    const char* line;
    const char* code;
  };
  for (const Case& c : {Case{"error CS0009: Metadata file `/kb/stubs/ZurazaApiStubs.dll' does not contain valid metadata",
                             "CS0009"},
                        Case{"error CS0006: Metadata file `/kb/stubs/ZurazaApiStubs.dll' could not be found", "CS0006"}}) {
    TempDir dir;
    dir.write("stubs/ZurazaApiStubs.dll", "broken");
    // The quoted END keeps the shell from expanding the text; otherwise the backquote in the
    // message would start a command substitution.
    const auto csc = fake_compiler(dir, std::string("cat <<'END'\n") + c.line + "\nEND\nexit 1");
    auto tc = toolchain({{"ZURAZA_CSC", csc.string()}, {"ZURAZA_STUBS_DIR", (dir.path() / "stubs").string()}});
    // The broken assembly still counts as available here, because its fault only shows once the
    // compiler has tried to read it.
    ASSERT_TRUE(tc.compiler_available().available) << c.code;
    try {
      tc.compile_csharp("class X {}");
      ADD_FAILURE() << c.code << ": no ReferenceAssemblyFault";
    } catch (const ReferenceAssemblyFault& fault) {
      EXPECT_TRUE(std::string(fault.what()).starts_with(std::string("reference assembly unusable (") + c.code + ": "))
          << fault.what();
    }
    // No compile runs between the fault and this call: the fault is remembered and changes the
    // answer.
    const Availability after = tc.compiler_available();
    EXPECT_FALSE(after.available) << c.code;
    EXPECT_NE(after.reason.find("; rebuild it: run "), std::string::npos) << after.reason;
    EXPECT_EQ(tc.checks_through(), CHECKS_NOT_COMPILED);

    // The new content also differs in length, so the change can be seen even if both writes share
    // a modification time. Availability returns without another compile.
    dir.write("stubs/ZurazaApiStubs.dll", "rebuilt, another size");
    EXPECT_TRUE(tc.compiler_available().available) << c.code;
  }
  // Any other compiler error is the source's.
  TempDir dir;
  dir.write("stubs/ZurazaApiStubs.dll", "fine");
  const auto csc = fake_compiler(dir, "echo \"probe.cs(1,1): error CS0246: 'Nope'\"\nexit 1");
  auto tc = toolchain({{"ZURAZA_CSC", csc.string()}, {"ZURAZA_STUBS_DIR", (dir.path() / "stubs").string()}});
  EXPECT_EQ(tc.compile_csharp("class X {}").size(), 1u);
  EXPECT_TRUE(tc.compiler_available().available);
}
