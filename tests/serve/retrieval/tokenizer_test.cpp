/*
 * Tables of inputs with exact expected words pin down how API names and Russian or English text
 * become search terms. Token splitting cuts one name at its case changes, and the tokenizer builds
 * on such pieces by lower-casing them and, with its filter on, dropping some. Symbol terms use the
 * same kind of pieces but keep their case and leave out repeats. The comparisons are ordered, so a
 * changed order or a lost duplicate fails as well.
 */
#include "serve/retrieval/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::semantic_search {
namespace {

using ::testing::ElementsAreArray;
using Words = std::vector<std::string>;

// The whole token comes first, then its pieces; a token with no cut, such as "ABC", appears once.
// Digits stay with the letters before them, so "Document3D" is cut into "Document3" and "D", and
// the last capital of a run starts the next word: "HTMLParser" gives "HTML" and "Parser".
TEST(SplitToken, CutsAtCamelCaseSplitPoints) {
  const std::vector<std::pair<std::string, Words>> cases{
      {"IZurazaDocument3D", {"IZurazaDocument3D", "I", "Zuraza", "Document3", "D"}},
      {"TopPart", {"TopPart", "Top", "Part"}},
      {"IPart7", {"IPart7", "I", "Part7"}},
      {"ksDocument3D", {"ksDocument3D", "ks", "Document3", "D"}},
      {"GetSystemVersion", {"GetSystemVersion", "Get", "System", "Version"}},
      {"HTMLParser", {"HTMLParser", "HTML", "Parser"}},
      {"3D", {"3D", "3", "D"}},
      {"ABC", {"ABC"}},
      {"PartPart", {"PartPart", "Part", "Part"}},
      {"aBCd", {"aBCd", "a", "B", "Cd"}},
      {"ABc", {"ABc", "A", "Bc"}},
      {"X3DModel", {"X3DModel", "X3", "D", "Model"}},
  };
  for (const auto& [input, expected] : cases) {
    // Both splitters have to agree on each row.
    EXPECT_THAT(_split_token(input), ElementsAreArray(expected)) << input;
    EXPECT_THAT(_camel_split(input), ElementsAreArray(expected)) << input;
  }
}

TEST(SplitToken, WhiteSpaceInsideTheInputSeparatesPieces) {
  EXPECT_THAT(_split_token("Get Name"), ElementsAreArray(Words{"Get Name", "Get", "Name"}));
}

// The filter removes sub-tokens such as "i", "ks" and "obj3d" but leaves whole tokens, so "I"
// alone still gives "i". Repeats are kept. Latin and Cyrillic runs are separate tokens, hence "3д"
// gives two.
TEST(Tokenizer, TokensAndSubTokensLowerCasedWithTheFilter) {
  const std::vector<std::pair<std::string, Words>> cases{
      {"", {}},
      {"IZurazaDocument3D", {"izurazadocument3d", "zuraza", "document3", "d"}},
      {"TopPart", {"toppart", "top", "part"}},
      {"IApplication7", {"iapplication7", "application7"}},
      {"ksDocument3D", {"ksdocument3d", "document3", "d"}},
      {"ksObj3dPart", {"ksobj3dpart", "part"}},
      {"I", {"i"}},
      {"KS", {"ks"}},
      {"IPart7 IPart7", {"ipart7", "part7", "ipart7", "part7"}},
      {"PartPart", {"partpart", "part", "part"}},
      {"snake_case", {"snake", "case"}},
      {"Открыть документ TopPart", {"открыть", "документ", "toppart", "top", "part"}},
      {"Деталь3D", {"деталь", "3d", "3", "d"}},
      {"ВерхняяPart", {"верхняя", "part"}},
      {"3д", {"3", "д"}},
      {"ёлка ЁЛКА", {"ёлка", "ёлка"}},
      {"café Ђак", {"caf", "ђак"}},  // é is no token character; Ђ is in the Cyrillic block
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_THAT(zuraza_tokenizer(input, true), ElementsAreArray(expected)) << input;
  }
}

TEST(Tokenizer, FilterOffKeepsStopSubTokens) {
  EXPECT_THAT(zuraza_tokenizer("IZurazaDocument3D", false),
              ElementsAreArray(Words{"izurazadocument3d", "i", "zuraza", "document3", "d"}));
  EXPECT_THAT(zuraza_tokenizer("ksObj3dPart", false), ElementsAreArray(Words{"ksobj3dpart", "ks", "obj3d", "part"}));
}

// The value is compared without regard to case but is not trimmed: " 0" leaves the filter on, as
// do "off" and an empty value.
TEST(Tokenizer, FilterSwitchValues) {
  EXPECT_TRUE(_tokenizer_filter_from(std::nullopt));
  for (const char* off : {"0", "false", "FALSE", "no", "No"}) EXPECT_FALSE(_tokenizer_filter_from(off)) << off;
  for (const char* on : {"1", "off", " 0", "", "yes"}) EXPECT_TRUE(_tokenizer_filter_from(on)) << on;
}

// A term already seen is skipped: in "IPart7.Part7" the second part adds nothing to "IPart7 I
// Part7".
TEST(SymbolTerms, DistinctCaseKeptTermsOfEveryPart) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"IPart7.Name", "IPart7 I Part7 Name"},
      {"IPart7.Part7", "IPart7 I Part7"},
      {"IPart7::Name", "IPart7 I Part7 Name"},
      {"Name-of_the:thing", "Name of the thing"},
      {"ksObj3dTypeEnum.o3d_part", "ksObj3dTypeEnum ks Obj3d Type Enum o3d part"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(_symbol_terms(input), expected) << input;
}

}  // namespace
}  // namespace serve::semantic_search
