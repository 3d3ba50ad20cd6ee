#include "serve/http/safe_number.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

TEST(SafeNumberTest, IntegersFromNumbersAndDecimalTextOnly) {
  EXPECT_EQ(_safe_int(ordered_json("12")), 12);
  EXPECT_EQ(_safe_int(ordered_json(" 12 ")), 12);
  EXPECT_EQ(_safe_int(ordered_json(3.9)), 3);
  EXPECT_EQ(_safe_int(ordered_json(-3.9)), -3);
  EXPECT_EQ(_safe_int(ordered_json("1.5"), 7), 7);
  EXPECT_EQ(_safe_int(ordered_json(""), 7), 7);
  EXPECT_EQ(_safe_int(ordered_json(nullptr), 7), 7);
  EXPECT_EQ(_safe_int(ordered_json("99999999999999999999"), 7), 7);
  EXPECT_EQ(_safe_int(ordered_json(1e300), 7), 7);
}

TEST(SafeNumberTest, FloatsFallBackForMissingOrNonNumericValues) {
  EXPECT_DOUBLE_EQ(_safe_float(ordered_json(nullptr), 0.5), 0.5);
  EXPECT_DOUBLE_EQ(_safe_float(ordered_json("2.5"), 0.0), 2.5);
  EXPECT_DOUBLE_EQ(_safe_float(ordered_json("x"), 1.0), 1.0);
  EXPECT_DOUBLE_EQ(_safe_float(ordered_json(3), 0.0), 3.0);
}

TEST(SafeNumberTest, RoundingFollowsTheExactBinaryValue) {
  EXPECT_DOUBLE_EQ(round_to(2.675, 2), 2.67);  // 2.67499999...
  EXPECT_DOUBLE_EQ(round_to(1.0 / 3.0, 3), 0.333);
  EXPECT_DOUBLE_EQ(round_to(2.0 / 3.0, 3), 0.667);
  EXPECT_DOUBLE_EQ(round_to(0.25, 1), 0.2);  // a true tie goes to even
  EXPECT_DOUBLE_EQ(round_to(1e20, 1), 1e20);
}

}  // namespace
}  // namespace serve::api
