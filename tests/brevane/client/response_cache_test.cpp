// The on-disk response cache: keys and file names, hits and misses, the time
// to live, damaged files, and answers that are never stored.
#include "brevane/client/fake_service.h"
#include "brevane/text/digest.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brevane::client {
namespace {

using testing::EnvLog;
using testing::FakeService;
using testing_support::read_file;
using testing_support::TempDir;

// Tests tell a cached answer from a fresh one by the call number in the payload: the service
// counts requests from 1, so a repeated number means the disk answered. Clients get a fixed clock,
// which lets entries age without waiting.
class CacheTest : public ::testing::Test {
 protected:
  CacheTest() {
    config_ = testing::settings(hosted_.url(), hosted_.url());
    config_->cache_enabled = true;
    config_->cache_ttl_s = 300;
    config_->cache_dir = (dir_.path() / "cache").string();
    hosted_.on("GET", "/v1/members/IPart7", [](const net::Request&, int call) {
      return net::json_response({{"ok", true}, {"valid", true}, {"owner", "IPart7"}, {"call", call}});
    });
  }
  // Each call builds a new client, so nothing but the files on disk can carry an answer from one
  // to the next.
  Client client(double now) { return Client({.config = config_, .env = testing::test_env(log_, now)}); }
  std::size_t asked(const std::string& path) const { return hosted_.seen("GET", path).size(); }
  // Has to mirror the query that members_of builds, including the unset kind. If that call gains a
  // parameter, this key must gain it too, or the tests look at the wrong file.
  std::filesystem::path members_file() const {
    return cache_path(*config_, cache_key(config_->hosted_url, "/v1/members/IPart7",
                                          Query{{"kind", std::nullopt}, {"include_via", "1"}}));
  }

  FakeService hosted_;
  TempDir dir_;
  EnvLog log_;
  std::shared_ptr<config::Config> config_;
};

TEST_F(CacheTest, KeyTextSortsMembersAndNamesTheFile) {
  const Json key = cache_key("http://127.0.0.1:9", "/v1/members/IPart7", Query{{"kind", std::nullopt}, {"include_via", "1"}});
  const std::string text = cache_key_text(key);
  // Members are sorted at each level, separators are followed by a space, and an unset parameter
  // is written as null. The file name is a hash of this text, so any change in its format orphans
  // existing entries.
  EXPECT_EQ(text, R"({"hosted_url": "http://127.0.0.1:9", "params": {"include_via": "1", "kind": null}, )"
                  R"("path": "/v1/members/IPart7", "target": "hosted"})");
  EXPECT_EQ(cache_path(*config_, key).filename(), text::sha256_hex(text) + ".json");
  const Json cyrillic = cache_key("http://h", "/v1/gost/search", Query{{"q", "чертёж\n"}});
  EXPECT_NE(cache_key_text(cyrillic).find("\"чертёж\\n\""), std::string::npos) << cache_key_text(cyrillic);
}

TEST_F(CacheTest, AFreshEntryAnswersWithoutARequestAndTheFileHoldsKeyAndPayload) {
  EXPECT_EQ(client(1000).members_of("IPart7").raw["call"], 1);
  // The entry is 200 seconds old against a limit of 300, so the first answer comes back and the
  // service has still been asked once.
  EXPECT_EQ(client(1200).members_of("IPart7").raw["call"], 1);
  EXPECT_EQ(asked("/v1/members/IPart7"), 1u);
  const auto stored = Json::parse(read_file(members_file()));
  EXPECT_EQ(stored["created_at"], 1000.0);
  EXPECT_EQ(stored["key"]["path"], "/v1/members/IPart7");
  // The stored key keeps its own member order with "target" first; sorting applies only to the
  // text that is hashed.
  EXPECT_EQ(stored["key"].begin().key(), "target");
  EXPECT_EQ(stored["payload"]["owner"], "IPart7");
  EXPECT_EQ(read_file(members_file()).substr(0, 4), "{\n  ");
}

TEST_F(CacheTest, TimeToLiveIsInclusiveAndAStaleEntryIsRewritten) {
  client(1000).members_of("IPart7");
  EXPECT_EQ(client(1300).members_of("IPart7").raw["call"], 1) << "exactly ttl seconds old is fresh";
  // At 1300 the age is exactly 300 and still fresh. At 1300.5 it is 300.5, so the service is asked
  // again and the entry gets the new time.
  EXPECT_EQ(client(1300.5).members_of("IPart7").raw["call"], 2);
  EXPECT_EQ(Json::parse(read_file(members_file()))["created_at"], 1300.5);
}

TEST_F(CacheTest, DamagedEntriesAreMissesAndGetReplaced) {
  // Broken JSON, a time that is no number, payloads that are no objects, and a root that is no
  // object. The times 1000 and "999.5" are fresh for a clock of 1000, so in those entries the
  // payload alone causes the miss.
  const std::vector<std::string> damaged = {
      "{not json", R"({"created_at": "soon", "payload": {"ok": true}})",
      R"({"created_at": 1000, "payload": [1, 2]})", "[1]", R"({"created_at": "999.5", "payload": 7})"};
  std::size_t expected = 0;
  for (const auto& content : damaged) {
    // Nothing has been cached in the first round, so the folder does not exist yet and the stream
    // could not create the file.
    std::filesystem::create_directories(members_file().parent_path());
    std::ofstream(members_file()) << content;
    client(1000).members_of("IPart7");
    EXPECT_EQ(asked("/v1/members/IPart7"), ++expected) << content;
    EXPECT_TRUE(Json::parse(read_file(members_file()))["payload"].is_object()) << content;
  }
  // The same text time as in the last damaged entry, now with an object as payload: age 0.5, so it
  // is served from disk. A payload with ok=false does not rule out a hit.
  std::ofstream(members_file()) << R"({"created_at": "999.5", "payload": {"ok": false, "from": "disk"}})";
  EXPECT_EQ(client(1000).members_of("IPart7").raw["from"], "disk") << "a number as text is a time too";
}

TEST_F(CacheTest, EqualRequestsShareOneEntry) {
  hosted_.on_json("GET", "/v1/enum/ksDocType", {{"ok", true}, {"valid", true}});
  hosted_.on_json("GET", "/v1/search", {{"ok", true}, {"hits", Json::array()}});
  auto c = client(1000);
  c.enum_values("ksDocType");
  // An empty filter gives the same key as no filter, so the second call is a hit. The same holds
  // for the empty search backend below.
  c.enum_values("ksDocType", "");
  EXPECT_EQ(asked("/v1/enum/ksDocType"), 1u);
  c.search("open a part");
  c.search("open a part", {.backend = ""});
  EXPECT_EQ(asked("/v1/search"), 1u);
  config_->retrieval_backend = "bm25";
  c.search("open a part");
  EXPECT_EQ(asked("/v1/search"), 2u) << "the configured backend is part of the key";
  const ResponseCache cache(c.transport(), *config_, [] { return 1000.0; });
  // The order in which parameters are given must not matter, since the key text sorts them.
  // Likewise no query and an empty one name the same file.
  const auto a = cache_path(*config_, cache_key(config_->hosted_url, "/p", Query{{"a", "1"}, {"b", "2"}}));
  const auto b = cache_path(*config_, cache_key(config_->hosted_url, "/p", Query{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(cache_path(*config_, cache_key(config_->hosted_url, "/p", std::nullopt)),
            cache_path(*config_, cache_key(config_->hosted_url, "/p", Query{})));
}

TEST_F(CacheTest, OffTouchesNothingAndErrorsAreNeverStored) {
  client(1000).members_of("IPart7");
  config_->cache_enabled = false;
  EXPECT_EQ(client(1000).members_of("IPart7").raw["call"], 2) << "a fresh file is ignored while off";
  // A folder that does not exist yet: any write, with the cache off or for an error, would create
  // it and be noticed.
  config_->cache_dir = (dir_.path() / "elsewhere").string();
  client(1000).members_of("IPart7");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));

  config_->cache_enabled = true;
  hosted_.on_json("GET", "/v1/gost/ГОСТ 2.105-95", {{"ok", false}, {"error", {{"code", "not_found"}, {"message", "GOST not found: ГОСТ 2.105-95"}}}},
                  404);
  EXPECT_THROW(client(1000).gost("ГОСТ 2.105-95"), BrevaneError);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere")) << "nothing written for an error";
  const auto seen = hosted_.seen("GET", "/v1/gost/ГОСТ 2.105-95");
  // The request did reach the service, and a 404 is not retried.
  ASSERT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace brevane::client
