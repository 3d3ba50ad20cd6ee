// The graph lookup routes over the sample knowledge base.
#include "service_fixture.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

using testing::ServiceFixture;

TEST(LookupRoutesTest, MembersOfAnInterfaceInAnyLetterCase) {
  ServiceFixture fx;
  auto client = fx.client();
  // Asked for in lower case; the answer must give the owner in the graph's own spelling.
  auto body = client.get("/v1/members/ipart7").json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["owner"], "IPart7");
  EXPECT_EQ(body["count"], body["members"].size());
  EXPECT_EQ(body["valid"], true);
  EXPECT_EQ(body["suggestions"], ordered_json::array());
  bool any_via = false;
  // An absent "via" and a null one both read as null, so only a member that really names one
  // counts. At least one must exist, or the include_via=false check below would prove nothing.
  for (const auto& m : body["members"]) any_via = any_via || !m.value("via", ordered_json(nullptr)).is_null();
  EXPECT_TRUE(any_via);

  auto own = client.get("/v1/members/IPart7?include_via=false").json();
  for (const auto& m : own["members"]) EXPECT_TRUE(m.value("via", ordered_json(nullptr)).is_null());

  // The kinds are a comma-separated list, and the %20 puts a space before the second: it has to be
  // trimmed for property_put to match.
  auto filtered = client.get("/v1/members/IPart7?kind=method,%20property_put").json();
  // Stops here on an empty answer, which the loop would otherwise pass without a single check.
  ASSERT_GT(filtered["count"], 0);
  for (const auto& m : filtered["members"]) {
    EXPECT_TRUE(m["member_kind"] == "method" || m["member_kind"] == "property_put") << m["member_kind"];
  }
  // A list of nothing but blanks and commas names no kind, so it acts as no filter and gives the
  // full count.
  EXPECT_EQ(client.get("/v1/members/IPart7?kind=,%20,").json()["count"], body["count"]);
}

TEST(LookupRoutesTest, NotFoundAnswersAre200WithSuggestionsAndFeedback) {
  ServiceFixture fx;
  auto client = fx.client();
  auto members = client.get("/v1/members/IPartt7");
  EXPECT_EQ(members.status, 200);
  auto body = members.json();
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["valid"], false);
  EXPECT_EQ(body["members"], ordered_json::array());
  EXPECT_EQ(body["source_typelib"], nullptr);
  // The closest name comes first, and the feedback text repeats the list in the same order.
  EXPECT_EQ(body["suggestions"][0], "IPart7");
  EXPECT_EQ(body["feedback"].get<std::string>().rfind("type not found: IPartt7\nDid you mean:\n  - IPart7", 0), 0u);

  // With no similar name the feedback is the bare sentence, compared whole here because no "Did
  // you mean" part may follow.
  auto owners = client.get("/v1/owners?member=NoSuchMemberAnywhere").json();
  EXPECT_EQ(owners["suggestions"], ordered_json::array());
  EXPECT_EQ(owners["feedback"], "member owner not found: NoSuchMemberAnywhere");

  EXPECT_EQ(client.get("/v1/coclass/Nothing7").json()["feedback"].get<std::string>().rfind("coclass not found: ", 0), 0u);
  EXPECT_EQ(client.get("/v1/enum/NoEnum").json()["valid"], false);
  auto consts = client.get("/v1/app_const/nothing").json();
  EXPECT_EQ(consts["version_info"], nullptr);
  EXPECT_FALSE(consts["suggestions"].empty());  // group names, even when none resembles
  // A blank parameter is an invalid request, unlike a name that is merely unknown, and so gets 422
  // instead of 200.
  EXPECT_EQ(client.get("/v1/owners?member=").status, 422);
}

TEST(LookupRoutesTest, OwnersCoclassEnumAndApplicationConstants) {
  ServiceFixture fx;
  auto client = fx.client();
  auto owners = client.get("/v1/owners?member=update").json();
  EXPECT_GT(owners["count"], 1);
  // The member comes back as it was asked for.
  EXPECT_EQ(owners["member"], "update");

  // An interface name finds its coclass too: ipart7 leads to Part7, whose interfaces include
  // IPart7.
  auto coclass = client.get("/v1/coclass/ipart7").json();
  EXPECT_EQ(coclass["coclass"], "Part7");
  EXPECT_NE(std::find(coclass["interfaces"].begin(), coclass["interfaces"].end(), "IPart7"), coclass["interfaces"].end());
  EXPECT_EQ(coclass["valid"], true);

  // Both the enum name and the contains text ignore letter case, so CHECK finds ksCheckButton.
  auto values = client.get("/v1/enum/buttontypeenum?contains=CHECK").json();
  EXPECT_EQ(values["count"], 1);
  EXPECT_EQ(values["values"][0]["name"], "ksCheckButton");
  EXPECT_EQ(values["source_typelib"], "ZurazaAPI7");
  // The enum exists and only the filter leaves nothing, so this is still ok, with a count of 0 and
  // no type library, not a failed lookup.
  auto none_left = client.get("/v1/enum/ButtonTypeEnum?contains=zzzz").json();
  EXPECT_EQ(none_left["ok"], true);
  EXPECT_EQ(none_left["count"], 0);
  EXPECT_EQ(none_left["source_typelib"], nullptr);

  auto group = client.get("/v1/app_const/zurazastampcellenum").json();
  EXPECT_EQ(group["name"], "ZurazaStampCellEnum");
  // Two different versions: "version" is the "v1" of the API, "version_info" belongs to the
  // constants.
  EXPECT_EQ(group["version"], "v1");
  EXPECT_EQ(group["version_info"], "2025.1");
  EXPECT_EQ(group["count"], group["values"].size());
}

TEST(LookupRoutesTest, ApplicationConstantsNeedNoGraph) {
  ServiceFixture fx([](ServiceOptions& o) {
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    o.loaders.index = []() -> IndexPtr { throw std::runtime_error("no index"); };
  });
  // With the index loader failing, a graph route answers 503, while the constants route still
  // answers 200 and so must not depend on the index.
  EXPECT_EQ(fx.get_without_startup("/v1/members/IPart7").status, 503);
  EXPECT_EQ(fx.get_without_startup("/v1/app_const/ZurazaStampCellEnum").status, 200);
}

}  // namespace
}  // namespace serve::api
