// The real service answers what replaces a standard today by following its
// replacement chain to the end, and says where a chain stops short.
#include "brevane/net/wire/url.h"
#include "launched_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using nlohmann::ordered_json;
using testing::LaunchedService;

std::string encoded(const std::string& text) { return brevane::net::percent_encode(text); }

TEST(GostCurrentEndToEnd, TheBundledSupersededTitleBlockStandardLeadsToTheCurrentOne) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  HttpClient http({.timeout_s = 60});
  const ordered_json answer = http.get(url + "/v1/gost/current/2.104-68").json();
  EXPECT_EQ(answer["current"]["gost_id"], "Р 2.104-2023");
  EXPECT_EQ(answer["replacement_chain"]["chain"], (ordered_json{"2.104-68", "2.104-2006", "Р 2.104-2023"}));
  EXPECT_EQ(answer["summary"]["chain_end"], "current");
  // The grounding context recommends the current standard, not the one between.
  const std::string context =
      http.post_json(url + "/v1/context", {{"query", "заполнить основную надпись по ГОСТ 2.104-68"}}).json().dump();
  EXPECT_NE(context.find("используйте ГОСТ Р 2.104-2023"), std::string::npos) << context;
  EXPECT_EQ(context.find("используйте ГОСТ 2.104-2006"), std::string::npos) << context;
}

TEST(GostCurrentEndToEnd, AChainThatStopsShortSaysWhere) {
  testing_support::TempDir gost;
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

}  // namespace
}  // namespace serve::api
