// Argument conversion to parameter types, as COM's value coercion does it.
#include "runner_service/simulator/coercion.h"

#include <gtest/gtest.h>

namespace runner_service::simulator {
namespace {

using Json = nlohmann::ordered_json;

TEST(Coercion, ConvertsOrRefuses) {
  // An object reference as it travels in JSON. It passes unchanged as VT_DISPATCH or VT_VARIANT
  // and is refused as a number or a string.
  const Json ref = {{"dispatch", 3}, {"interface", "IPart7"}};
  struct Case { Json value; const char* vt; std::optional<Json> want; };  // nothing: a type mismatch
  // Halves round to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. True becomes -1 as an
  // integer, which is COM's VARIANT_TRUE, while null becomes 0. 1e300 is a number but does not fit
  // VT_I4, so it counts as a mismatch. VT_USERDEFINED takes an integer as it is.
  std::vector<Case> cases = {
      {12, "VT_I4", Json(12)},          {"12", "VT_I4", Json(12)},       {" 7 ", "VT_I4", Json(7)},
      {2.5, "VT_I4", Json(2)},          {3.5, "VT_I4", Json(4)},         {true, "VT_I4", Json(-1)},
      {nullptr, "VT_I4", Json(0)},      {"four", "VT_I4", std::nullopt}, {ref, "VT_I4", std::nullopt},
      {1e300, "VT_I4", std::nullopt},   {Json::array({1}), "VT_I4", std::nullopt},
      {4, "VT_USERDEFINED", Json(4)},   {"1.5", "VT_R8", Json(1.5)},     {false, "VT_R8", Json(0.0)},
      {1, "VT_BOOL", Json(true)},       {"False", "VT_BOOL", Json(false)}, {"maybe", "VT_BOOL", std::nullopt},
      {42, "VT_BSTR", Json("42")},      {1.5, "VT_BSTR", Json("1.5")},   {true, "VT_BSTR", Json("True")},
      {ref, "VT_BSTR", std::nullopt},   {ref, "VT_DISPATCH", ref},       {nullptr, "VT_DISPATCH", Json()},
      {"x", "VT_DISPATCH", std::nullopt}, {ref, "VT_VARIANT", ref},      {Json::array({1, "a"}), "VT_VARIANT", Json::array({1, "a"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump() + " as " + c.vt);
    // An optional that holds a JSON null expects null back, as for null to VT_DISPATCH. Only an
    // empty optional expects TypeMismatch.
    if (c.want) EXPECT_EQ(coerce(c.value, {c.vt, ""}), *c.want);
    else EXPECT_THROW(coerce(c.value, {c.vt, ""}), TypeMismatch);
  }
}

// Numbers, booleans and strings default to their zero or empty value. VT_VARIANT and VT_DISPATCH
// default to null, even when an interface is named.
TEST(Coercion, DefaultValues) {
  EXPECT_EQ(default_value({"VT_I4", ""}), 0);
  EXPECT_EQ(default_value({"VT_R8", ""}), 0.0);
  EXPECT_EQ(default_value({"VT_BOOL", ""}), false);
  EXPECT_EQ(default_value({"VT_BSTR", ""}), "");
  EXPECT_TRUE(default_value({"VT_VARIANT", ""}).is_null());
  EXPECT_TRUE(default_value({"VT_DISPATCH", "IPart7"}).is_null());
}

}  // namespace
}  // namespace runner_service::simulator
