/*
 * Checks how Russian or English task text is turned into type names and a drawing flag. The
 * keyword rules look at the text alone, while _explicit_type_tokens also looks words up in an
 * index and can return types the text merely implies.
 */
#include "serve/graph/task_signals.h"

#include "index_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::graph_search {
namespace {

using fixture::index_of;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TaskSignalsTest, DomainRules) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"Создай сборку", {}},
      {"сборка деталей", {"IZurazaDocument3D", "IAssembly"}},
      {"Заполни штамп чертежа",
       {"IZurazaDocument2D", "IViews", "IDrawingContainer", "ILayoutSheet", "IStamp", "IText"}},
      {"ЧЕРТЁЖ", {"IZurazaDocument2D", "IViews", "IDrawingContainer"}},
      {"вид сверху", {"IViews", "IView", "IDrawingContainer"}},
      {"видимость слоя", {}},
      {"set the desktop view", {"IViews", "IView", "IDrawingContainer"}},
  };
  // The order of the types matters. The stamp task gets the three drawing types and then the three
  // stamp types, and "вид" counts as a word but not as the start of "видимость".
  for (const auto& [task, expected] : cases) EXPECT_EQ(_domain_type_tokens(task), expected) << task;
}

TEST(TaskSignalsTest, DrawingSignal) {
  for (const auto* yes : {"Заполни штамп чертежа", "a CDW file", "2D sketch", "the Title Block"}) {
    EXPECT_TRUE(_has_2d_signal(yes)) << yes;
  }
  // A view word yields domain types but no drawing signal, and the doubled space breaks the phrase
  // "title block".
  for (const auto* no : {"", "вид сверху", "assembly", "title  block"}) EXPECT_FALSE(_has_2d_signal(no)) << no;
}

TEST(TaskSignalsTest, ExplicitTypeTokens) {
  TempDir dir;
  const auto ix = index_of(dir);
  EXPECT_THAT(_explicit_type_tokens(ix, ""), IsEmpty());
  EXPECT_THAT(_explicit_type_tokens(ix, "set the desktop view"),
              ElementsAre("IViews", "IView", "IDrawingContainer", "IPart7"));
  // types and enumerations named in the text, in text order, each once
  EXPECT_THAT(_explicit_type_tokens(ix, "use isketch then IPart7 with KSSTYLEENUM and a sketch part"),
              ElementsAre("ISketch", "IPart7", "KSSTYLEENUM"));
  // words of three letters are not looked up; unknown CamelCase words add nothing
  EXPECT_THAT(_explicit_type_tokens(ix, "ISk SomethingElse"), IsEmpty());
  // No type is named here; both results come from ordinary words.
  EXPECT_THAT(_explicit_type_tokens(ix, "построй эскиз на детали в 3D"), ElementsAre("ISketch", "IZurazaDocument3D"));
}

}  // namespace
}  // namespace serve::graph_search
