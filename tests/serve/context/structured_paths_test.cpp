/*
 * Checks the JSON records that describe one path from a start type to each wanted interface.
 * Targets are filtered, looked up in the sample graph and turned into records, and then all the
 * paths go to the compiler oracle together to fill in the verdicts. The oracle is scripted and
 * notes its calls, so the tests can also prove when it is not asked. Without a verdict a record
 * says "unknown".
 */
#include "serve/context/structured_paths.h"

#include "context_fixture.h"

#include <gtest/gtest.h>

namespace serve::graph_search {
namespace {

using test::sample_graph;
using test::sample_index;
using test::ScriptedOracle;

// The key must exist and hold a string, because operator[] on a const JSON object does not add a
// missing key.
std::vector<std::string> field_of(const std::vector<nlohmann::ordered_json>& records, const char* key) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record[key].get<std::string>());
  return out;
}

// Of the eight targets three survive. The empty text, "part" and "iView" do not have the form of
// an interface name, the second IPart7 is a repeat, and INoSuchThing has no path. The rest keep
// the order in which they were asked for.
TEST(StructuredPaths, OneRecordPerReachableInterfaceTargetInTargetOrder) {
  ScriptedOracle oracle;
  oracle.on = false;
  const auto records = _structured_paths(sample_index(), sample_graph(), "IApplication",
                                         {"IZurazaDocument", "IPart7", "", "part", "iView", "IPart7", "INoSuchThing",
                                          "IDocuments"},
                                         oracle);
  EXPECT_EQ(field_of(records, "to"), (std::vector<std::string>{"IZurazaDocument", "IPart7", "IDocuments"}));
  const auto& part = records[1];
  // The records are ordered JSON, so the order of the keys is part of the output and is pinned
  // here through the first characters.
  EXPECT_EQ(part.dump().substr(0, 40), R"({"from":"IApplication","to":"IPart7","st)");
  EXPECT_EQ(part["text"], "IApplication.ActiveDocument -> IZurazaDocument => cast(IZurazaDocument -> "
                          "IZurazaDocument3D) => IZurazaDocument3D.TopPart -> IPart7");
  // `call` holds the same steps as `text` but joins them with " -> ", where `text` puts " => "
  // between steps.
  EXPECT_EQ(part["call"], "IApplication.ActiveDocument -> IZurazaDocument -> cast(IZurazaDocument -> "
                          "IZurazaDocument3D) -> IZurazaDocument3D.TopPart -> IPart7");
  EXPECT_EQ(part["steps"].size(), 3u);
  EXPECT_EQ(part["steps"][0].dump(),
            R"({"member":"ActiveDocument","kind":"property_get","to":"IZurazaDocument","req":0,"risk":"safe_read","from":"IApplication"})");
  EXPECT_EQ(part["returns"], "IPart7");
  EXPECT_EQ(field_of(records, "compiler"), (std::vector<std::string>(3, "unknown")));
  EXPECT_TRUE(oracle.calls.empty());  // switched off: never asked
}

// A target equal to the start gives a record with no steps instead of being dropped as
// unreachable.
TEST(StructuredPaths, TheStartItselfIsAlreadyTheRightType) {
  ScriptedOracle oracle;
  const auto records = _structured_paths(sample_index(), sample_graph(), "IApplication", {"IApplication"}, oracle);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["steps"], nlohmann::ordered_json::array());
  EXPECT_EQ(records[0]["text"], "(already the right type)");
  EXPECT_EQ(records[0]["call"], "IApplication as IApplication");
}

// The oracle is left switched on here, so the empty call list proves that an empty set of paths is
// not sent to it.
TEST(StructuredPaths, NoReachableTargetMeansNoRecordsAndNoCompilerCall) {
  ScriptedOracle oracle;
  EXPECT_TRUE(_structured_paths(sample_index(), sample_graph(), "IApplication", {}, oracle).empty());
  EXPECT_TRUE(_structured_paths(sample_index(), sample_graph(), "IApplication", {"INoSuchThing"}, oracle).empty());
  EXPECT_TRUE(oracle.calls.empty());
}

TEST(StructuredPaths, VerdictsComeFromOneCheckOfAllPaths) {
  ScriptedOracle oracle;
  const auto docs = sample_graph().path("IApplication", "IDocuments");
  const auto active = sample_graph().path("IApplication", "IZurazaDocument");
  // Verdicts are keyed by path signature, so the test takes them from the same graph paths that
  // the code under test will find. IPart7 gets no entry and must come out as "unknown", not as
  // "invalid".
  oracle.verdicts[serve::compiler_oracle::path_signature(*docs)] = true;
  oracle.verdicts[serve::compiler_oracle::path_signature(*active)] = false;
  const auto records = _structured_paths(sample_index(), sample_graph(), "IApplication",
                                         {"IDocuments", "IZurazaDocument", "IPart7"}, oracle);
  EXPECT_EQ(field_of(records, "compiler"), (std::vector<std::string>{"valid", "invalid", "unknown"}));
  ASSERT_EQ(oracle.calls.size(), 1u);
  EXPECT_EQ(oracle.calls[0].size(), 3u);
}

// The error is absorbed: both records are still returned, with nothing but their verdicts missing.
TEST(StructuredPaths, AFailingCompilerLeavesEveryVerdictUnknown) {
  ScriptedOracle oracle;
  oracle.fail = true;
  const auto records =
      _structured_paths(sample_index(), sample_graph(), "IApplication", {"IDocuments", "IPart7"}, oracle);
  EXPECT_EQ(field_of(records, "compiler"), (std::vector<std::string>(2, "unknown")));
}

}  // namespace
}  // namespace serve::graph_search
