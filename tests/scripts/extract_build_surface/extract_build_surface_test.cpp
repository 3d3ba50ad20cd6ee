/*
 * Runs the extract_build_surface program as a child process in a temporary folder and checks its
 * exit code, its printed text, the record file and the manifest. A run takes the listed libraries
 * in order, keeps the first record of each key and writes both outputs to graph below the chosen
 * folder. The cases cover mixed, repeated and empty lists, failures that must keep earlier
 * outputs, and usage errors. The last one compares the bundled sample with a fresh run.
 */
#include "brevane/text/digest.h"
#include "scripts/tlb_fixtures.h"
#include "scripts/tool_run.h"

#include <gtest/gtest.h>

using namespace testing_support;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(ExtractBuildSurface, WritesTheFirstRecordOfEachKeyAndTheManifest) {
  TempDir dir;
  copy_fixture_bin(dir.path() / "bin");
  const fs::path absolute_other = dir.path() / "bin" / "tools_other.tlb";
  // Relative names are looked up below bin, while the absolute path is used as it stands. A
  // missing library is only reported, as long as another one is found.
  auto done = run_tool(EXTRACT_BUILD_SURFACE_EXE,
                       {"--tlbs", "tools_main.tlb", "gone.tlb", absolute_other.string(), "--kb=kb", "--bin", "bin"},
                       dir.path());
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  // The two libraries give 39 + 5 = 44 records but 41 are written, because three repeat a key. By
  // kind, 22 + 2 types become 23 and 14 + 2 members become 14.
  EXPECT_EQ(done.stdout_text,
            "  tools_main.tlb: 39 surface records {'type': 22, 'enum_value': 3, 'member': 14}\n"
            "  skip (missing): bin/gone.tlb\n"
            "  " + absolute_other.string() + ": 5 surface records {'type': 2, 'member': 2, 'enum_value': 1}\n"
            "\nWrote 41 build-surface records -> kb/graph/build_surface.jsonl\n"
            "  counts: {'type': 23, 'enum_value': 4, 'member': 14}\n");
  EXPECT_EQ(read_file(dir.path() / "kb/graph/build_surface.jsonl"), fixture_text("expected_build_surface.jsonl"));
  const Json expected = Json::parse(R"({
    "bin_dir": "bin", "total_records": 41, "counts": {"type": 23, "enum_value": 4, "member": 14},
    "sources": [
      {"file": "tools_main.tlb", "library": "ToolsMain", "path": "bin/tools_main.tlb", "sha256": "",
       "counts": {"type": 22, "enum_value": 3, "member": 14}},
      {"file": "", "library": "ToolsOther", "path": "", "sha256": "",
       "counts": {"type": 2, "member": 2, "enum_value": 1}}]})");
  // The digests and the absolute path depend on the fixture bytes and the temporary folder, so
  // they are filled in at run time.
  Json want = expected;
  want["sources"][0]["sha256"] = brevane::text::sha256_hex(fixture_text("tools_main.tlb"));
  want["sources"][1]["file"] = absolute_other.string();
  want["sources"][1]["path"] = absolute_other.string();
  want["sources"][1]["sha256"] = brevane::text::sha256_hex(fixture_text("tools_other.tlb"));
  EXPECT_EQ(manifest_without_time(dir.path() / "kb/graph/build_manifest.json"), want);
}

TEST(ExtractBuildSurface, ALibraryListedTwiceAddsNoLineAndEmptyRunsWriteEmptyFiles) {
  TempDir dir;
  copy_fixture_bin(dir.path() / "bin");
  auto twice = run_tool(EXTRACT_BUILD_SURFACE_EXE,
                        {"--bin", "bin", "--kb", "kb", "--tlbs", "tools_other.tlb", "tools_other.tlb"}, dir.path());
  ASSERT_EQ(twice.returncode, 0) << twice.stderr_text;
  const auto manifest = manifest_without_time(dir.path() / "kb/graph/build_manifest.json");
  // The second pass finds its five keys taken, so the total is 5 and not 10. Each source still
  // reports its full counts, which are taken before repeats are dropped.
  EXPECT_EQ(manifest["total_records"], 5);
  EXPECT_EQ(manifest["sources"].size(), 2u);
  EXPECT_EQ(manifest["sources"][1]["counts"], manifest["sources"][0]["counts"]);

  // --tlbs without values means an empty list, not the default one, and is a success with empty
  // outputs.
  auto none = run_tool(EXTRACT_BUILD_SURFACE_EXE, {"--bin", "bin", "--tlbs"}, dir.path(), {{"ZURAZA_KB", ""}});
  ASSERT_EQ(none.returncode, 0) << none.stderr_text;
  EXPECT_EQ(read_file(dir.path() / "graph/build_surface.jsonl"), "");
  const std::string text = read_file(dir.path() / "graph/build_manifest.json");
  // Comparing the raw text from bin_dir onwards pins the layout: two blanks of indent, {} and []
  // on one line, no line break at the end.
  EXPECT_EQ(text.substr(text.find("\n  \"bin_dir\"")),
            "\n  \"bin_dir\": \"bin\",\n  \"total_records\": 0,\n  \"counts\": {},\n  \"sources\": []\n}");
  EXPECT_TRUE(none.stdout_text.ends_with("\nWrote 0 build-surface records -> graph/build_surface.jsonl\n  counts: {}\n"));
}

TEST(ExtractBuildSurface, NoLibraryFoundOrUnreadableLeavesOutputsUntouched) {
  TempDir dir;
  copy_fixture_bin(dir.path() / "bin");
  dir.write("bin/broken.tlb", std::string(100, '\0'));
  const auto surface = dir.write("kb/graph/build_surface.jsonl", "previous surface\n");
  const auto manifest = dir.write("kb/graph/build_manifest.json", "previous manifest");
  // The first run finds none of the default libraries. The second fails on its second library,
  // after a good one, so nothing may be written before all have been read.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bin", "nowhere", "--kb", "kb"}, {"--bin", "bin", "--kb", "kb", "--tlbs", "tools_main.tlb", "broken.tlb"}}) {
    auto done = run_tool(EXTRACT_BUILD_SURFACE_EXE, args, dir.path());
    EXPECT_EQ(done.returncode, 1) << args.back();
    EXPECT_FALSE(done.stderr_text.empty());
    EXPECT_EQ(read_file(surface), "previous surface\n");
    EXPECT_EQ(read_file(manifest), "previous manifest");
  }
  // An output folder that cannot be made fails before any library is read.
  dir.write("blocked", "a file");
  auto blocked = run_tool(EXTRACT_BUILD_SURFACE_EXE, {"--bin", "bin", "--kb", "blocked"}, dir.path());
  EXPECT_EQ(blocked.returncode, 1);
  // A library that is read prints a count line, so empty output shows that none was reached.
  EXPECT_EQ(blocked.stdout_text, "");
}

TEST(ExtractBuildSurface, UsageErrorsAndHelp) {
  TempDir dir;
  // An unknown option, an option without its value and a stray argument all end with 2, apart from
  // the 1 of a failed run.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--nope"}, {"--kb"}, {"stray"}}) {
    auto done = run_tool(EXTRACT_BUILD_SURFACE_EXE, args, dir.path());
    EXPECT_EQ(done.returncode, 2) << args[0];
    EXPECT_NE(done.stderr_text.find("usage: extract_build_surface [-h]"), std::string::npos);
  }
  auto help = run_tool(EXTRACT_BUILD_SURFACE_EXE, {"-h"}, dir.path());
  EXPECT_EQ(help.returncode, 0);
  EXPECT_NE(help.stdout_text.find("KB dir to write graph/build_surface.jsonl into"), std::string::npos);
}

// The bundled sample's surface and manifest are a run over its own
// installation's type libraries (data/bin), apart from the time stamp.
TEST(ExtractBuildSurface, SampleSurfaceIsAFreshRunOverTheSampleTypeLibraries) {
  TempDir dir;
  const fs::path data = fs::path(BREVANE_SOURCE_DIR) / "data";
  // fs::copy creates only the last folder of its target, so data must exist first. The relative
  // data/bin matters too, since the manifest records the path as given.
  fs::create_directories(dir.path() / "data");
  fs::copy(data / "bin", dir.path() / "data/bin");
  auto done = run_tool(EXTRACT_BUILD_SURFACE_EXE, {"--bin", "data/bin", "--kb", "fresh"}, dir.path());
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_EQ(read_file(dir.path() / "fresh/graph/build_surface.jsonl"), read_file(data / "graph/build_surface.jsonl"));
  EXPECT_EQ(manifest_without_time(dir.path() / "fresh/graph/build_manifest.json"),
            manifest_without_time(data / "graph/build_manifest.json"));
}
