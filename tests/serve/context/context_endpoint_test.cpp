/*
 * Checks the JSON answer that context_answer builds around the context block: key order, retrieval
 * report, fallback to bm25, GOST section and summary. Each endpoint test fills Backends with the
 * kinds that should work, then calls answer(), which passes the lookup function to the endpoint.
 * Kinds left out throw, which is how an unavailable backend is simulated. Afterwards the tests
 * compare the answer with what the doubles recorded: the kinds asked for and the number of queries
 * run, which shows whether a backend was shared between the retrieval and the semantic section.
 */
#include "serve/context/context_endpoint.h"

#include "brevane/text/unicode.h"
#include "context_fixture.h"
#include "serve/retrieval/dense_backends.h"
#include "testing/env_guard.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using serve::graph_search::test::FixedRetriever;
using serve::graph_search::test::member_hit;
using serve::graph_search::test::sample_graph;
using serve::graph_search::test::sample_index;
using serve::graph_search::test::ScriptedOracle;
namespace ss = serve::semantic_search;
using Names = std::vector<std::string>;

// A retriever cache stand-in: fixed backends by kind; other kinds fail the
// way an unbuildable backend does.
class Backends {
 public:
  // Filled by a test before it calls answer(); a kind missing from the map is an unavailable
  // backend.
  std::map<std::string, std::shared_ptr<FixedRetriever>> by_kind;
  // Kinds in the order they were requested, failed lookups included. It is mutable because the
  // lookup is made from the const source().
  mutable std::vector<std::string> asked;

  // The returned function captures this object, so it must not outlive it. It ignores its second
  // argument, and a test therefore cannot tell from it which model was requested.
  RetrieverSource source() const {
    return [this](const std::string& kind, const std::string&) -> std::shared_ptr<const Retriever> {
      asked.push_back(kind);
      auto it = by_kind.find(kind);
      // The endpoint reports this exception under the name RuntimeError, as the expected warning
      // in the bm25 fallback test shows.
      if (it == by_kind.end()) throw ss::EmbeddingLibraryUnavailable("no embedding library");
      return it->second;
    };
  }
};

class ContextEndpointTest : public ::testing::Test {
 protected:
  // The retriever in the sources is left unset on purpose: the endpoint has to supply the semantic
  // section with the backend it gets from the lookup function.
  ordered_json answer(const ContextRequest& request) {
    ContextSources sources;
    sources.oracle = &oracle;
    return context_answer(request, sample_index(), sample_graph(), backends.source(), sources);
  }

  static ContextRequest request_for(std::string task, std::string backend = "hybrid") {
    ContextRequest request;
    request.query = std::move(task);
    request.retrieval_backend = std::move(backend);
    return request;
  }

  testing_support::EnvGuard env{{{"ZURAZA_SEMANTIC", std::nullopt}}};
  ScriptedOracle oracle;
  Backends backends;
};

// The text differs from the symbol, so the expected output shows which of the two fields is
// printed where. The score of 2.5 reappears unchanged in the retrieval JSON.
const std::vector<ss::Hit> DOCUMENTS_HIT{{"IApplication.Documents", "member", 2.5, "member IApplication.Documents"}};

TEST(ContextRequestRecord, ReadsTheValidatedFields) {
  // The backend, model, k and include_retrieval values differ from the defaults checked further
  // down, so a field that is not read from the record would show up.
  const auto request = ContextRequest::from_record(
      {{"query", "q"}, {"start", "IPart7"}, {"k", 3}, {"max_members", 20}, {"retrieval_backend", "bm25"},
       {"model", "m"}, {"include_retrieval", false}});
  EXPECT_EQ(request.query, "q");
  EXPECT_EQ(request.start, "IPart7");
  EXPECT_EQ(request.k, 3);
  EXPECT_EQ(request.max_members, 20);
  EXPECT_EQ(request.retrieval_backend, "bm25");
  EXPECT_EQ(request.model, "m");
  EXPECT_FALSE(request.include_retrieval);
  const auto defaults = ContextRequest::from_record({{"query", "q"}});
  EXPECT_EQ(defaults.retrieval_backend, "hybrid");
  EXPECT_EQ(defaults.model, "embeddinggemma-300M");
  EXPECT_EQ(defaults.k, 8);
  EXPECT_TRUE(defaults.include_retrieval);
}

TEST_F(ContextEndpointTest, AnswersInItsKeyOrderWithTheRetrievedSymbolsAppended) {
  backends.by_kind["hybrid"] = std::make_shared<FixedRetriever>(DOCUMENTS_HIT);
  const auto a = answer(request_for("get documents"));
  Names keys;
  // An ordered_json object iterates in insertion order, so this compares the order in which the
  // endpoint wrote its keys.
  for (const auto& [key, value] : a.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Names{"query", "start", "context", "feedback", "paths_structured", "recipes", "primary_type",
                         "related_enums", "retrieval", "gost", "summary"}));
  const std::string context = a["context"];
  EXPECT_TRUE(context.ends_with("ZURAZA separates API5 and API7.\n\nRetrieved API symbols:\n"
                                "  - [member] IApplication.Documents: member IApplication.Documents"))
      << context;
  // The retrieved symbols are appended to both texts; adding them to one alone would break this
  // equality.
  EXPECT_EQ(a["feedback"], a["context"]);
  EXPECT_EQ(a["retrieval"].dump(),
            R"({"backend":"hybrid","model":"embeddinggemma-300M","hits":[{"symbol":"IApplication.Documents","kind":"member","score":2.5,"text":"member IApplication.Documents"}],"error":null,"degraded":null})");
  // The length is counted in code points rather than bytes, which differ as soon as the text has a
  // non-ASCII character.
  EXPECT_EQ(a["summary"]["context_chars"], brevane::text::code_point_length(context));
  EXPECT_EQ(a["summary"]["hit_count"], 1);
  EXPECT_TRUE(a["summary"]["ms"].is_number());
  EXPECT_EQ(a["gost"].dump(), R"({"enabled":false,"hits":[],"warnings":[]})");
}

TEST_F(ContextEndpointTest, TheRequestsBackendAlsoFeedsTheSemanticSection) {
  const auto hybrid = std::make_shared<FixedRetriever>(DOCUMENTS_HIT);
  backends.by_kind["hybrid"] = hybrid;
  const std::string context = answer(request_for("get documents"))["context"];
  EXPECT_NE(context.find("\n\nAPI path:\n  - IApplication.Documents -> IDocuments"), std::string::npos) << context;
  EXPECT_EQ(hybrid->queries(), 2);  // the retrieval and the semantic section
  // Two queries but one lookup: the backend is fetched once and then reused.
  EXPECT_EQ(backends.asked, (Names{"hybrid"}));
}

TEST_F(ContextEndpointTest, WithoutRetrievalTheSemanticSectionStillUsesTheRequestsBackend) {
  const auto hybrid = std::make_shared<FixedRetriever>(DOCUMENTS_HIT);
  backends.by_kind["hybrid"] = hybrid;
  auto request = request_for("get documents");
  request.include_retrieval = false;
  const auto a = answer(request);
  EXPECT_EQ(a["retrieval"].dump(),
            R"({"backend":"hybrid","model":"embeddinggemma-300M","hits":[],"error":null,"degraded":null})");
  EXPECT_EQ(a["summary"]["hit_count"], 0);
  const std::string context = a["context"];
  EXPECT_EQ(context.find("Retrieved API symbols"), std::string::npos);
  EXPECT_NE(context.find("\n\nAPI path:\n"), std::string::npos);
  // The one query left is the semantic section's own, since include_retrieval turns off the
  // reported hits but not the backend behind them.
  EXPECT_EQ(hybrid->queries(), 1);
}

TEST_F(ContextEndpointTest, AnUnavailableBackendFallsBackToBm25ForBothUses) {
  const auto bm25 = std::make_shared<FixedRetriever>(DOCUMENTS_HIT);
  backends.by_kind["bm25"] = bm25;
  // "embed" is not in the map, so its lookup throws and the endpoint turns to bm25.
  const auto a = answer(request_for("get documents", "embed"));
  EXPECT_EQ(a["retrieval"]["backend"], "bm25");
  EXPECT_EQ(a["retrieval"]["hits"].size(), 1u);
  // A fallback that worked is reported as degraded and leaves the error null; the backend field
  // names the one that gave the hits.
  EXPECT_EQ(a["retrieval"]["degraded"].dump(),
            R"({"requested_backend":"embed","fallback_backend":"bm25","warning":"embed unavailable (RuntimeError: no embedding library); fell back to bm25."})");
  EXPECT_TRUE(a["retrieval"]["error"].is_null());
  // One query for the reported hits and one for the semantic section, so the fallback serves both.
  EXPECT_EQ(bm25->queries(), 2);
  EXPECT_NE(a["context"].get<std::string>().find("\n\nAPI path:\n"), std::string::npos);
}

TEST_F(ContextEndpointTest, AFailingQueryFallsBackAndAFailingFallbackIsReported) {
  // Here the backend can be obtained but throws when queried, and bm25 is missing from the map, so
  // both stages fail.
  backends.by_kind["hybrid"] = std::make_shared<FixedRetriever>(DOCUMENTS_HIT, std::vector<ss::Doc>{}, true);
  const auto a = answer(request_for("get documents"));
  // With no working fallback the requested backend's name is kept, and the error message joins
  // both causes.
  EXPECT_EQ(a["retrieval"]["backend"], "hybrid");
  EXPECT_TRUE(a["retrieval"]["degraded"].is_null());
  EXPECT_EQ(a["retrieval"]["error"].dump(),
            R"({"error":"RuntimeError","message":"hybrid unavailable (RuntimeError: retrieval broke); bm25 fallback failed: no embedding library"})");
  EXPECT_EQ(a["retrieval"]["hits"], ordered_json::array());
  const std::string context = a["context"];
  EXPECT_EQ(context.find("API path:"), std::string::npos);  // no backend for the semantic section either
  EXPECT_TRUE(context.ends_with("ZURAZA separates API5 and API7."));
}

TEST_F(ContextEndpointTest, AFailingBm25IsNotRetried) {
  backends.by_kind["bm25"] = std::make_shared<FixedRetriever>(DOCUMENTS_HIT, std::vector<ss::Doc>{}, true);
  const auto a = answer(request_for("get documents", "bm25"));
  // bm25 is itself the fallback, so its failure is passed on as the bare message, without the
  // "unavailable" wording of the other kinds.
  EXPECT_EQ(a["retrieval"]["error"].dump(), R"({"error":"RuntimeError","message":"retrieval broke"})");
  EXPECT_TRUE(a["retrieval"]["degraded"].is_null());
  EXPECT_EQ(backends.asked, (Names{"bm25"}));
}

TEST_F(ContextEndpointTest, ZeroHitsAddNoBlockAndNoError) {
  // An empty result is a success: it must not trigger the fallback or be reported as an error.
  backends.by_kind["hybrid"] = std::make_shared<FixedRetriever>(std::vector<ss::Hit>{});
  const auto a = answer(request_for("get documents"));
  EXPECT_EQ(a["context"].get<std::string>().find("Retrieved API symbols"), std::string::npos);
  EXPECT_TRUE(a["retrieval"]["error"].is_null());
  EXPECT_TRUE(a["retrieval"]["degraded"].is_null());
}

TEST_F(ContextEndpointTest, AStandardsTaskGetsTheGostSection) {
  backends.by_kind["hybrid"] = std::make_shared<FixedRetriever>(std::vector<ss::Hit>{});
  // Asks in Russian to fill in a drawing's stamp according to GOST 2.104, which is enough to
  // enable the GOST section.
  const auto a = answer(request_for("Заполни штамп чертежа по ГОСТ 2.104"));
  const auto& gost = a["gost"];
  Names keys;
  for (const auto& [key, value] : gost.items()) keys.push_back(key);
  // text_hits is present here, while the disabled form has the first three keys alone.
  EXPECT_EQ(keys, (Names{"enabled", "hits", "warnings", "text_hits"}));
  EXPECT_EQ(gost["enabled"], true);
  EXPECT_FALSE(gost["hits"].empty());
  EXPECT_LE(gost["text_hits"].size(), 2u);
  const std::string context = a["context"];
  EXPECT_NE(context.find("\n\nGOST grounding:\n"), std::string::npos) << context;
  // The count matches the final context, so it has to be taken after the GOST section is added.
  EXPECT_EQ(a["summary"]["context_chars"], brevane::text::code_point_length(context));
}

}  // namespace
}  // namespace serve::api
