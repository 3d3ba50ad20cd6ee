/*
 * Runs the extract_tlb_relations program as a child process and compares the coclass groups it
 * writes, one JSON object per line, and their manifest with expected data. Groups go to the file
 * in the order of the listed libraries, repeats included. Failed runs must leave earlier outputs
 * alone, while options, environment values and an empty list decide what is read and where results
 * go. Two further cases check stored data: the sample's groups against its own libraries, and the
 * fixture libraries against their IDL.
 */
#include "brevane/text/digest.h"
#include "scripts/tlb_fixtures.h"
#include "scripts/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The digest is taken from the fixture called file, so the library the tool read must be a
// byte-for-byte copy of it under the same name.
Json source_entry(const std::string& file, const std::string& path, int groups) {
  return {{"file", file},
          {"path", path},
          {"sha256", brevane::text::sha256_hex(fixture_text(file))},
          {"coclass_groups", groups}};
}

}  // namespace

TEST(ExtractTlbRelations, WritesTheGroupsAndManifestOfTheListedLibraries) {
  TempDir dir;
  copy_fixture_bin(dir.path() / "bin");
  // The trailing slash of bin/ must not reach the output: the manifest expects bin, and the paths
  // have a single separator.
  auto done = run_tool(EXTRACT_TLB_RELATIONS_EXE,
                       {"--bin", "bin/", "--kb", "kb", "--tlbs", "tools_main.tlb", "nope.tlb", "tools_other.tlb",
                        "tools_main.tlb"},
                       dir.path());
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_EQ(done.stdout_text,
            "  tools_main.tlb: 4 coclass groups\n"
            "  skip (missing): bin/nope.tlb\n"
            "  tools_other.tlb: 0 coclass groups\n"
            "  tools_main.tlb: 4 coclass groups\n"
            "\nWrote 8 groups -> kb/graph/cast_groups.jsonl\n");
  const std::string once = fixture_text("expected_cast_groups.jsonl");
  // Groups are not reduced to one per key: a library listed twice adds its lines twice, so the
  // total is 4 + 0 + 4 = 8 and the fixture text appears two times in a row.
  EXPECT_EQ(read_file(dir.path() / "kb/graph/cast_groups.jsonl"), once + once);
  EXPECT_EQ(manifest_without_time(dir.path() / "kb/graph/tlb_relations_manifest.json"),
            Json({{"bin_dir", "bin"},
                  {"total_coclass_groups", 8},
                  {"sources", Json::array({source_entry("tools_main.tlb", "bin/tools_main.tlb", 4),
                                           source_entry("tools_other.tlb", "bin/tools_other.tlb", 0),
                                           source_entry("tools_main.tlb", "bin/tools_main.tlb", 4)})}}));
}

TEST(ExtractTlbRelations, NoLibraryFoundOrUnreadableLeavesOutputsUntouched) {
  TempDir dir;
  copy_fixture_bin(dir.path() / "bin");
  // Any text that is no type library will do. It is listed after a good library, so the failure
  // comes when groups have already been collected.
  dir.write("bin/broken.tlb", "MSFT but not really");
  const auto groups = dir.write("kb/graph/cast_groups.jsonl", "previous groups\n");
  const auto manifest = dir.write("kb/graph/tlb_relations_manifest.json", "previous manifest");
  const std::vector<std::vector<std::string>> failing = {
      {"--bin", "wrong", "--kb", "kb"},                         // every default library missing
      {"--bin", "bin", "--kb", "kb", "--tlbs", "a.tlb", "b.tlb"},
      {"--bin", "bin", "--kb", "kb", "--tlbs", "tools_main.tlb", "broken.tlb"},
  };
  for (const auto& args : failing) {
    auto done = run_tool(EXTRACT_TLB_RELATIONS_EXE, args, dir.path());
    EXPECT_EQ(done.returncode, 1) << args[1] << " " << args.back();
    EXPECT_FALSE(done.stderr_text.empty());
    EXPECT_EQ(read_file(groups), "previous groups\n");
    EXPECT_EQ(read_file(manifest), "previous manifest");
  }
  // Run once more to look at the messages: skipped libraries are reported on standard output, the
  // final error on standard error. kAPI7.tlb comes from the default list, as no --tlbs is given.
  auto missing = run_tool(EXTRACT_TLB_RELATIONS_EXE, failing[0], dir.path());
  EXPECT_NE(missing.stdout_text.find("  skip (missing): wrong/kAPI7.tlb\n"), std::string::npos);
  EXPECT_NE(missing.stderr_text.find("no type library found in wrong"), std::string::npos);
  // Only the two earlier files may be there, so a failed run leaves no extra file beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "kb/graph"), fs::directory_iterator()), 2);
}

TEST(ExtractTlbRelations, AnEmptyListWritesEmptyOutputsAndEnvironmentDefaults) {
  TempDir dir;
  copy_fixture_bin(dir.path() / "bin");
  // ZURAZA_KB empty: the working folder; ZURAZA_BIN names the Bin folder.
  auto empty = run_tool(EXTRACT_TLB_RELATIONS_EXE, {"--tlbs"}, dir.path(), {{"ZURAZA_KB", ""}});
  ASSERT_EQ(empty.returncode, 0) << empty.stderr_text;
  // An empty list is a success, unlike a list of which no library is found. With nothing to read,
  // the text starts at the blank line before the summary.
  EXPECT_EQ(empty.stdout_text, "\nWrote 0 groups -> graph/cast_groups.jsonl\n");
  EXPECT_EQ(read_file(dir.path() / "graph/cast_groups.jsonl"), "");
  const auto manifest = manifest_without_time(dir.path() / "graph/tlb_relations_manifest.json");
  EXPECT_EQ(manifest["total_coclass_groups"], 0);
  EXPECT_EQ(manifest["sources"], Json::array());
  // The parsed value is the same however it is laid out, so the raw text is searched for [] on one
  // line.
  EXPECT_NE(read_file(dir.path() / "graph/tlb_relations_manifest.json").find("\"sources\": []"), std::string::npos);

  // Without --bin and --kb both folders come from the environment, and the result equals that of a
  // run given the options.
  auto from_env = run_tool(EXTRACT_TLB_RELATIONS_EXE, {"--tlbs", "tools_main.tlb"}, dir.path(),
                           {{"ZURAZA_BIN", "bin"}, {"ZURAZA_KB", "kb"}});
  ASSERT_EQ(from_env.returncode, 0) << from_env.stderr_text;
  EXPECT_EQ(read_file(dir.path() / "kb/graph/cast_groups.jsonl"), fixture_text("expected_cast_groups.jsonl"));
}

TEST(ExtractTlbRelations, UsageErrorsAndHelp) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--bin"}, {"--kb"}, {"x.tlb"}}) {
    auto done = run_tool(EXTRACT_TLB_RELATIONS_EXE, args, dir.path());
    EXPECT_EQ(done.returncode, 2) << args[0];
    EXPECT_NE(done.stderr_text.find("usage: extract_tlb_relations [-h] [--bin BIN] [--kb KB] [--tlbs [TLBS ...]]"),
              std::string::npos);
  }
  // Calls refused for their usage must not create a data folder in the working folder.
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
  auto help = run_tool(EXTRACT_TLB_RELATIONS_EXE, {"--help"}, dir.path());
  EXPECT_EQ(help.returncode, 0);
  // Only fragments are looked for, so the help text around them can be reworded freely.
  for (const char* text : {"ZURAZA Bin dir containing the .tlb files", "KB dir to write graph/cast_groups.jsonl into",
                           "Part7", "member flattening", "cast bridges", "event-sink"}) {
    EXPECT_NE(help.stdout_text.find(text), std::string::npos) << text;
  }
}

// The bundled sample's groups are those of its own installation's type
// libraries, apart from coclasses whose interfaces that build lacks.
TEST(ExtractTlbRelations, SampleGroupsComeFromTheSampleTypeLibraries) {
  TempDir dir;
  const fs::path data = fs::path(BREVANE_SOURCE_DIR) / "data";
  // The library folder can be absolute here because only the groups are compared, and they hold no
  // path.
  auto done = run_tool(EXTRACT_TLB_RELATIONS_EXE, {"--bin", (data / "bin").string(), "--kb", "kb"}, dir.path());
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  std::set<std::string> installed;
  std::istringstream surface(read_file(data / "graph/build_surface.jsonl"));
  // The keys of types are plain names and can match an interface; keys of members have the form
  // Type.Member and do no harm in the set.
  for (std::string line; std::getline(surface, line);) installed.insert(Json::parse(line)["key"]);
  std::string expected;
  std::istringstream committed(read_file(data / "graph/cast_groups.jsonl"));
  for (std::string line; std::getline(committed, line);) {
    const auto interfaces = Json::parse(line)["interfaces"];
    // A stored group is expected only if all its interfaces are in the sample's surface; one
    // absent name drops the whole line. Kept lines are copied unparsed, so the final comparison
    // also covers their order and exact bytes.
    if (std::all_of(interfaces.begin(), interfaces.end(), [&](const Json& i) { return installed.contains(i); })) {
      expected += line + "\n";
    }
  }
  EXPECT_EQ(read_file(dir.path() / "kb/graph/cast_groups.jsonl"), expected);
}

// The committed fixture libraries are what widl makes of their IDL today.
TEST(ExtractTlbRelations, FixtureLibrariesMatchAFreshWidlBuild) {
  // The macro is an empty string where widl was not found, and the test is then skipped instead of
  // failing.
  if (std::string(BREVANE_WIDL).empty()) GTEST_SKIP() << "widl is not installed";
  TempDir dir;
  for (const char* stem : {"tools_main", "tools_other"}) {
    // The script puts the .tlb beside its IDL, so working on a copy keeps the stored fixtures from
    // being overwritten.
    fs::copy_file(kb_tools_fixtures() / (std::string(stem) + ".idl"), dir.path() / (std::string(stem) + ".idl"));
    const std::string cmd = std::string(BREVANE_PYTHON) + " " + BREVANE_SOURCE_DIR +
                            "/tools/gen_sample_typelibs.py --widl " + BREVANE_WIDL + " --idl " +
                            (dir.path() / (std::string(stem) + ".idl")).string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files; the stem tells
    // which one differs.
    EXPECT_TRUE(read_file(dir.path() / (std::string(stem) + ".tlb")) == fixture_text(std::string(stem) + ".tlb"))
        << stem;
  }
}
