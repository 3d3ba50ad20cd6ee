// The real service answers what replaces a standard today by following its
// replacement chain to the end, and says where a chain stops short.
#include "brevane/net/wire/url.h"
#include "launched_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using nlohmann::ordered_json;
using testing::LaunchedService;

// Follows a superseded standard through its replacements over HTTP, with three catalogues: the
// bundled one, a small one written by the test, and a copy of the bundled one with rows added. A
// test catalogue is handed over by an environment variable at launch, so its files must be
// complete before the service starts. Two of the tests also ask for a grounding context, whose
// advice must name the same replacement as the lookup route.
std::string encoded(const std::string& text) { return brevane::net::percent_encode(text); }

TEST(GostCurrentEndToEnd, TheBundledSupersededTitleBlockStandardLeadsToTheCurrentOne) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  HttpClient http({.timeout_s = 60});
  const ordered_json answer = http.get(url + "/v1/gost/current/2.104-68").json();
  EXPECT_EQ(answer["current"]["gost_id"], "Р 2.104-2023");
  // The chain starts with the edition asked about and ends with the one in force, with the one
  // between kept.
  EXPECT_EQ(answer["replacement_chain"]["chain"], (ordered_json{"2.104-68", "2.104-2006", "Р 2.104-2023"}));
  EXPECT_EQ(answer["summary"]["chain_end"], "current");
  // The grounding context recommends the current standard, not the one between.
  const std::string context =
      http.post_json(url + "/v1/context", {{"query", "заполнить основную надпись по ГОСТ 2.104-68"}}).json().dump();
  // dump() leaves Cyrillic text as UTF-8 by default, so the sentence can be searched for as it is
  // written here.
  EXPECT_NE(context.find("используйте ГОСТ Р 2.104-2023"), std::string::npos) << context;
  EXPECT_EQ(context.find("используйте ГОСТ 2.104-2006"), std::string::npos) << context;
}

TEST(GostCurrentEndToEnd, AChainThatStopsShortSaysWhere) {
  testing_support::TempDir gost;
  // The first two rows name each other, the third names a standard that has no row, and the last
  // is withdrawn and names nothing. Each gives a different reason for the chain to stop.
  gost.write("inventory.csv",
             "gost_id,node_key,title,status,validity_status,superseded_by\n"
             "3.001-70,3.001,Круг,present,superseded,3.001-80\n"
             "3.001-80,3.001,Круг,present,superseded,3.001-70\n"
             "4.001-70,4.001,Новый,present,superseded,Р 4.001-2099\n"
             "5.001-70,5.001,Отменённый,present,superseded,5.001-80\n"
             "5.001-80,5.001,Отменённый,present,withdrawn,\n");
  LaunchedService service({.env = {{"ZURAZA_GOST_KB", gost.path().string()}}});
  const std::string url = service.wait_for_url();
  HttpClient http;
  struct Case {
    std::string asked, current, end;
  };
  // In the loop, 3.001-70 leads to 3.001-80, which leads back, so the last edition reached before
  // the repeat is reported as current.
  const std::vector<Case> cases = {{"3.001-70", "3.001-80", "cycle"},
                                   {"4.001-70", "Р 4.001-2099", "not_in_catalogue"},
                                   {"5.001-70", "5.001-80", "no_replacement"}};
  for (const auto& c : cases) {
    const ordered_json answer = http.get(url + "/v1/gost/current/" + encoded(c.asked)).json();
    EXPECT_EQ(answer["current"]["gost_id"], c.current) << c.asked;
    EXPECT_EQ(answer["replacement_chain"]["end"], c.end) << c.asked;
    EXPECT_EQ(answer["summary"]["chain_end"], c.end) << c.asked;
  }
}

// A replacement the catalogue does not hold ends the chain there: another
// edition of the same standard is not its replacement, and no standard is
// its own.
TEST(GostCurrentEndToEnd, AReplacementTheCatalogueLacksEndsTheChainAndIsTheOneNamed) {
  testing_support::TempDir copy;
  const auto gost = copy.path() / "gost";
  // The rows are appended to a copy so that the source tree stays unchanged.
  std::filesystem::copy(std::filesystem::path(BREVANE_SOURCE_DIR) / "data" / "gost", gost,
                        std::filesystem::copy_options::recursive);
  // The rows follow the column layout of the bundled file, twelve fields with the replacement in
  // the ninth. That file must end with a line break, or the first row would run into its last one.
  std::ofstream(gost / "inventory.csv", std::ios::app)
      << "31.503-2013,31.503,Шайбы,,,,present,superseded,31.503-2019,2019-07-01,,\n"
      << "7.001-70,7.001,Сам себе замена,,,,present,superseded,ГОСТ 7.001-70,,,\n";
  LaunchedService service({.env = {{"ZURAZA_GOST_KB", gost.string()}}});
  const std::string url = service.wait_for_url();
  HttpClient http({.timeout_s = 60});

  const ordered_json unknown = http.get(url + "/v1/gost/current/" + encoded("ГОСТ 31.503-2013")).json();
  // With no row for the replacement only its identifier can be given, so the whole object is
  // compared.
  EXPECT_EQ(unknown["current"], (ordered_json{{"gost_id", "31.503-2019"}}));
  EXPECT_EQ(unknown["replacement_chain"]["chain"], (ordered_json{"31.503-2013", "31.503-2019"}));
  EXPECT_EQ(unknown["summary"], (ordered_json{{"changed", true}, {"chain_end", "not_in_catalogue"}}));

  const ordered_json itself = http.get(url + "/v1/gost/current/7.001-70").json();
  // The row names itself with the "ГОСТ" prefix while its own identifier has none, and the two
  // must count as the same standard. No other edition was reached, so there is no current one,
  // unlike in the two-row loop above.
  EXPECT_EQ(itself["current"], nullptr);
  EXPECT_EQ(itself["replacement_chain"]["end"], "cycle");

  const std::string context =
      http.post_json(url + "/v1/context", {{"query", "шайба по ГОСТ 31.503-2013 и рамка по ГОСТ 7.001-70"}})
          .json()
          .dump();
  // The first row has an end date and the second has none, so one sentence gives the date and the
  // other leaves it out.
  EXPECT_NE(context.find("ГОСТ 31.503-2013 утратил силу с 2019-07-01; используйте ГОСТ 31.503-2019"),
            std::string::npos)
      << context;
  EXPECT_NE(context.find("ГОСТ 7.001-70 утратил силу; официальная замена не указана"), std::string::npos) << context;
  EXPECT_EQ(context.find("используйте ГОСТ 31.503-2013"), std::string::npos) << context;
  EXPECT_EQ(context.find("используйте ГОСТ 7.001-70"), std::string::npos) << context;
}

}  // namespace
}  // namespace serve::api
