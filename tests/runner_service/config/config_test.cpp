/*
 * Checks how runner settings are read from text values and how the small rules beside them decide.
 * Settings are built by with() from a map, so each test names just the values it is about and gets
 * the defaults for the rest. The other rules are called directly with plain values.
 */
#include "runner_service/config/config.h"

#include <gtest/gtest.h>

namespace runner_service::config {
namespace {

Settings with(std::map<std::string, std::string> values) {
  return Settings::from_environment(brevane::runtime::env_from_map(std::move(values)));
}

TEST(RunnerSettings, IntegerRuleFallsBackAndKeepsOutOfRangeValues) {
  EXPECT_EQ(with({}).TIMEOUT_MAX_S, 120);
  EXPECT_EQ(with({{"ZURAZA_RUNNER_TIMEOUT_MAX_S", "abc"}}).TIMEOUT_MAX_S, 120);
  EXPECT_EQ(with({{"ZURAZA_RUNNER_TIMEOUT_MAX_S", ""}}).TIMEOUT_MAX_S, 120);
  EXPECT_EQ(with({{"ZURAZA_RUNNER_TIMEOUT_MAX_S", " 60 "}}).TIMEOUT_MAX_S, 60);
  // A number out of range is kept as it is; clamp_timeout deals with it later, turning a maximum
  // of -5 into 1.
  EXPECT_EQ(with({{"ZURAZA_RUNNER_TIMEOUT_MAX_S", "-5"}}).TIMEOUT_MAX_S, -5);
  const Settings d = with({});
  EXPECT_EQ(d.MAX_CODE_BYTES, 500000);
  EXPECT_EQ(d.CRASH_LOOP_MAX, 5);
  EXPECT_EQ(d.CRASH_LOOP_WINDOW_S, 300);
  EXPECT_EQ(d.IDLE_TIMEOUT_S, 900);
  EXPECT_TRUE(d.CLOSE_ON_IDLE);
  EXPECT_FALSE(d.RUNNER_TOKEN.has_value());
}

TEST(RunnerSettings, SwitchRuleIsOffOnlyForFourWordsInAnyCase) {
  for (const char* off : {"OFF", "No", "0", "false"}) EXPECT_FALSE(switch_on(std::string(off))) << off;
  // Spaces are not trimmed here, so "off " leaves the switch on.
  for (const char* on : {"off ", "", "disabled", "1"}) EXPECT_TRUE(switch_on(std::string(on))) << on;
  EXPECT_TRUE(switch_on(std::nullopt));
}

// Anything but an integer, 2.5 and the text "45" included, gives 20. The result is at least 1 even
// when the maximum is lower.
TEST(RunnerSettings, ClampTimeout) {
  EXPECT_EQ(clamp_timeout(300, 120), 120);
  EXPECT_EQ(clamp_timeout(0, 120), 1);
  EXPECT_EQ(clamp_timeout(45, 120), 45);
  EXPECT_EQ(clamp_timeout(2.5, 120), 20);
  EXPECT_EQ(clamp_timeout("45", 120), 20);
  EXPECT_EQ(clamp_timeout(45, -5), 1);
  EXPECT_EQ(clamp_timeout(45, 0), 1);
}

TEST(RunnerSettings, MutatingRisksAreExact) {
  EXPECT_TRUE(is_mutating("modify"));
  EXPECT_TRUE(is_mutating("create"));
  EXPECT_TRUE(is_mutating("mutating"));
  EXPECT_FALSE(is_mutating("Modify"));
  EXPECT_FALSE(is_mutating("read"));
  EXPECT_FALSE(is_mutating("safe_read"));
}

}  // namespace
}  // namespace runner_service::config
