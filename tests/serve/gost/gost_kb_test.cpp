/*
 * Loads catalogues from temporary folders and checks the indexes, lookup, replacement chains,
 * references and report built on them. A lookup turns loosely written input into an inventory row;
 * the current standard is then found by following superseded_by from that row, and references are
 * walked along edges between node keys. Damaged or missing files lead to fewer results, not to a
 * failure. The last test repeats the main questions on the bundled catalogue.
 */
#include "serve/gost/gost_kb.h"
#include "serve/gost/data_file.h"

#include "gost_fixture.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace serve::gost_kb {
namespace {

using testing_support::TempDir;

// kb_ is optional so that it can be built in the constructor body, once the files are written. The
// constructor always fills it, which is why kb() may dereference it unchecked.
class GostKBTest : public ::testing::Test {
 protected:
  GostKBTest() {
    gost_fixture::write_catalogue(dir_);
    kb_.emplace(dir_.path());
  }
  const GostKB& kb() const { return *kb_; }

  // Declared before kb_, so the folder is removed after the catalogue that was built on it is
  // gone.
  TempDir dir_;
  std::optional<GostKB> kb_;
};

std::string gid(const std::optional<Row>& row) { return row ? cell(*row, "gost_id") : "<none>"; }

TEST(RowRank, ActivePresentFirstThenActiveSupersededWithdrawnRest) {
  // Lower ranks are better. The status column matters for the active rows alone, where a missing
  // status ranks 1 just like not_found. The comparison is case-sensitive, so Active falls to 9
  // with the unknown values.
  const std::vector<std::pair<Row, int>> cases = {
      {{{"gost_id", "a"}, {"validity_status", "active"}, {"status", "present"}}, 0},
      {{{"gost_id", "a"}, {"validity_status", "active"}, {"status", "present_html"}}, 0},
      {{{"gost_id", "a"}, {"validity_status", "active"}, {"status", "not_found"}}, 1},
      {{{"gost_id", "a"}, {"validity_status", "active"}}, 1},
      {{{"gost_id", "a"}, {"validity_status", "superseded"}, {"status", "present"}}, 5},
      {{{"gost_id", "a"}, {"validity_status", "withdrawn"}}, 6},
      {{{"gost_id", "a"}, {"validity_status", "Active"}, {"status", "present"}}, 9},
      {{{"gost_id", "a"}}, 9},
  };
  for (const auto& [row, rank] : cases) EXPECT_EQ(GostKB::_row_rank(row).first, rank) << row.dump();
}

TEST(RowFunctions, TitleFallsBackToNotesAndPresenceIsAnythingButNotFound) {
  // A title is trimmed, and an empty one gives way to the notes, trimmed as well. A null title
  // without notes yields an empty text.
  EXPECT_EQ(_row_title({{"title", " Форматы "}, {"notes", "x"}}), "Форматы");
  EXPECT_EQ(_row_title({{"title", ""}, {"notes", " Sheet formats "}}), "Sheet formats");
  EXPECT_EQ(_row_title({{"title", nullptr}}), "");
  EXPECT_TRUE(_is_present({{"status", "present"}}));
  // A row without a status counts as present, although _row_rank does not give an active one the
  // best rank.
  EXPECT_TRUE(_is_present(Row::object()));
  EXPECT_TRUE(_is_present({{"status", "Not_found"}}));
  EXPECT_FALSE(_is_present({{"status", "not_found"}}));
}

TEST_F(GostKBTest, IndexesHoldNormalisedDesignationsAndRankedNodeKeys) {
  EXPECT_TRUE(kb().available());
  ASSERT_GE(kb().by_full().size(), 2u);
  EXPECT_EQ(kb().by_full()[0].first, "2.104-68");
  // The list holds positions in inventory(), best rank first. In the file 2.104-68 comes before
  // 2.104-2006, so file order would give the opposite result.
  const auto& editions = kb().rows_for_key("2.104");
  ASSERT_EQ(editions.size(), 2u);
  EXPECT_EQ(cell(kb().inventory()[editions[0]], "gost_id"), "2.104-2006");  // active before superseded
  EXPECT_EQ(kb().rows_for_key("р исо 4014").size(), 1u);
}

TEST(GostKB, LaterDuplicateDesignationKeepsTheFirstPosition) {
  TempDir dir;
  // The first and third rows both normalise to 2.301-68. The designation index keeps one entry, in
  // the first row's place but leading to the third row, while the node key index keeps both rows.
  dir.write("inventory.csv", "gost_id,title\n2.301-68,first\n2.302-68,x\nГОСТ 2.301-68,second\n");
  GostKB kb(dir.path());
  ASSERT_EQ(kb.by_full().size(), 2u);
  EXPECT_EQ(kb.by_full()[0].first, "2.301-68");
  EXPECT_EQ(cell(*kb.lookup("2.301-68"), "title"), "second");
  EXPECT_EQ(kb.rows_for_key("2.301").size(), 2u);
}

TEST(GostKB, MissingFolderIsAnEmptyCatalogue) {
  TempDir dir;
  // A folder that does not exist must not make the constructor throw; the questions below then get
  // empty answers.
  GostKB kb(dir.path() / "absent");
  EXPECT_FALSE(kb.available());
  EXPECT_FALSE(kb.lookup("2.104").has_value());
  EXPECT_FALSE(kb.refs("2.104").found);
  EXPECT_EQ(kb.report(), "");
  EXPECT_TRUE(kb.search("штамп").empty());
}

TEST(GostKB, ByteOrderMarkHidesTheDesignationColumnAndBadUtf8LinesAreSkipped) {
  TempDir dir;
  dir.write("inventory.csv", "\xEF\xBB\xBFgost_id,node_key\n2.104-68,2.104\n");
  GostKB kb(dir.path());
  // The mark becomes part of the first column's name, so no row has a gost_id to index. The second
  // column is untouched, which is why the node key still finds the row.
  EXPECT_TRUE(kb.by_full().empty());
  EXPECT_EQ(gid(kb.lookup("2.104")), "");  // found through the node key; its gost_id column has another name

  TempDir bad;
  bad.write("edges.csv", "src,dst\n\xc3\x28,x\n");
  bad.write("currency_report.md", "# Report\nцена \xd1");  // cut inside a character
  GostKB kept(bad.path());
  // The whole last line is dropped, including the readable word before the cut, and the line
  // before it stays intact.
  EXPECT_EQ(kept.report(), "# Report\n");
}

TEST(GostKB, CrLfFilesReadLikeLfFiles) {
  TempDir dir;
  std::string crlf;
  for (char c : gost_fixture::INVENTORY) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  dir.write("inventory.csv", crlf);
  GostKB kb(dir.path());
  EXPECT_EQ(kb.inventory().size(), 9u);
  // withdrawn_date is the last column, so a carriage return left at the end of a line would show
  // up here.
  EXPECT_EQ(cell(kb.inventory().back(), "withdrawn_date"), "");
  EXPECT_EQ(cell(*kb.lookup("2.104-68"), "withdrawn_date"), "2006-09-01");
}

TEST_F(GostKBTest, LookupResolvesFullDesignationsNodeKeysAndSuffixes) {
  // A full designation wins over its node key: 2.104-68 finds itself although 2.104 alone leads to
  // the 2006 edition. An edition the inventory lacks falls back to the node key, so 2.104-2019
  // also gives 2.104-2006. Matching by the end of a designation covers the remaining fragments.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ГОСТ 2.104-68", "2.104-68"},
      {"гост 2 . 104 - 68", "2.104-68"},
      {"2.104", "2.104-2006"},             // node key: best-ranked edition
      {"ГОСТ 2.104-2019", "2.104-2006"},   // edition not in the inventory
      {"ГОСТ Р ИСО 4014-2013", "Р ИСО 4014-2013"},
      {"гост р исо 4014-2013", "Р ИСО 4014-2013"},
      {"р 2.104-68", "2.104-68"},          // the normalised input ends with a stored designation
      {"104-68", "2.104-68"},              // a stored designation ends with the fragment
      {"", "<none>"},
      {"   ", "<none>"},
      {"ГОСТ", "<none>"},
      {"ISO 4032-2014", "<none>"},
      // A bare number is too short to name a standard by the tail of a
      // designation (it would otherwise reach 2.601-2013 and 7798-70).
      {"3", "<none>"},
      {"70", "<none>"},
      {"ГОСТ 2013", "<none>"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(gid(kb().lookup(input)), expected) << input;
}

TEST_F(GostKBTest, LookupReturnsCopies) {
  // The caller owns the returned row, so changing it must not reach the stored inventory, as the
  // second lookup proves.
  auto row = kb().lookup("2.301-68");
  ASSERT_TRUE(row);
  (*row)["title"] = "changed";
  EXPECT_EQ(cell(*kb().lookup("2.301-68"), "title"), "Форматы");
}

TEST_F(GostKBTest, CurrentForFollowsTheReplacementOrPracticalAnalogue) {
  // An active standard is its own answer.
  EXPECT_EQ(gid(kb().current_for("2.104-2006")), "2.104-2006");
  EXPECT_EQ(gid(kb().current_for("ГОСТ 2.104-68")), "2.104-2006");
  EXPECT_EQ(gid(kb().current_for("7798-70")), "Р ИСО 4014-2013");
  // The replacement is not in the inventory, so the answer is a bare row holding just the
  // designation from superseded_by.
  EXPECT_EQ(kb().current_for("21.101-97")->dump(), R"({"gost_id":"Р 21.101-2020"})");
  // The practical flag tells a caller that this is an analogue and not an official replacement.
  // For 7798-70 above, the analogue is in the inventory and its own row is found.
  EXPECT_EQ(kb().current_for("5915-70")->dump(), R"({"gost_id":"ГОСТ ISO 4032-2014","practical":true})");
  EXPECT_FALSE(kb().current_for("2.004-88").has_value());
  EXPECT_FALSE(kb().current_for("9.999-99").has_value());
}

// Replacement chains: to the end, to a designation the inventory lacks, round
// a cycle, to a withdrawn standard nothing replaces.
TEST(CurrentStandard, FollowsTheReplacementChainAndSaysWhereItEnded) {
  TempDir dir;
  dir.write("inventory.csv",
            "gost_id,node_key,title,status,validity_status,superseded_by\n"
            "1.001-70,1.001,Первый,present,superseded,1.001-80\n"
            "1.001-80,1.001,Первый,present,superseded,Р 1.001-2020\n"
            "Р 1.001-2020,Р 1.001,Первый,present,active,\n"
            "3.001-70,3.001,Круг,present,superseded,3.001-80\n"
            "3.001-80,3.001,Круг,present,superseded,3.001-70\n"
            "4.001-70,4.001,Новый,present,superseded,4.001-80\n"
            "4.001-80,4.001,Новый,present,superseded,Р 4.001-2099\n"
            "5.001-70,5.001,Отменённый,present,superseded,5.001-80\n"
            "5.001-80,5.001,Отменённый,present,withdrawn,\n"
            "6.001-70,6.001,Без замены,present,withdrawn,\n"
            "7.001-70,7.001,Другое издание,present,superseded,7.001-2019\n"
            "8.001-70,8.001,Сам себе,present,superseded,ГОСТ 8.001-70\n");
  const GostKB kb(dir.path());
  struct Case {
    std::string asked;
    std::string current;  // gost_id, "<none>" for no answer
    std::vector<std::string> chain;
    std::string end;
  };
  // The chain starts with the row found and lists each step, including the one that ends it. In
  // the 3.001 cycle the starting edition therefore appears twice, and the answer is 3.001-80, the
  // last one reached before the repeat. A standard that leads nowhere else, such as 6.001-70 or
  // 8.001-70, has no answer, but 5.001-70 is still given 5.001-80 although that is withdrawn.
  const std::vector<Case> cases = {
      {"ГОСТ 1.001-70", "Р 1.001-2020", {"1.001-70", "1.001-80", "Р 1.001-2020"}, CHAIN_CURRENT},
      {"Р 1.001-2020", "Р 1.001-2020", {"Р 1.001-2020"}, CHAIN_CURRENT},
      {"3.001-70", "3.001-80", {"3.001-70", "3.001-80", "3.001-70"}, CHAIN_CYCLE},
      {"4.001-70", "Р 4.001-2099", {"4.001-70", "4.001-80", "Р 4.001-2099"}, CHAIN_NOT_IN_CATALOGUE},
      {"5.001-70", "5.001-80", {"5.001-70", "5.001-80"}, CHAIN_NO_REPLACEMENT},
      {"6.001-70", "<none>", {"6.001-70"}, CHAIN_NO_REPLACEMENT},
      // Not the best edition of node key 7.001 (itself): the edition named.
      {"7.001-70", "7.001-2019", {"7.001-70", "7.001-2019"}, CHAIN_NOT_IN_CATALOGUE},
      {"8.001-70", "<none>", {"8.001-70", "8.001-70"}, CHAIN_CYCLE},
      {"9.999-99", "<none>", {}, ""},
  };
  for (const auto& c : cases) {
    const CurrentStandard found = kb.current_standard(c.asked);
    EXPECT_EQ(gid(found.current), c.current) << c.asked;
    EXPECT_EQ(found.chain, c.chain) << c.asked;
    EXPECT_EQ(found.end, c.end) << c.asked;
    // current_for must give the same designation as the full result, for answers and non-answers
    // alike.
    EXPECT_EQ(gid(kb.current_for(c.asked)), c.current) << c.asked;
  }
  EXPECT_EQ(kb.current_standard("4.001-80").current->dump(), R"({"gost_id":"Р 4.001-2099"})");
  // An obsolete standard named in a text points to the end of its chain.
  const auto warnings = kb.obsolete_warnings("рамка по ГОСТ 1.001-70");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].replacement, "Р 1.001-2020");
  EXPECT_NE(warnings[0].message.find("используйте ГОСТ Р 1.001-2020"), std::string::npos) << warnings[0].message;
  // 7.001-2019 is recommended although the inventory lacks it, because the row names it. 8.001-70
  // names itself, which is no replacement to offer.
  const auto others = kb.obsolete_warnings("ГОСТ 7.001-70 и ГОСТ 8.001-70");
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].message, "ГОСТ 7.001-70 утратил силу; используйте ГОСТ 7.001-2019");
  EXPECT_EQ(others[1].message, "ГОСТ 8.001-70 утратил силу; официальная замена не указана");
  EXPECT_EQ(others[1].replacement, std::nullopt);
}

TEST_F(GostKBTest, RefsWalksLevelsAndStopsAtCycles) {
  // A depth of 0 still returns the direct references. Edges hang on the node key, so asking for
  // the 2006 edition finds those of 2.104. The edge with an empty destination is kept here, and
  // the replaces edge goes to its own list.
  RefsResult one = kb().refs("ГОСТ 2.104-2006", 0);
  ASSERT_TRUE(one.found);
  EXPECT_EQ(gid(one.gost), "2.104-2006");
  ASSERT_EQ(one.refs.size(), 3u);
  EXPECT_EQ(one.refs[2].to_json().dump(), R"({"src":"2.104","dst":"","edge_type":"references","raw_dst":""})");
  ASSERT_EQ(one.replaces.size(), 1u);
  EXPECT_EQ(one.replaces[0].dst, "2.104-68");

  // Edges come level by level: the three from 2.104, then those of 2.301 and 2.304. The edge back
  // to 2.104 is reported, but 2.104 is not expanded again, which is what ends the walk. 2.304 is
  // followed although it has no inventory row.
  RefsResult two = kb().refs("2.104", 3);
  std::vector<std::string> walked;
  for (const auto& edge : two.refs) walked.push_back(edge.src + ">" + edge.dst.get<std::string>());
  EXPECT_EQ(walked, (std::vector<std::string>{"2.104>2.301", "2.104>2.304", "2.104>", "2.301>2.104", "2.304>2.303"}));

  // A known standard without edges is found with two empty lists; an unknown one has no gost entry
  // at all.
  EXPECT_EQ(kb().refs("2.004-88").to_json().dump(),
            R"({"found":true,"gost":)" + kb().lookup("2.004-88")->dump() + R"(,"refs":[],"replaces":[]})");
  EXPECT_EQ(kb().refs("9.999").to_json().dump(), R"({"found":false,"refs":[],"replaces":[]})");
}

TEST_F(GostKBTest, ReportIsReadVerbatimOnEveryCall) {
  EXPECT_EQ(kb().report(), "");
  // The file is written after kb() was built, so the new text can appear only if the report is
  // read at the time of the call. Its mixed line endings must come back unchanged.
  dir_.write("currency_report.md", "# Отчёт\r\nвсё в силе\n");
  EXPECT_EQ(kb().report(), "# Отчёт\r\nвсё в силе\n");
}

TEST(BundledCatalogue, KnowsCurrentAndObsoleteStandardsWithReferences) {
  const GostKB& kb = gost_kb();
  // Repeated calls return the same object, so a reference to it can be kept.
  EXPECT_EQ(&kb, &gost_kb());
  ASSERT_TRUE(kb.available()) << kb.root();
  EXPECT_EQ(cell(*gost_lookup("ГОСТ 2.104-68"), "validity_status"), "superseded");
  EXPECT_EQ(gid(gost_current_for("ГОСТ 2.104-68")), "Р 2.104-2023");  // through 2.104-2006
  EXPECT_EQ(gid(gost_current_for("ГОСТ 2.104-2006")), "Р 2.104-2023");
  EXPECT_EQ(gid(gost_current_for("ГОСТ 2.105-95")), "Р 2.105-2019");
  EXPECT_EQ(gid(gost_current_for("СПДС ГОСТ 21.101-97")), "Р 21.101-2020");
  // Without a year the input is resolved through the node key to the edition in force.
  EXPECT_EQ(gid(gost_current_for("ГОСТ 2.301")), "2.301-68");
  EXPECT_EQ(gid(gost_current_for("7798-70")), "Р ИСО 4014-2013");
  EXPECT_EQ(gost_current_for("5915-70")->dump(), R"({"gost_id":"ГОСТ ISO 4032-2014","practical":true})");
  EXPECT_FALSE(gost_current_for("2.004-88").has_value());

  RefsResult refs = kb.refs("Р 2.104-2023");
  std::vector<std::string> dsts;
  // The conversion throws on a null destination, so these edges must all carry a text.
  for (const auto& edge : refs.refs) dsts.push_back(edge.dst.get<std::string>());
  EXPECT_EQ(dsts, (std::vector<std::string>{"2.301", "2.304", "Р 2.105"}));
  ASSERT_EQ(refs.replaces.size(), 1u);
  EXPECT_EQ(refs.replaces[0].raw_dst, "ГОСТ 2.104-2006");
  EXPECT_NE(kb.report().find("Superseded"), std::string::npos);
}

}  // namespace
}  // namespace serve::gost_kb
