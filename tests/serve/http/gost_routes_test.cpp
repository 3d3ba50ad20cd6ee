// The GOST routes over the bundled sample catalogue and chunk file.
#include "serve/http/gost_routes.h"

#include "service_fixture.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

using testing::ServiceFixture;

// Cyrillic letters and spaces cannot stand raw in a URL, so a designation or search text
// containing them goes through here before it joins a path or query.
std::string encoded(const std::string& text) { return brevane::net::percent_encode(text); }

// The lookup route takes whatever follows /v1/gost/, so it would also accept "report" as a
// designation. The named routes must win for their exact names only.
TEST(GostRoutesTest, SpecificRoutesComeBeforeTheCatchAllLookup) {
  ServiceFixture fx;
  auto client = fx.client();
  auto report = client.get("/v1/gost/report").json();
  EXPECT_TRUE(report.contains("report"));
  EXPECT_EQ(report["summary"]["available"], true);
  // "searchx" begins with the name of the search route but is not it, so it must fall through to
  // the lookup and be reported as an unknown designation.
  auto searchx = client.get("/v1/gost/searchx");
  EXPECT_EQ(searchx.status, 404);
  EXPECT_EQ(searchx.json()["error"]["message"], "GOST not found: searchx");
  EXPECT_EQ(fx.service->usage().snapshot()["gost_lookup"], 1);  // a 404 still counts
}

TEST(GostRoutesTest, LookupCurrentAndReferences) {
  ServiceFixture fx;
  auto client = fx.client();
  // The query comes back exactly as sent, while the record found carries the bare id "2.104-68",
  // without the "ГОСТ " prefix.
  auto lookup = client.get("/v1/gost/" + encoded("ГОСТ 2.104-68")).json();
  EXPECT_EQ(lookup["query"], "ГОСТ 2.104-68");
  EXPECT_EQ(lookup["gost"]["gost_id"], "2.104-68");
  EXPECT_EQ(lookup["current"]["gost_id"], "Р 2.104-2023");
  EXPECT_EQ(lookup["summary"]["validity_status"], "superseded");
  ASSERT_EQ(lookup["warnings"].size(), 1u);  // the obsolete standard looked up is reported
  EXPECT_EQ(lookup["warnings"][0]["rule"], "gost_obsolete");

  auto current = client.get("/v1/gost/current/2.104-68").json();
  EXPECT_EQ(current["summary"]["changed"], true);
  EXPECT_EQ(current["current"]["gost_id"], "Р 2.104-2023");
  // The chain starts at the standard asked for and ends at the one in force: 2.104-68 leads to
  // 2.104-2006, and that to Р 2.104-2023. The end marker "current" tells that the last link is
  // active.
  EXPECT_EQ(current["replacement_chain"],
            (ordered_json{{"chain", {"2.104-68", "2.104-2006", "Р 2.104-2023"}}, {"end", "current"}}));
  auto active = client.get("/v1/gost/current/" + encoded("Р 2.104-2023")).json();
  EXPECT_EQ(active["summary"]["changed"], false);
  // A standard still in force is its own replacement, so both records are equal and changed is
  // false.
  EXPECT_EQ(active["source"], active["current"]);

  auto refs = client.get("/v1/gost/refs/2.104-2006?depth=2").json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : refs.items()) keys.push_back(key);
  // ordered_json keeps the order of the fields, so this comparison fails on a moved field as well
  // as on a missing or an added one.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "request_id", "query", "found", "gost", "refs",
                                            "replaces", "summary"}));
  EXPECT_EQ(refs["summary"]["ref_count"], refs["refs"].size());
  // A depth of 2 is accepted above and 4 is refused as invalid input, not cut down to the limit.
  EXPECT_EQ(client.get("/v1/gost/refs/2.104-2006?depth=4").status, 422);
  EXPECT_EQ(client.get("/v1/gost/current/9.999").json()["error"]["message"], "GOST not found: 9.999");
}

TEST(GostRoutesTest, CatalogueAndFullTextSearch) {
  ServiceFixture fx;
  auto client = fx.client();
  auto hits = client.get("/v1/gost/search?q=" + encoded("штамп")).json();
  ASSERT_GT(hits["count"], 0);
  EXPECT_EQ(hits["count"], hits["hits"].size());
  EXPECT_TRUE(hits["hits"][0].contains("score"));
  EXPECT_EQ(hits["summary"], (ordered_json{{"available", true}, {"current_only", true}}));
  // Leaving current_only out means true, as the summary above shows, so superseded standards have
  // to be asked for.
  EXPECT_EQ(client.get("/v1/gost/search?q=" + encoded("штамп") + "&current_only=false").json()["summary"]["current_only"], false);

  auto text = client.get("/v1/gost/text-search?q=" + encoded("основная надпись") + "&k=2").json();
  EXPECT_EQ(text["gost_id"], nullptr);
  EXPECT_LE(text["count"], 2);
  EXPECT_GT(text["summary"]["chunks"], 0);
  EXPECT_EQ(client.get("/v1/gost/text-search?q=x&k=21").status, 422);
  // The same k=21 that text-search refuses must not be a validation error here. Only 422 is ruled
  // out, because the heading "x" need not exist.
  EXPECT_NE(client.get("/v1/gost/section/2.104?heading=x&k=21").status, 422);

  auto missing = client.get("/v1/gost/section/2.104?heading=" + encoded("Нет такого раздела"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"]["message"], "GOST section not found: 2.104 / Нет такого раздела");
}

TEST(GostRoutesTest, WarningTextNamesTheDesignationExplicitly) {
  // An id without the prefix gains "ГОСТ ", which also turns "Р 2.104-2023" into "ГОСТ Р
  // 2.104-2023". An id that already starts with it, such as "ГОСТ 1", is left alone, so the prefix
  // is not doubled.
  EXPECT_EQ(lookup_warning_text({{"gost_id", "2.104-68"}}, "x"), "ГОСТ 2.104-68");
  EXPECT_EQ(lookup_warning_text({{"gost_id", "Р 2.104-2023"}}, "x"), "ГОСТ Р 2.104-2023");
  EXPECT_EQ(lookup_warning_text({{"gost_id", "ГОСТ 1"}}, "x"), "ГОСТ 1");
  EXPECT_EQ(lookup_warning_text({{"gost_id", ""}}, "2.1"), "2.1");
}

}  // namespace
}  // namespace serve::api
