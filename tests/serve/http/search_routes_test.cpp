// GET /v1/search and GET /v1/path over the sample knowledge base.
#include "serve/http/search_routes.h"

#include "serve/context/context_endpoint.h"

#include "service_fixture.h"

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::api {
namespace {

using nlohmann::ordered_json;

using testing::ServiceFixture;

// Each query aims at one status of the answer. Finding no path is an ordinary answer with its own
// status, while bad parameters get 422.
TEST(PathRoutesTest, StatusesOfThePathAnswer) {
  ServiceFixture fx;
  auto client = fx.client();
  // No from is given, so the search starts at IApplication.
  auto found = client.get("/v1/path?to=IPart7").json();
  EXPECT_EQ(found["from"], "IApplication");
  EXPECT_EQ(found["status"], "found");
  EXPECT_EQ(found["found"], true);
  // Steps are joined with " => ". A member step reads "type.member -> result", while a cast step
  // shows only the two types.
  EXPECT_EQ(found["text"],
            "IApplication.ActiveDocument -> IZurazaDocument => cast(IZurazaDocument -> IZurazaDocument3D) => "
            "IZurazaDocument3D.TopPart -> IPart7");
  EXPECT_EQ(found["steps"][0]["from"], "IApplication");

  // A path made of a single cast gets its own status, and its text is the call to write instead of
  // the chain of types.
  auto cast = client.get("/v1/path?from=IZurazaDocument&to=IZurazaDocument3D").json();
  EXPECT_EQ(cast["status"], "cast_required");
  EXPECT_EQ(cast["text"], "cast required: cast(_, 'IZurazaDocument3D')");
  EXPECT_EQ(cast["steps"].size(), 1u);

  auto none = client.get("/v1/path?to=INoSuchThing").json();
  EXPECT_EQ(none["status"], "no_path");
  EXPECT_EQ(none["found"], false);
  EXPECT_EQ(none["text"], "no path to INoSuchThing");

  auto same = client.get("/v1/path?from=IApplication&to=IApplication").json();
  EXPECT_EQ(same["status"], "same_type");
  EXPECT_EQ(same["text"], "(already the right type)");

  // A depth of 0 is accepted but allows no step, so IPart7, three steps away in the first query,
  // is out of reach. A depth of 13 is over the range and is refused.
  EXPECT_EQ(client.get("/v1/path?to=IPart7&max_depth=0").json()["status"], "no_path");
  // from_type does not set the start. The search still begins at IApplication, which is also the
  // target, hence same_type.
  EXPECT_EQ(client.get("/v1/path?to=IApplication&from_type=IPart7").json()["status"], "same_type");
  EXPECT_EQ(client.get("/v1/path?to=IPart7&max_depth=13").status, 422);
  EXPECT_EQ(client.get("/v1/path").status, 422);
}

TEST(PathRoutesTest, PathTextRendersStepsAndEmptyPaths) {
  // The second step's member text names 'X', which must not show up in the result: for a cast the
  // text is made from the from and to fields.
  const ordered_json steps = {{{"from", "IApplication"}, {"member", "ActiveDocument"}, {"kind", "property_get"}, {"to", "IZurazaDocument"}},
                              {{"from", "IZurazaDocument"}, {"member", "cast(_, 'X')"}, {"kind", "cast"}, {"to", "IZurazaDocument3D"}}};
  EXPECT_EQ(_path_text(steps, false, "IZurazaDocument3D"),
            "IApplication.ActiveDocument -> IZurazaDocument => cast(IZurazaDocument -> IZurazaDocument3D)");
  // An empty step list has two meanings, and the boolean decides between them. An empty target
  // name is written as "target".
  EXPECT_EQ(_path_text(ordered_json::array(), false, ""), "no path to target");
  EXPECT_EQ(_path_text(ordered_json::array(), true, "X"), "(already the right type)");
}

TEST(SearchRoutesTest, Bm25AndTheDefaultHybridAnswerWithoutFallback) {
  ServiceFixture fx;
  auto client = fx.client();
  for (const std::string backend : {"bm25", "hybrid"}) {
    auto body = client.get("/v1/search?q=active%20document&k=3&backend=" + backend).json();
    EXPECT_EQ(body["backend"], backend);
    EXPECT_EQ(body["model"], "all-MiniLM-L6-v2");
    EXPECT_EQ(body["hits"].size(), 3u);
    EXPECT_EQ(body["summary"]["degraded"], false);
    // Without a fallback the warning key is absent, whereas invalid_policy is present with null
    // when no verification was asked for.
    EXPECT_FALSE(body["summary"].contains("warning"));
    EXPECT_EQ(body["summary"]["invalid_policy"], nullptr);
    EXPECT_FALSE(body["hits"][0].contains("verification"));
  }
  EXPECT_EQ(client.get("/v1/search?q=active%20document").json()["backend"], "hybrid");
  // The event line records the backend as well, even when the request did not name one.
  EXPECT_EQ(fx.events().back()["backend"], "hybrid");
}

// A backend that cannot be built does not fail the request. bm25 answers, and the summary tells
// the client what was asked for, what was used and why.
TEST(SearchRoutesTest, AFailingBackendFallsBackToBm25) {
  ServiceFixture fx;
  auto client = fx.client();
  for (const std::string backend : {"embed", "nope"}) {
    auto body = client.get("/v1/search?q=active%20document&k=2&backend=" + backend).json();
    EXPECT_EQ(body["backend"], "bm25");
    const auto& summary = body["summary"];
    EXPECT_EQ(summary["degraded"], true);
    EXPECT_EQ(summary["requested_backend"], backend);
    EXPECT_EQ(summary["fallback_backend"], "bm25");
    // rfind with position 0 tests for a prefix: the result is 0 only if the warning starts with
    // the backend's name and this phrase.
    EXPECT_EQ(summary["warning"].get<std::string>().rfind(backend + " unavailable (", 0), 0u);
  }
  auto unknown = client.get("/v1/search?q=x&backend=nope").json();
  EXPECT_NE(unknown["summary"]["warning"].get<std::string>().find("ValueError: unknown retriever kind"), std::string::npos);
}

TEST(SearchRoutesTest, WhenEveryBackendFailsTheSearchIsUnavailable) {
  ServiceFixture fx([](ServiceOptions& o) {
    // Each kind throws its own name, so the message shows which builds were tried and in what
    // order.
    o.retriever_builder = [](const std::string& kind, const std::string&) -> RetrieverPtr {
      throw std::runtime_error(kind + " down");
    };
  });
  auto client = fx.client();
  auto hybrid = client.get("/v1/search?q=x");
  EXPECT_EQ(hybrid.status, 503);
  EXPECT_EQ(hybrid.json()["error"]["code"], "retrieval_unavailable");
  EXPECT_EQ(hybrid.json()["error"]["message"],
            "RuntimeError: hybrid down; bm25 fallback failed: RuntimeError: bm25 down");
  // bm25 is itself the fallback, so its failure is reported once, without a second attempt.
  EXPECT_EQ(client.get("/v1/search?q=x&backend=bm25").json()["error"]["message"], "RuntimeError: bm25 down");
}

// The first search, lexical search and grounding context right after
// start-up wait for the background builds under way: each default backend
// is built once, whoever asks first.
TEST(SearchRoutesTest, TheDefaultBackendsAreBuiltInTheBackgroundAfterStartUp) {
  // These three are declared before the fixture and so destroyed after it. The builder uses them
  // from background threads of the service, which must not outlive them.
  std::mutex mutex;
  std::vector<std::string> built;
  std::promise<void> all_built;
  ServiceFixture fx([&](ServiceOptions& o) {
    ASSERT_TRUE(o.prebuild_retrieval);
    o.retriever_builder = [&](const std::string& kind, const std::string& model) -> RetrieverPtr {
      // The build runs outside the lock, so builds can overlap. The mutex only guards the list.
      auto retriever = build_retriever(kind, model);
      std::lock_guard lock(mutex);
      built.push_back(kind + "/" + model);
      // The promise is set at exactly the third build. A fourth would not set it again, but would
      // show up as an extra entry in the final comparison.
      if (built.size() == 3) all_built.set_value();
      return retriever;
    };
  });
  auto client = fx.client();
  EXPECT_EQ(client.get("/v1/search?q=active%20document&k=2").json()["backend"], "hybrid");
  EXPECT_EQ(client.get("/v1/search?q=document&k=2&backend=bm25").json()["backend"], "bm25");
  EXPECT_EQ(client.post_json("/v1/context", {{"query", "open a part"}}).status, 200);
  ASSERT_EQ(all_built.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Everything is built by now, so this search must add nothing to the list.
  client.get("/v1/search?q=document&k=2");
  std::lock_guard lock(mutex);
  // The builds finish in no fixed order, so only the set of names is compared. The hybrid backend
  // appears twice because search and context use separate models.
  EXPECT_THAT(built, ::testing::UnorderedElementsAre(std::string("hybrid/") + DEFAULT_SEARCH_MODEL,
                                                     std::string("bm25/") + DEFAULT_SEARCH_MODEL,
                                                     std::string("hybrid/") + DEFAULT_CONTEXT_MODEL));

  ServiceFixture off([](ServiceOptions& o) { o.prebuild_retrieval = false; });
  // Making a client runs the start-up, which must leave the cache empty when prebuilding is off.
  off.client();
  EXPECT_EQ(off.service->retrievers().size(), 0u);
}

// One query is run under the three policies and once without verification, and the results are
// compared with each other.
TEST(SearchRoutesTest, VerifiedHitsAreFilteredDemotedOrKept) {
  ServiceFixture fx;
  auto client = fx.client();
  auto demoted = client.get("/v1/search?q=document&k=10&backend=bm25&verify=true").json();
  EXPECT_EQ(demoted["summary"]["verified"], true);
  EXPECT_EQ(demoted["summary"]["invalid_policy"], "demote");
  bool seen_invalid = false;
  for (const auto& hit : demoted["hits"]) {
    ASSERT_TRUE(hit.contains("verification"));
    EXPECT_EQ(hit["verification"]["valid"], hit["compiler_valid"]);
    // Demoting puts the invalid hits last, so after the first invalid one no valid hit may follow.
    if (!hit["compiler_valid"].get<bool>()) seen_invalid = true;
    else EXPECT_FALSE(seen_invalid) << "a valid hit after an invalid one";
  }
  auto kept = client.get("/v1/search?q=document&k=10&backend=bm25&verify=true&invalid_policy=keep").json();
  auto plain = client.get("/v1/search?q=document&k=10&backend=bm25").json();
  ASSERT_EQ(kept["hits"].size(), plain["hits"].size());
  // Keeping must leave both the hits and their order as they are in an unverified search.
  for (std::size_t i = 0; i < kept["hits"].size(); ++i) EXPECT_EQ(kept["hits"][i]["symbol"], plain["hits"][i]["symbol"]);
  auto filtered = client.get("/v1/search?q=document&k=10&backend=bm25&verify=true&invalid_policy=filter").json();
  for (const auto& hit : filtered["hits"]) EXPECT_EQ(hit["compiler_valid"], true);
  // The total counts the hits before filtering, so a client can see how many were removed.
  EXPECT_EQ(filtered["summary"]["total"], plain["hits"].size());

  EXPECT_EQ(client.get("/v1/search?q=x&invalid_policy=drop").status, 422);
  // 51 is over the accepted range of k. The neighbouring requests fail on an unknown policy and on
  // a missing q.
  EXPECT_EQ(client.get("/v1/search?q=x&k=51").status, 422);
  EXPECT_EQ(client.get("/v1/search?k=3").status, 422);
}

TEST(SearchRoutesTest, SignaturesOfMembersTypesAndEnumerations) {
  ServiceFixture fx;
  auto index = fx.service->graphs().require_index();
  auto member = _signature_for_symbol(*index, "IApplication.ActiveDocument");
  EXPECT_EQ(member["signature"], "IApplication.ActiveDocument -> IZurazaDocument  [property_get]");
  EXPECT_EQ(member["kind"], "property_get");
  auto type = _signature_for_symbol(*index, "IApplication");
  EXPECT_EQ(type["signature"], "IApplication");
  EXPECT_EQ(type["kind"], "type");
  // An unknown symbol gives an empty object, not an error or null.
  EXPECT_EQ(_signature_for_symbol(*index, "Nope.Nothing"), ordered_json::object());

  // An enumeration known only through its values.
  testing_support::TempDir kb;
  // The only node is a value that names MyEnum as its enumeration. There is no node for MyEnum
  // itself, so its kind has to be derived from the value.
  const auto nodes = kb.write("static_nodes.jsonl",
                              R"({"id": "enum_value:MyEnum.ksA", "kind": "enum_value", "name": "ksA", "enum": "MyEnum", "value": 1})"
                              "\n");
  const auto values_only = serve::verify::Index::read(nodes);
  // The lookup ignores case, and the signature repeats the spelling that was asked for.
  EXPECT_EQ(_signature_for_symbol(values_only, "myenum"),
            (ordered_json{{"signature", "myenum"}, {"kind", "enum"}, {"risk", nullptr}}));
  // The hit claims to be a type. The index knows better, so the payload must say enum, and the
  // null risk from the signature must be left out instead of copied.
  const std::vector<serve::semantic_search::Hit> hits = {{"MyEnum", "type", 1.0, "t"}};
  auto payloads = _hit_payloads(hits, &values_only);
  EXPECT_EQ(payloads[0]["kind"], "enum");
  EXPECT_FALSE(payloads[0].contains("risk"));
}

}  // namespace
}  // namespace serve::api
