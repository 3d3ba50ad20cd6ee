/*
 * Checks the comparison of a knowledge base's symbols with those found in a build. Names from both
 * sides are reduced to lower-case dotted keys, BuildSurface::load reads the build's keys and then
 * the manifest in the same folder, and drift_report counts what is shared and what is on one side
 * only. A missing surface gives the status "unknown", while an empty one is still compared. The
 * tests that need files write them to temporary folders of their own.
 */
#include "serve/index/build_drift.h"

#include "brevane/text/json_text.h"
#include "serve/index/index.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::build_drift {
namespace {

using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using verify::Index;

// Four nodes but three keys: the getter and the setter of Angle both become irotated.angle.
const char* const NODES = R"({"kind":"type","name":"IRotated"}
{"kind":"member","owner":"IRotated","name":"Angle","member_kind":"property_get"}
{"kind":"member","owner":"IRotated","name":"Angle","member_kind":"property_put"}
{"kind":"enum_value","enum":"ksObj3dTypeEnum","name":"o3d_bossRotated","value":1}
)";

TEST(NormalizeKeyTest, JoinsNonEmptyPartsPerKind) {
  EXPECT_EQ(normalize_key("member", {"IRotated", "Angle"}), "irotated.angle");
  EXPECT_EQ(normalize_key("member", {"IRotated", ""}), "irotated");
  // A type uses its first part only, so the second is ignored.
  EXPECT_EQ(normalize_key("type", {"IRotated", "Angle"}), "irotated");
  // Empty parts are skipped and leave no stray dot.
  EXPECT_EQ(normalize_key("enum_value", {"", "o3d_BossRotated"}), "o3d_bossrotated");
  EXPECT_EQ(normalize_key("member", {}), "");
  EXPECT_EQ(normalize_key("member", {" A ", "B"}), " a .b");  // parts are not trimmed
}

TEST(BuildSurfaceTest, MissingSurfaceIsUnavailable) {
  TempDir dir;
  dir.write("graph/build_manifest.json", R"({"bin_dir": "C:/Z/Bin"})");
  const auto bs = BuildSurface::load(dir.path() / "graph" / "build_surface.jsonl");
  EXPECT_FALSE(bs.available);
  EXPECT_FALSE(bs.bin_dir);  // the manifest is not read without a surface
  // Without a surface nothing can be said about a key, hence "unknown" rather than "kb_only", and
  // the report below shrinks to two fields.
  EXPECT_EQ(bs.status_for("irotated"), "unknown");
  EXPECT_EQ(brevane::text::dumps(drift_report(Index(), bs)), R"({"available": false, "status": "unknown"})");
}

// Of the seven lines two give a key; text that is not JSON, a blank line, and an empty, missing or
// null key are skipped without failing the load. Windows line ends are accepted.
TEST(BuildSurfaceTest, ReadsKeysLeniently) {
  TempDir dir;
  const auto path = dir.write("graph/build_surface.jsonl",
                              "{\"key\": \"  IRotated.Angle  \", \"kind\": \"member\"}\n"
                              "not json\n"
                              "\n"
                              "{\"key\": \"\"}\n"
                              "{\"kind\": \"type\"}\n"
                              "{\"key\": null}\r\n"
                              "{\"key\": \"IRotated\"}\r\n");
  const auto bs = BuildSurface::load(path);
  EXPECT_TRUE(bs.available);
  // Copied into a sorted set, so the test does not depend on the order in which the keys are held.
  EXPECT_THAT(std::set<std::string>(bs.keys.begin(), bs.keys.end()), ElementsAre("irotated", "irotated.angle"));
  // The key asked for is trimmed and lower-cased just like the stored ones.
  EXPECT_EQ(bs.status_for(" IROTATED.angle "), "build_confirmed");
  EXPECT_EQ(bs.status_for("irotated.other"), "kb_only");
  EXPECT_EQ(bs.status_for(""), "kb_only");
}

TEST(BuildSurfaceTest, ManifestProvenance) {
  TempDir dir;
  // The surface may be empty, but it has to exist for the manifest to be read.
  const auto path = dir.write("graph/build_surface.jsonl", "");
  dir.write("graph/build_manifest.json", R"({
  "generated_at": "2024-05-01T10:00:00Z",
  "bin_dir": "C:/Program Files/ZURAZA/Bin",
  "counts": {"type": 2, "member": 5},
  "sources": [
    {"file": "kAPI7.tlb", "library": "", "sha256": "aa"},
    {"file": "ksConstants.tlb", "library": "ksConstants", "sha256": "bb"},
    {"file": "nodigest.tlb", "library": "NoDigest"},
    {"file": "again.tlb", "library": "ksConstants", "sha256": "cc"}
  ]
})");
  const auto bs = BuildSurface::load(path);
  EXPECT_EQ(bs.generated_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(bs.bin_dir, "C:/Program Files/ZURAZA/Bin");
  EXPECT_EQ(*bs.counts.find("member"), 5);
  // An empty library name falls back to the file name, a source without a digest is left out, and
  // the second ksConstants entry replaces "bb" with "cc" in the same place.
  std::vector<std::pair<std::string, std::string>> shas(bs.typelib_shas.begin(), bs.typelib_shas.end());
  EXPECT_THAT(shas, ElementsAre(std::pair<std::string, std::string>{"kAPI7.tlb", "aa"},
                                std::pair<std::string, std::string>{"ksConstants", "cc"}));
}

TEST(BuildSurfaceTest, BrokenManifestLeavesTheSurfaceAvailable) {
  // Broken syntax, a byte order mark before valid JSON, and JSON that is not an object: each
  // leaves the provenance empty, but the keys stay usable.
  for (const char* manifest : {"{broken", "\xEF\xBB\xBF{\"bin_dir\": \"x\"}", "[1]"}) {
    TempDir dir;
    const auto path = dir.write("graph/build_surface.jsonl", "{\"key\":\"a\"}\n");
    dir.write("graph/build_manifest.json", manifest);
    const auto bs = BuildSurface::load(path);
    EXPECT_TRUE(bs.available);
    EXPECT_FALSE(bs.bin_dir);
    EXPECT_TRUE(bs.typelib_shas.empty() && bs.counts.empty());
  }
}

TEST(BuildSurfaceTest, UnreadableSurfaceFailsTheLoad) {
  TempDir dir;
  // A folder at this path exists, so it does not count as a missing surface; reading it fails, and
  // the error reaches the caller.
  std::filesystem::create_directories(dir.path() / "graph" / "build_surface.jsonl");
  EXPECT_THROW(BuildSurface::load(dir.path() / "graph" / "build_surface.jsonl"), std::system_error);
  // The lone 0xC3 is invalid UTF-8. Unlike a line that is merely not JSON, it fails the whole
  // load.
  const auto bad = dir.write("other/build_surface.jsonl", "{\"key\":\"\xC3\"}\n");
  EXPECT_THROW(BuildSurface::load(bad), kb::KnowledgeBaseFormatError);
}

// Each side has three keys and two are shared, so one is left over on each. The single key absent
// from the build is enough to make the overall status kb_only.
TEST(DriftReportTest, ComparesEveryKnowledgeBaseKey) {
  TempDir dir;
  const auto surface = dir.write("graph/build_surface.jsonl",
                                 "{\"key\":\"IRotated\"}\n{\"key\":\"IRotated.Angle\"}\n{\"key\":\"IRotated.Extra\"}\n");
  dir.write("graph/build_manifest.json", R"({"generated_at": "g", "sources": [{"library": "kAPI7", "sha256": "ab"}]})");
  const Index ix = Index::read(dir.write("graph/static_nodes.jsonl", NODES), BuildSurface::load(surface));
  EXPECT_EQ(brevane::text::dumps(drift_report(ix, ix.build_surface())),
            R"({"available": true, "status": "kb_only", "generated_at": "g", "bin_dir": null, "typelib_shas": {"kAPI7": "ab"}, )"
            R"("counts": {"kb_symbols": 3, "build_symbols": 3, "confirmed": 2, "kb_only": 1, "build_extra": 1}, )"
            R"("kb_only_examples": ["ksobj3dtypeenum.o3d_bossrotated"], "build_extra_examples": ["irotated.extra"]})");
}

TEST(DriftReportTest, EmptySidesAndExampleLimits) {
  TempDir dir;
  const auto empty_surface = BuildSurface::load(dir.write("graph/build_surface.jsonl", ""));
  // This index is read without a surface of its own; the report uses the one passed to it.
  const Index ix = Index::read(dir.write("graph/static_nodes.jsonl", NODES));
  const auto against_empty = drift_report(ix, empty_surface);
  EXPECT_EQ(against_empty["status"], "kb_only");
  EXPECT_EQ(against_empty["counts"]["build_symbols"], 0);

  std::string keys;
  // Starting at 1000 keeps the numbers equally wide, so text order and numeric order agree and the
  // first and last examples can be predicted.
  for (int i = 0; i < 120; ++i) keys += "{\"key\":\"k" + std::to_string(1000 + i) + "\"}\n";
  const auto big = BuildSurface::load(dir.write("big/build_surface.jsonl", keys));
  const auto report = drift_report(Index(), big);
  // An empty knowledge base has no key that the build lacks, so it counts as confirmed despite 120
  // extra build keys.
  EXPECT_EQ(report["status"], "build_confirmed");
  EXPECT_EQ(report["counts"]["kb_symbols"], 0);
  EXPECT_EQ(report["counts"]["build_extra"], 120);
  // The examples stop at 50 by default, k1000 to k1049, while the count above still covers the
  // full 120.
  ASSERT_EQ(report["build_extra_examples"].size(), 50u);
  EXPECT_EQ(report["build_extra_examples"].front(), "k1000");
  EXPECT_EQ(report["build_extra_examples"].back(), "k1049");
  // The third argument limits the examples alone; 0 empties the list and leaves the counts as they
  // were.
  const auto none = drift_report(Index(), big, 0);
  EXPECT_THAT(none["build_extra_examples"], IsEmpty());
  EXPECT_EQ(none["counts"]["build_extra"], 120);
}

}  // namespace
}  // namespace serve::build_drift
