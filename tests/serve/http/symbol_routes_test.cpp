// GET /v1/symbol/{name} and POST /v1/verify over the sample knowledge base.
#include "serve/http/symbol_routes.h"

#include "service_fixture.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

using testing::ServiceFixture;

// ordered_json keeps the keys in the order they were written, so the result can be used to check
// the layout of an answer as well as its content.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(SymbolRoutesTest, AnExistingSymbolIsItsVerificationRecordWithTheCommonKeys) {
  ServiceFixture fx;
  auto client = fx.client();
  auto type = client.get("/v1/symbol/IApplication").json();
  EXPECT_EQ(type["valid"], true);
  EXPECT_EQ(type["matched_as"], "type");
  EXPECT_EQ(type["ok"], true);
  EXPECT_EQ(type["version"], "v1");
  // The answer record puts request_id and valid first, then the record's own keys.
  EXPECT_EQ(keys_of(type).front(), "request_id");
  // The parsed object keeps the order of the response body, which makes this a check of the text
  // sent and not just of the set of keys.
  EXPECT_EQ(keys_of(type)[1], "valid");

  auto value = client.get("/v1/symbol/ButtonTypeEnum.ksCheckButton").json();
  EXPECT_EQ(value["matched_as"], "enum_value");
  EXPECT_EQ(value["signature"], "ButtonTypeEnum.ksCheckButton = 1");
}

TEST(SymbolRoutesTest, RepeatedLookupsDifferOnlyInTheirRequestIds) {
  ServiceFixture fx;
  auto client = fx.client();
  // One name that exists, one with an unknown member and one with an unknown type, so that found
  // and not-found answers are both repeated.
  for (const std::string name : {"IApplication.ActiveDocument", "IApplication.ActivDocument", "IAplication"}) {
    const auto first = client.get("/v1/symbol/" + name, {{"X-Request-ID", "req_first"}});
    const auto again = client.get("/v1/symbol/" + name, {{"X-Request-ID", "req_again"}});
    EXPECT_EQ(first.headers.get("content-type"), again.headers.get("content-type"));
    // An ASSERT, because replace() below would throw if the id were not in the body.
    ASSERT_NE(first.body.find(R"("request_id":"req_first")"), std::string::npos) << first.body;
    std::string expected = first.body;
    // 9 is the length of "req_first". Only its first occurrence is changed, so the rest of the two
    // bodies must agree byte for byte.
    expected.replace(expected.find("req_first"), 9, "req_again");
    EXPECT_EQ(again.body, expected);
    // Without the header the service makes an id itself; it must not hand out the id of an earlier
    // request for the same name.
    const auto fresh = client.get("/v1/symbol/" + name).json();
    EXPECT_EQ(fresh["symbol"], first.json()["symbol"]);
    EXPECT_NE(fresh["request_id"], "req_first");
  }
}

TEST(SymbolRoutesTest, AnUnknownMemberGetsSignatureSuggestionsAndFeedback) {
  ServiceFixture fx;
  auto client = fx.client();
  auto r = client.get("/v1/symbol/IApplication.ActivDocument");
  // An unknown symbol is a normal answer, so the verdict is in "ok" and "valid" and not in the
  // status.
  EXPECT_EQ(r.status, 200);
  const auto body = r.json();
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["valid"], false);
  const auto& suggestions = body["suggestions"];
  // Stops the test here if fewer than two came back, since both are indexed below.
  ASSERT_GE(suggestions.size(), 2u);
  EXPECT_LE(suggestions.size(), SUGGESTION_LIMIT);
  // Both accessors of ActiveDocument, as real signatures.
  EXPECT_EQ(suggestions[0], "IApplication.ActiveDocument -> IZurazaDocument  [property_get]");
  EXPECT_EQ(suggestions[1], "IApplication.ActiveDocument(Value: IZurazaDocument) -> void  [property_put]");
  // The feedback is rebuilt from the returned suggestions, so the two must list the same entries
  // in the same order, one per line.
  std::string expected = "symbol not found: IApplication.ActivDocument\nDid you mean:";
  for (const auto& s : suggestions) expected += "\n  - " + s.get<std::string>();
  EXPECT_EQ(body["feedback"], expected);
}

TEST(SymbolRoutesTest, UnknownTypesAndNamesWithoutNearMatches) {
  ServiceFixture fx;
  auto client = fx.client();
  auto near = client.get("/v1/symbol/IAplication").json();
  EXPECT_EQ(near["matched_as"], "unknown");
  EXPECT_EQ(near["suggestions"][0], "IApplication");

  // Each %20 arrives as a space and is not trimmed, which is why the expected text has two spaces
  // after the colon and one at the end.
  auto far = client.get("/v1/symbol/%20Qwxzvbn%20").json();
  EXPECT_EQ(far["suggestions"], ordered_json::array());
  EXPECT_EQ(far["feedback"], "symbol not found:  Qwxzvbn ");  // the name as received
}

TEST(SymbolRoutesTest, SuggestionsDeduplicateAndFallBackToOwnerDotName) {
  ServiceFixture fx;
  auto index = fx.service->graphs().require_index();
  // Three names go in and three suggestions come out: the repeated ActiveDocument is dropped, the
  // remaining one expands to its get and put signatures, and NoSuchName, which has no signature,
  // is written as owner dot name.
  const ordered_json res = {{"valid", false}, {"nearest_valid", {"ActiveDocument", "ActiveDocument", "NoSuchName"}}};
  const auto suggestions = _symbol_suggestions(*index, "IApplication.X", res);
  EXPECT_EQ(suggestions, (std::vector<std::string>{
                             "IApplication.ActiveDocument -> IZurazaDocument  [property_get]",
                             "IApplication.ActiveDocument(Value: IZurazaDocument) -> void  [property_put]",
                             "IApplication.NoSuchName"}));
  // "Foo" has no dot and so no owner to put in front; the names come back unchanged.
  EXPECT_EQ(_symbol_suggestions(*index, "Foo", {{"nearest_valid", {"A", "B"}}}), (std::vector<std::string>{"A", "B"}));
}

TEST(SymbolRoutesTest, BatchVerificationCountsHallucinations) {
  ServiceFixture fx;
  auto client = fx.client();
  // The references come in both accepted forms, a dotted symbol and a separate owner and member.
  // The last one also gives a kind, which is wrong for a property.
  const ordered_json symbols = {{{"symbol", "IApplication.ActiveDocument"}},
                                {{"symbol", "IApplication.MagicAutoBuild"}},
                                {{"owner", "IApplication"}, {"member", "ActiveDocument"}, {"kind", "method"}}};
  auto body = client.post_json("/v1/verify", {{"symbols", symbols}}).json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"request_id", "ok", "version", "results", "summary"}));
  EXPECT_EQ(body["results"].size(), 3u);
  EXPECT_EQ(body["results"][1]["valid"], false);
  EXPECT_EQ(body["results"][2]["kind_match"], false);  // a wrong kind still counts as valid
  const auto& summary = body["summary"];
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"total", "valid", "hallucinated", "hallucination_rate", "ms"}));
  EXPECT_EQ(summary["total"], 3);
  EXPECT_EQ(summary["valid"], 2);
  EXPECT_EQ(summary["hallucinated"], 1);
  // 1 of 3 rounded to three decimals. The unrounded 0.3333... would fail this comparison.
  EXPECT_DOUBLE_EQ(summary["hallucination_rate"].get<double>(), 0.333);

  auto empty = client.post_json("/v1/verify", {{"symbols", ordered_json::array()}});
  EXPECT_EQ(empty.json()["summary"]["total"], 0);
  // Searched in the raw body because a parsed 0 and 0.0 compare equal. With a total of zero the
  // rate must still be a number, written as a decimal.
  EXPECT_NE(empty.body.find("\"hallucination_rate\":0.0"), std::string::npos);

  // An empty reference does not spoil the request: it gets a result of its own with a reason.
  auto blank_ref = client.post_json("/v1/verify", {{"symbols", {ordered_json::object()}}}).json();
  EXPECT_EQ(blank_ref["results"][0]["reason"], "empty symbol");

  EXPECT_EQ(client.post_json("/v1/verify", ordered_json::object()).status, 422);
  // The batch, the empty list and the blank reference make three.
  EXPECT_EQ(fx.service->usage().snapshot()["verify"], 3);  // the refused body is not counted
}

}  // namespace
}  // namespace serve::api
