/*
 * Checks how settings are read from environment variables as integers, numbers and switches, and
 * how a JSON value is turned into a double. The numeric readers return the caller's fallback for
 * missing or malformed input instead of throwing.
 */
#include "serve/retrieval/env.h"

#include "retrieval_fixture.h"

#include <gtest/gtest.h>

namespace serve::semantic_search {
namespace {

using testing_support::EnvGuard;

constexpr const char* VAR = "ZURAZA_RETRIEVAL_TEST_SETTING";

TEST(EnvInt, WholeDecimalIntegersOnly) {
  // An empty optional leaves the variable unset. "1.5" gives the fallback 7 and is not shortened
  // to 1.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases{
      {std::nullopt, 7}, {" 12 ", 12}, {"-3", -3}, {"+4", 4}, {"", 7}, {"1.5", 7}, {"ten", 7}};
  for (const auto& [value, expected] : cases) {
    const EnvGuard env(test::Vars{{VAR, value}});
    EXPECT_EQ(_env_int(VAR, 7), expected) << value.value_or("<unset>");
  }
}

TEST(EnvFloat, DecimalAndExponentNotation) {
  // The whole text must be a number, so "1e" and "0x10" give the fallback, while an underscore
  // between digits is accepted and "1_0.5" reads as 10.5.
  const std::vector<std::pair<std::optional<std::string>, double>> cases{
      {std::nullopt, 0.25}, {"0.5", 0.5}, {" -2e-1 ", -0.2}, {"1E3", 1000.0}, {".5", 0.5}, {"5.", 5.0},
      {"", 0.25},           {"x", 0.25},  {"1e", 0.25},      {"0x10", 0.25}, {"1_0.5", 10.5}};
  for (const auto& [value, expected] : cases) {
    const EnvGuard env(test::Vars{{VAR, value}});
    EXPECT_DOUBLE_EQ(_env_float(VAR, 0.25), expected) << value.value_or("<unset>");
  }
}

TEST(EnvOn, OffWordsTrimmedAnyCaseAndEmptyIsOn) {
  {
    const EnvGuard env(test::Vars{{VAR, std::nullopt}});
    EXPECT_FALSE(_env_on(VAR, false));
    EXPECT_TRUE(_env_on(VAR));
  }
  for (const char* off : {"0", "false", " OFF ", "No"}) {
    const EnvGuard env(test::Vars{{VAR, off}});
    EXPECT_FALSE(_env_on(VAR, true)) << off;
  }
  // Anything outside the list of off words switches on, even "disabled" and the empty string,
  // against a fallback of false.
  for (const char* on : {"", "1", "yes", "disabled"}) {
    const EnvGuard env(test::Vars{{VAR, on}});
    EXPECT_TRUE(_env_on(VAR, false)) << on;
  }
}

TEST(SafeFloat, AnyValueAsADouble) {
  EXPECT_EQ(_safe_float(kb::Json(3)), 3.0);
  EXPECT_EQ(_safe_float(kb::Json(true)), 1.0);
  // Text is trimmed and parsed; null, arrays and unreadable text give the fallback.
  EXPECT_EQ(_safe_float(kb::Json(" 2.5 ")), 2.5);
  EXPECT_EQ(_safe_float(kb::Json("x"), -1.0), -1.0);
  EXPECT_EQ(_safe_float(kb::Json(nullptr), -1.0), -1.0);
  EXPECT_EQ(_safe_float(kb::Json::array(), -1.0), -1.0);
}

}  // namespace
}  // namespace serve::semantic_search
