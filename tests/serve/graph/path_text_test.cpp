/*
 * Checks the small helpers around graph paths: the text of a step and of a whole path, the lenient
 * conversion of JSON to integers, and the removal of duplicate names. The functions are called
 * directly on values built in place, so no index or files are involved.
 */
#include "serve/graph/dedupe.h"
#include "serve/graph/path_text.h"
#include "serve/graph/safe_int.h"
#include "serve/index/kb_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace serve::graph_search {
namespace {

using ::testing::ElementsAre;

PathStep step(std::string from, std::optional<std::string> member, std::optional<std::string> kind, std::string to) {
  PathStep s;
  s.from = std::move(from);
  s.member = std::move(member);
  s.kind = std::move(kind);
  s.to = std::move(to);
  return s;
}

TEST(PathTextTest, StepTexts) {
  const auto property = step("IApplication", "Documents", "property_get", "IDocuments");
  const auto method = step("IDocuments", "Add", "method", "IZurazaDocument");
  // make_cast_step takes just the target, so the caller has to fill in the source interface before
  // the step is formatted.
  auto cast = make_cast_step("IZurazaDocument3D", true);
  cast.from = "IZurazaDocument";
  EXPECT_EQ(_format_step(property), "IApplication.Documents -> IDocuments");
  EXPECT_EQ(_format_step(property, false), "IApplication.Documents -> IDocuments");
  EXPECT_EQ(_format_step(method), "IDocuments.Add(...) -> IZurazaDocument");
  EXPECT_EQ(_format_step(method, false), "IDocuments.Add -> IZurazaDocument");
  EXPECT_EQ(_format_step(cast), "cast(IZurazaDocument -> IZurazaDocument3D)");
  // A step without a source and a member still gives text, with None in both places.
  PathStep bare;
  bare.to = "IX";
  EXPECT_EQ(_format_step(bare), "None.None -> IX");
}

TEST(PathTextTest, PathTexts) {
  auto cast = make_cast_step("IZurazaDocument3D", true);
  cast.from = "IZurazaDocument";
  EXPECT_EQ(_format_path({}), "(already the right type)");
  // Inside a path the method is written without "(...)", so Save looks like a property here.
  EXPECT_EQ(_format_path({step("IApplication", "ActiveDocument", "property_get", "IZurazaDocument"), cast,
                          step("IZurazaDocument3D", "Save", "method", "IX")}),
            "IApplication.ActiveDocument -> IZurazaDocument => cast(IZurazaDocument -> IZurazaDocument3D) => "
            "IZurazaDocument3D.Save -> IX");
}

// 99 serves as the fallback because no valid input in the table converts to it, so it cannot be
// confused with a real 0. Infinity, NaN, 1e30 and the largest unsigned value do not fit in 64
// signed bits; casting such a double directly would be undefined behaviour.
TEST(SafeIntTest, LenientConversion) {
  using J = kb::Json;
  const std::vector<std::pair<J, std::int64_t>> cases = {
      {J("12"), 12},     {J(" 12 "), 12},    {J("-3"), -3},   {J("+4"), 4},         {J("abc"), 99},
      {J(""), 99},       {J(nullptr), 99},   {J(3.9), 3},     {J(-3.9), -3},        {J(true), 1},
      {J(false), 0},     {J(7), 7},          {J("1.5"), 99},  {J::array({1}), 99}, {J::object(), 99},
      {J(std::numeric_limits<double>::infinity()), 99},     {J(std::nan("")), 99}, {J(1e30), 99},
      {J(std::numeric_limits<std::uint64_t>::max()), 99},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_safe_int(value, 99), expected) << value.dump();
  EXPECT_EQ(_safe_int(J("x")), 0);
}

// Names are compared with their case, so "ipart7" is kept beside "IPart7".
TEST(DedupeTest, KeepsFirstOccurrencesAndDropsEmptyEntries) {
  EXPECT_THAT(_dedupe({"IPart7", "", "IPart7", "ISketch", "ipart7"}), ElementsAre("IPart7", "ISketch", "ipart7"));
}

}  // namespace
}  // namespace serve::graph_search
