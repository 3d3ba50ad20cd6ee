/*
 * Checks that two lenient readers of JSON values return the caller's fallback when a value holds
 * no usable number.
 */
#include "serve/http/safe_number.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

TEST(SafeNumberTest, IntegersFromNumbersAndDecimalTextOnly) {
  EXPECT_EQ(_safe_int(ordered_json("12")), 12);
  EXPECT_EQ(_safe_int(ordered_json(" 12 ")), 12);
  // Numbers are cut toward zero, so -3.9 gives -3, but text with a fraction such as "1.5" gives
  // the fallback.
  EXPECT_EQ(_safe_int(ordered_json(3.9)), 3);
  EXPECT_EQ(_safe_int(ordered_json(-3.9)), -3);
  EXPECT_EQ(_safe_int(ordered_json("1.5"), 7), 7);
  EXPECT_EQ(_safe_int(ordered_json(""), 7), 7);
  EXPECT_EQ(_safe_int(ordered_json(nullptr), 7), 7);
  // This text and 1e300 both exceed the 64-bit integer range and must fall back, not wrap.
  EXPECT_EQ(_safe_int(ordered_json("99999999999999999999"), 7), 7);
  EXPECT_EQ(_safe_int(ordered_json(1e300), 7), 7);
}

TEST(SafeNumberTest, FloatsFallBackForMissingOrNonNumericValues) {
  EXPECT_DOUBLE_EQ(_safe_float(ordered_json(nullptr), 0.5), 0.5);
  EXPECT_DOUBLE_EQ(_safe_float(ordered_json("2.5"), 0.0), 2.5);
  EXPECT_DOUBLE_EQ(_safe_float(ordered_json("x"), 1.0), 1.0);
  EXPECT_DOUBLE_EQ(_safe_float(ordered_json(3), 0.0), 3.0);
}

}  // namespace
}  // namespace serve::api
