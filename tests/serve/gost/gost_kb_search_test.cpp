/*
 * Runs searches, warnings and task summaries against three kinds of catalogue: the shared fixture,
 * tiny ones written for a single test, and the bundled one. A query is expanded into terms, rows
 * are scored by those terms, and weak hits are cut when a strong one exists. Warnings start
 * instead from designations named explicitly in the text, and the task context joins both results.
 */
#include "serve/gost/gost_kb.h"

#include "gost_fixture.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serve::gost_kb {
namespace {

using testing_support::TempDir;
using Terms = std::vector<std::string>;

class GostSearchTest : public ::testing::Test {
 protected:
  // The comma expression writes the files first and then yields the path, so they exist when kb_
  // is built. This relies on dir_ being declared before kb_, since members are initialised in
  // declaration order.
  GostSearchTest() : kb_((gost_fixture::write_catalogue(dir_), dir_.path())) {}
  TempDir dir_;
  GostKB kb_;
};

std::vector<std::string> ids_and_scores(const std::vector<Row>& hits) {
  std::vector<std::string> out;
  // The order of the hits is kept, so the comparisons below check ranking as well as scores, as in
  // 2.301-68=10.
  for (const auto& hit : hits) out.push_back(cell(hit, "gost_id") + "=" + std::to_string(hit["score"].get<int>()));
  return out;
}

TEST_F(GostSearchTest, QueryExpansionAddsSynonymsAndNormalisedMentions) {
  // The query's own words come first in lower case, followed by what they trigger. Triggers are
  // found inside words too: другой contains уго and so brings in 2.701. A term already present is
  // not listed twice, as спдс shows.
  const std::vector<std::pair<std::string, Terms>> cases = {
      {"основная надпись чертежа",
       {"основная", "надпись", "чертежа", "основная надпись", "р 2.104", "чертеж", "р 2.109", "2.301"}},
      {"ГОСТ 2.104-2006", {"2.104-2006"}},
      {"спдс", {"спдс", "21.101", "р 21.101"}},
      {"другой вариант", {"другой", "вариант", "уго", "2.701"}},
      {"Title blocks for drawings", {"title", "blocks", "for", "drawings"}},
  };
  for (const auto& [query, terms] : cases) EXPECT_EQ(kb_._expanded_query_terms(query), terms) << query;
  EXPECT_EQ(kb_._expanded_query_terms("сделай 3 отверстия").back(), "3");
}

TEST_F(GostSearchTest, TriggersAreSubstringsOrAnyDigit) {
  EXPECT_TRUE(kb_.has_trigger("другой вариант"));  // "уго"
  EXPECT_TRUE(kb_.has_trigger("Размеры вала"));
  EXPECT_TRUE(kb_.has_trigger("сделай 3 отверстия"));
  EXPECT_TRUE(kb_.has_trigger("check GOST compliance"));
  EXPECT_FALSE(kb_.has_trigger("extrude the sketch"));
  // An absent text is accepted and counts as having no trigger.
  EXPECT_FALSE(kb_.has_trigger(std::nullopt));
}

TEST(GostSearch, ScoresExactPartialAndHaystackMatchesWithTheDropRule) {
  TempDir dir;
  // G-1 contains all four words of the first query but is marked not_found, so it stays out of the
  // results under either setting. F-1 shares A-1's node key and is superseded, which makes it
  // appear only when the third argument is false.
  dir.write("inventory.csv",
            "gost_id,node_key,title,status,validity_status\n"
            "E-1,e,kappa,present,active\n"
            "D-1,d,kappa lambda,present,active\n"
            "C-1,c,kappa lambda mu,present,active\n"
            "B-1,alphabet,,present,active\n"
            "A-1,alpha,alpha,present,active\n"
            "F-1,alpha,,present,superseded\n"
            "G-1,g,kappa lambda mu alpha,not_found,active\n");
  GostKB kb(dir.path());
  // Exact node key 100 (the title match adds nothing), partial key 35 and
  // three haystack terms 30 stay; 20 and 10 are cut by the 100.
  EXPECT_EQ(ids_and_scores(kb.search("alpha kappa lambda mu")),
            (std::vector<std::string>{"A-1=100", "B-1=35", "C-1=30"}));
  EXPECT_EQ(ids_and_scores(kb.search("alpha kappa lambda mu", 8, false)),
            (std::vector<std::string>{"A-1=100", "F-1=100", "B-1=35", "C-1=30"}));
  // Without a 100 every hit stays; equal scores in designation order.
  EXPECT_EQ(ids_and_scores(kb.search("alphab kappa lambda")),
            (std::vector<std::string>{"B-1=35", "C-1=20", "D-1=20", "E-1=10"}));
  // A limit of 0 still returns the best hit.
  EXPECT_EQ(ids_and_scores(kb.search("alpha kappa lambda mu", 0)), (std::vector<std::string>{"A-1=100"}));
  EXPECT_TRUE(kb.search("nothing here").empty());
}

TEST(GostSearch, HitsAreRowCopiesWithTheScoreAppended) {
  TempDir dir;
  // The file has a score column of its own. In the hit its value is replaced by the computed 10
  // and keeps its place in the column order, while the stored row must still say old.
  dir.write("inventory.csv", "gost_id,score,title,validity_status\n2.301-68,old,Форматы,active\n");
  GostKB kb(dir.path());
  auto hits = kb.search("форматы");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].dump(), R"({"gost_id":"2.301-68","score":10,"title":"Форматы","validity_status":"active"})");
  EXPECT_EQ(cell(kb.inventory()[0], "score"), "old");
}

TEST(BundledCatalogueSearch, FindsStandardsByRussianAndEnglishQueries) {
  // These expectations rest on the bundled data, so an edit to the catalogue can change them
  // without any change to the search.
  EXPECT_EQ(ids_and_scores(gost_search("штамп")), (std::vector<std::string>{"Р 2.104-2023=100"}));
  EXPECT_EQ(ids_and_scores(gost_search("title blocks")), (std::vector<std::string>{"Р 2.104-2023=20"}));
  // All three words match the first three rows, giving 3 × 10, and one word matches 5915-70.
  EXPECT_EQ(ids_and_scores(gost_search("Hexagon head bolts", 8, false)),
            (std::vector<std::string>{"7798-70=30", "7805-70=30", "Р ИСО 4014-2013=30", "5915-70=10"}));
  auto formats = gost_search("ГОСТ 2.301");
  ASSERT_FALSE(formats.empty());
  EXPECT_EQ(cell(formats[0], "gost_id"), "2.301-68");
  EXPECT_EQ(formats[0]["score"], 100);
}

TEST_F(GostSearchTest, ObsoleteWarningsNameTheReplacementOrAnalogue) {
  // The standard is named twice but warned about once.
  auto warnings = kb_.obsolete_warnings("Заполни штамп по ГОСТ 2.104-68, как в старом ГОСТ 2.104-68");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].to_json().dump(),
            R"({"severity":"warning","rule":"gost_obsolete","gost_id":"2.104-68",)"
            R"("message":"ГОСТ 2.104-68 утратил силу с 2006-09-01; используйте ГОСТ 2.104-2006",)"
            R"("replacement":"2.104-2006","withdrawn_date":"2006-09-01","source":"gost_kb"})");

  // Neither row has a superseded_by value. For 7798-70 a practical analogue is known and offered
  // as the replacement, with wording that says it is not official; 2.004-88 has none. An empty
  // withdrawal date becomes no value rather than an empty text, and a missing replacement is
  // written to JSON as null.
  warnings = kb_.obsolete_warnings("болты по ГОСТ 7798-70 и требования ГОСТ 2.004-88");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rule, "gost_withdrawn");
  EXPECT_EQ(warnings[0].message, "ГОСТ 7798-70 утратил силу; официальный replacement не указан; practical analog: Р ИСО 4014-2013");
  EXPECT_EQ(warnings[0].replacement, "Р ИСО 4014-2013");
  EXPECT_FALSE(warnings[0].withdrawn_date.has_value());
  EXPECT_EQ(warnings[1].message, "ГОСТ 2.004-88 утратил силу; официальная замена не указана");
  EXPECT_FALSE(warnings[1].replacement.has_value());
  EXPECT_EQ(warnings[1].to_json()["replacement"], nullptr);
}

TEST_F(GostSearchTest, OnlyExplicitMentionsOfObsoleteStandardsWarn) {
  // ГОСТ 2.104 names no edition, so it does not warn although one edition under that key is
  // superseded. The second text has a full obsolete designation but lacks the prefix word.
  for (const char* text : {"ГОСТ 2.301-68", "2.104-68 без префикса", "ГОСТ 2.104", "",
                           // Ordinary words ending in a prefix word, and bare
                           // numbers: the catalogue holds 2.601-2013 and 7798-70.
                           "Займи место 3", "the most 70 bolts", "ГОСТ 3 и ГОСТ 70"}) {
    EXPECT_TRUE(kb_.obsolete_warnings(text).empty()) << text;
  }
  EXPECT_TRUE(kb_.obsolete_warnings(std::nullopt).empty());
  // The replacement named for 2.601-2013 is not in the inventory, and the warning is given all the
  // same.
  EXPECT_EQ(kb_.obsolete_warnings("ГОСТ 2.601-2013").size(), 1u);
}

TEST_F(GostSearchTest, TaskContextListsCurrentStandardsReferencesAndWarnings) {
  const std::string task = "Заполни штамп по ГОСТ 2.104-68";
  const std::string warning_line =
      "- Avoid obsolete ГОСТ 2.104-68: ГОСТ 2.104-68 утратил силу с 2006-09-01; используйте ГОСТ 2.104-2006 "
      "(2.104-2006).";
  const std::string rule = "Rule: use current replacements unless the user explicitly asks for historical compatibility.";
  // The task names the 1968 edition, yet the context recommends the 2006 one. The related
  // references come from the edges of node key 2.104; the edge with an empty destination is left
  // out.
  EXPECT_EQ(kb_.context_for_task(task),
            "- Use current standard: ГОСТ 2.104-2006 — Основные надписи.\n"
            "  Related refs: 2.301, 2.304.\n" + warning_line + "\n" + rule);
  // Here a limit of 0 does remove the standards, unlike in search, but the warning and the rule
  // remain.
  EXPECT_EQ(kb_.context_for_task(task, 0), warning_line + "\n" + rule);
  EXPECT_EQ(kb_.context_for_task("extrude the sketch"), "");
  EXPECT_EQ(kb_.context_for_task("extrude 5 mm"), "");  // triggered by the digit, but nothing to say
  EXPECT_EQ(kb_.context_for_task(std::nullopt), "");
}

}  // namespace
}  // namespace serve::gost_kb
