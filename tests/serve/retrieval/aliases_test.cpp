/*
 * Pins how words gain aliases and how those aliases reach corpus and query text. The tests start
 * at the alias map, with its size, order and letter filter, and go on to the functions that
 * collect aliases for a text, append them after the word "aliases", and cut the result to length.
 * Much of the expected data is exact, so an edit to the alias groups is likely to need new numbers
 * here. Tests that depend on environment variables first hold a guard with the default settings
 * and override single variables in inner scopes.
 */
#include "serve/retrieval/aliases.h"

#include "brevane/text/unicode.h"
#include "retrieval_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace serve::semantic_search {
namespace {

using ::testing::ElementsAreArray;
using testing_support::EnvGuard;
using Words = std::vector<std::string>;

// The caller has to keep the guard in a named variable: a discarded result is destroyed at once,
// before the calls it is meant to cover.
EnvGuard default_settings() { return EnvGuard(test::default_retrieval_settings()); }

TEST(AliasMap, ShapeWithTheFilterOn) {
  const AliasMap map = _build_alias_by_token(true);
  std::size_t pairs = 0;
  for (const auto& [token, aliases] : map) pairs += aliases.size();
  EXPECT_EQ(alias_groups().size(), 30u);
  EXPECT_EQ(map.size(), 142u);
  EXPECT_EQ(pairs, 694u);
  EXPECT_EQ(map.at("application").size(), 13u);
  // Together with the line above, this makes "application" one of the longest lists in the map.
  for (const auto& [token, aliases] : map) EXPECT_LE(aliases.size(), 13u) << token;
}

TEST(AliasMap, TellingEntriesInCodePointOrder) {
  const AliasMap map = _build_alias_by_token(true);
  // Code point order puts digits before Latin and Latin before Cyrillic, as in "2d", "container",
  // "вид". None of the lists below holds its own key.
  EXPECT_THAT(map.at("open"), ElementsAreArray(Words{"opened", "открытый", "открыть"}));
  EXPECT_THAT(map.at("application"),
              ElementsAreArray(Words{"app", "application7", "iapplication", "iapplication7", "visible", "window",
                                     "видимый", "видимым", "окно", "отображается", "показать", "приложение",
                                     "приложения"}));
  EXPECT_THAT(map.at("name"), ElementsAreArray(Words{"filename", "path", "pathname", "title", "имя", "название",
                                                     "наименование", "путь", "файл"}));
  EXPECT_THAT(map.at("views"), ElementsAreArray(Words{"2d", "container", "drawing", "idrawingcontainer", "iviews",
                                                      "view", "вид", "чертеж"}));
  EXPECT_THAT(map.at("get"),
              ElementsAreArray(Words{"bounding", "bounds", "gabarit", "getgabarit", "getsystemversion", "system",
                                     "version", "версия", "габарит", "габариты", "система", "системы"}));
  // The map is not symmetric: "open" leads to both "opened" and "открыть", but "открыть" leads
  // back to "open" alone.
  EXPECT_THAT(map.at("документ"), ElementsAreArray(Words{"doc", "document", "izurazadocument", "zuraza"}));
  EXPECT_THAT(map.at("открыть"), ElementsAreArray(Words{"open"}));
}

TEST(AliasMap, FilterOffMakesTheInterfaceLetterAKey) {
  const AliasMap map = _build_alias_by_token(false);
  ASSERT_TRUE(map.count("i"));
  // With the filter on, no list is longer than 13; this single letter would bring in 64 aliases.
  EXPECT_EQ(map.at("i").size(), 64u);
  EXPECT_THAT(map.at("part"), ::testing::Contains("i"));
}

TEST(ExpandAliases, AppendsAliasesOrLeavesTheText) {
  // Aliases follow the order of the words in the text: "open" comes from the first word, the other
  // four from the second.
  EXPECT_EQ(expand_aliases("открыть документ"), "открыть документ aliases open doc document izurazadocument zuraza");
  // Without any alias the text comes back as it was, capital letter included, and the word
  // "aliases" is not added.
  EXPECT_EQ(expand_aliases("Получи число"), "Получи число");
  EXPECT_EQ(expand_aliases("Получи имя верхней детали"),
            "Получи имя верхней детали aliases name title название наименование");
}

// "application" brings its first five aliases: app, application7, iapplication, iapplication7 and
// visible. Four of them are already there from "приложение", so only "visible" is new and the
// result has six words. Removing repeats before the cut would let "window" and later ones in.
TEST(AliasTokens, PerTokenCutComesBeforeRepeatsAreRemoved) {
  EXPECT_THAT(_alias_tokens_for_text("приложение application", 5),
              ElementsAreArray(Words{"app", "application", "application7", "iapplication", "iapplication7", "visible"}));
}

TEST(CorpusAliasSuffix, SwitchCapAndEmptyCases) {
  const auto env = default_settings();
  EXPECT_EQ(_corpus_alias_suffix("Получи число"), "");
  // The suffix brings its own leading space, so it can be appended to a text directly, and it is
  // wholly empty when there is nothing to add.
  EXPECT_EQ(_corpus_alias_suffix("открыть"), " aliases open");
  const std::string many = "application document name part sketch view layer stamp";
  const std::string suffix = _corpus_alias_suffix(many, 10);
  ASSERT_EQ(suffix.rfind(" aliases ", 0), 0u);
  // Shows that the cap of 10 really cuts something; otherwise the count below would prove nothing
  // about it.
  EXPECT_GT(_alias_tokens_for_text(many, 5).size(), 10u);
  EXPECT_EQ(std::count(suffix.begin(), suffix.end(), ' '), 11);  // " aliases " and 9 between 10 aliases
  {
    // The value is read without regard to case or surrounding blanks.
    const EnvGuard off(test::Vars{{"ZURAZA_CORPUS_ALIASES", " Off "}});
    EXPECT_EQ(_corpus_alias_suffix("открыть"), "");
  }
  {
    const EnvGuard on(test::Vars{{"ZURAZA_CORPUS_ALIASES", "yes"}});
    EXPECT_EQ(_corpus_alias_suffix("открыть"), " aliases open");
  }
}

TEST(BoundText, CollapsesWhiteSpaceAndCutsByCodePoints) {
  const auto env = default_settings();
  EXPECT_EQ(_bound_text("two\t\nwords"), "two words");
  EXPECT_EQ(_bound_text("  padded  "), "padded");
  const std::string long_text(421, 'x');
  EXPECT_EQ(_bound_text(long_text), std::string(420, 'x'));
  // An explicit 0 is a real limit and does not fall back to the default of 420.
  EXPECT_EQ(_bound_text(long_text, 0), "");
  EXPECT_EQ(_bound_text("абвгд", 3), "абв");
  // A negative limit counts back from the end, as in a Python slice: 5 - 2 leaves 3 characters.
  // Where it reaches past the start, as with -5 on two characters, the result is empty.
  EXPECT_EQ(_bound_text("абвгд", -2), "абв");
  EXPECT_EQ(_bound_text("аб", -5), "");
  {
    const EnvGuard budget(test::Vars{{"ZURAZA_CORPUS_TEXT_CHARS", "4"}});
    EXPECT_EQ(_bound_text("abcdef"), "abcd");
  }
  {
    // A value that is not a whole number is ignored and the default applies.
    const EnvGuard bad(test::Vars{{"ZURAZA_CORPUS_TEXT_CHARS", "1.5"}});
    EXPECT_EQ(_bound_text(long_text), std::string(420, 'x'));
  }
}

TEST(QueryText, AliasesComeAfterTheQueryAndAreCutFirst) {
  const auto env = default_settings();
  EXPECT_EQ(_query_text("открыть документ"), "открыть документ aliases open doc document izurazadocument zuraza");
  // "документ" and the blank are 9 code points, and 391 more make 400. That is already past the
  // limit of 360, so the aliases, which come last, vanish completely and the query itself is cut.
  const std::string long_query = "документ " + std::string(391, 'x');
  ASSERT_EQ(brevane::text::code_point_length(long_query), 400u);
  EXPECT_EQ(_query_text(long_query), brevane::text::slice(long_query, 0, 360));
}

}  // namespace
}  // namespace serve::semantic_search
