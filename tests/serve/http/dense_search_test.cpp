// /v1/search with the model-server backend of a running context service,
// against the fake llama-server: the corpus vectors are built, cached under
// the application folder and used to answer.
#include "fakes/fake_servers.h"
#include "launched_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::api::testing {
namespace {

TEST(DenseSearch, TheModelServerBackendAnswersAndCachesItsVectors) {
  testing_support::FakeLlamaServer embedder;
  LaunchedService service({.env = {{"ZURAZA_EMBED_URL", embedder.url()}}});
  const std::string url = service.wait_for_url();
  brevane::net::HttpClient http({.timeout_s = 120});
  const auto body = http.get(url + "/v1/search?q=active%20document&k=3&backend=llamacpp&model=m").json();
  EXPECT_EQ(body["backend"], "llamacpp");
  EXPECT_EQ(body["summary"]["degraded"], false) << body.dump();
  ASSERT_EQ(body["hits"].size(), 3u);
  EXPECT_THAT(body["hits"][0]["symbol"].get<std::string>(), ::testing::HasSubstr("Active"));
  bool cached = false;
  for (const auto& entry : fs::directory_iterator(service.app_dir() / ".cache" / "embed")) {
    cached = cached || entry.path().filename().string().rfind("m__", 0) == 0;
  }
  EXPECT_TRUE(cached);
  EXPECT_THAT(service.stderr_text(), ::testing::HasSubstr("build llamacpp:m: "));
}

}  // namespace
}  // namespace serve::api::testing
