/*
 * Checks the record that lets a later run reuse an install, and the smoke test that tries the
 * installed program. A record is written and read back, then altered in one respect at a time to
 * see which differences make provenance_matches reject it. The smoke test runs small shell scripts
 * and returns a success flag with a text.
 */
#include "scripts/bootstrap_llamacpp/provenance.h"

#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scripts::bootstrap_llamacpp {
namespace {

using testing_support::TempDir;

Plan plan_of(std::vector<std::string> names) {
  Plan plan{"b1", "b1", "linux", "x64", "cpu", "12.4", {}, 0, "t"};
  for (auto& name : names) plan.assets.push_back({name, "https://x/" + name, 5, std::nullopt});
  return plan;
}

TEST(ProvenanceMatches, ComparesTagBackendPlatformAndAssetNames) {
  TempDir dir;
  const Plan plan = plan_of({"a.tar.gz", "b.zip"});
  write_provenance(dir.path(), {"b1", "Release", "cpu", "linux", "x64", plan.assets, dir.path() / "llama-server", {"d1", "d2"}});
  // Written a second time on purpose: an existing record has to be replaced without an error.
  write_provenance(dir.path(), {"b1", "Release", "cpu", "linux", "x64", plan.assets, dir.path() / "llama-server", {"d1", "d2"}});
  const auto record = read_provenance(dir.path());
  ASSERT_TRUE(record);
  EXPECT_TRUE(provenance_matches(record, plan));
  // The first 25 characters cover the brace, the line break, the two-space indent and the whole
  // first entry, so this fixes both layout and leading key.
  EXPECT_EQ(testing_support::read_file(dir.path() / PROVENANCE_NAME).substr(0, 25), "{\n  \"llama_cpp_tag\": \"b1\"");

  auto changed = [&](const std::function<void(ordered_json&)>& edit) {
    // Works on a copy, so each edit starts from the matching record and its result depends on that
    // edit alone.
    ordered_json copy = *record;
    edit(copy);
    return provenance_matches(copy, plan);
  };
  EXPECT_TRUE(changed([](ordered_json& r) { r["installed_at"] = "x"; r["binary"] = "other"; r["assets"][0]["sha256"] = "0"; }));
  // Entries that are not objects or have an empty name are passed over when the names are
  // collected, so the two real names still match.
  EXPECT_TRUE(changed([](ordered_json& r) { r["assets"].push_back(5); r["assets"].push_back({{"name", ""}}); }));
  EXPECT_FALSE(changed([](ordered_json& r) { r["llama_cpp_tag"] = "b2"; }));
  // A platform of the wrong type is a mismatch, not an exception. The same holds for the array
  // passed as a whole record below.
  EXPECT_FALSE(changed([](ordered_json& r) { r["platform"] = "linux/x64"; }));
  // The names are compared in order, so the same two assets swapped do not match.
  EXPECT_FALSE(changed([](ordered_json& r) { std::swap(r["assets"][0], r["assets"][1]); }));
  EXPECT_FALSE(changed([](ordered_json& r) { r["assets"].erase(1); }));
  EXPECT_FALSE(changed([](ordered_json& r) { r.erase("backend"); }));
  EXPECT_FALSE(provenance_matches(ordered_json::object(), plan));
  EXPECT_FALSE(provenance_matches(ordered_json::array(), plan));
  EXPECT_FALSE(provenance_matches(std::nullopt, plan));
  dir.write(PROVENANCE_NAME, "{broken");
  // A damaged file reads as no record at all, which never matches a plan.
  EXPECT_FALSE(read_provenance(dir.path()));
}

TEST(SmokeTest, OutputStatusAndLaunchFailures) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  // With no output to show, the text is the exit status. In the case with both streams, standard
  // output comes first and the final newline is removed.
  EXPECT_EQ(smoke_test(script("quiet", "exit 0")), (std::pair<bool, std::string>{true, "exit=0"}));
  EXPECT_EQ(smoke_test(script("fails", "exit 3")), (std::pair<bool, std::string>{false, "exit=3"}));
  EXPECT_EQ(smoke_test(script("both", "echo out; echo err >&2")), (std::pair<bool, std::string>{true, "out\nerr"}));
  auto missing = smoke_test(dir.path() / "absent");
  EXPECT_FALSE(missing.first);
  EXPECT_THAT(missing.second, ::testing::StartsWith("failed to launch: "));
  // The limit of 0.3 seconds ends the 30 second sleep early. A timeout is reported with the same
  // opening words as a program that cannot be started.
  auto hung = smoke_test(script("hangs", "sleep 30"), 0.3);
  EXPECT_FALSE(hung.first);
  EXPECT_THAT(hung.second, ::testing::StartsWith("failed to launch: "));
}

}  // namespace
}  // namespace scripts::bootstrap_llamacpp
