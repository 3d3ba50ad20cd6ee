/*
 * Runs the model server client, embed, health and ChatClient, against fake servers whose faults
 * are switched on through environment variables, and checks how LlmSettings reads its values. The
 * tests hold embed to one vector per text in input order, whatever the batching or the order of
 * the reply. They also keep two kinds of failure apart: ModelServerError when the server answered
 * with something unusable, and HttpClientError when no answer arrived.
 */
#include "serve/model_server/llm_client.h"

#include "brevane/net/client/http_client.h"
#include "fakes/fake_servers.h"
#include "serve/model_server/settings.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::model_server {
namespace {

using testing_support::FakeLlamaServer;
using Env = testing_support::EnvChanges;
using testing_support::TempDir;

// The number appears twice in each text, so no two texts are equal and vectors that change places
// can be noticed.
std::vector<std::string> numbered_texts(int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back("text number " + std::to_string(i) + " word" + std::to_string(i));
  return texts;
}

// std::getline yields no extra empty line after a final newline, so a log of "64", "64" and "2",
// each ended by a newline, gives exactly three entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Embed, BatchesInOrderAndSortsShuffledItemsByIndex) {
  TempDir dir;
  const auto log = dir.path() / "requests.log";
  FakeLlamaServer plain(Env{{"FAKE_LLAMA_REQUEST_LOG", log.string()}});
  FakeLlamaServer shuffled(Env{{"FAKE_LLAMA_SHUFFLE", "1"}});
  const auto texts = numbered_texts(130);
  // The trailing slashes must be dropped before the endpoint path is added. With the default batch
  // of 64, the 130 texts go out as 64 + 64 + 2, which the request log confirms below.
  const auto in_order = embed(texts, {.url = plain.url() + "///"});
  ASSERT_EQ(in_order.size(), 130u);
  EXPECT_THAT(lines_of(testing_support::read_file(log)), ::testing::ElementsAre("64", "64", "2"));
  // This server returns the items of a reply out of order, so equality holds only if embed puts
  // them back by their index.
  EXPECT_EQ(embed(texts, {.url = shuffled.url()}), in_order);
  // Guards the comparison above, which would pass for any order if the fake gave every text the
  // same vector.
  EXPECT_NE(in_order[0], in_order[1]);
  // A text sent alone gets the same vector as in a batch, so its place in a request has no
  // influence.
  EXPECT_EQ(embed({texts[5]}, {.url = plain.url()}).front(), in_order[5]);
  EXPECT_TRUE(embed({}, {.url = "http://127.0.0.1:9"}).empty());  // no request at all
}

TEST(Embed, ErrorsPropagateWithoutRetry) {
  TempDir dir;
  const auto log = dir.path() / "requests.log";
  FakeLlamaServer busy(Env{{"FAKE_LLAMA_EMBED_STATUS", "503"}});
  FakeLlamaServer garbled(Env{{"FAKE_LLAMA_BAD_JSON", "1"}});
  FakeLlamaServer slow(Env{{"FAKE_LLAMA_DELAY_MS", "3000"}});
  FakeLlamaServer second_fails(Env{{"FAKE_LLAMA_FAIL_AFTER", "1"}, {"FAKE_LLAMA_REQUEST_LOG", log.string()}});
  try {
    embed({"a"}, {.url = busy.url()});
    FAIL() << "expected an HTTP error";
  } catch (const ModelServerError& error) {
    // The message must carry both the status and the full endpoint address, so a failure can be
    // traced to the right server.
    EXPECT_THAT(error.what(), ::testing::HasSubstr("503"));
    EXPECT_THAT(error.what(), ::testing::HasSubstr(busy.url() + "/v1/embeddings"));
  }
  EXPECT_THROW(embed({"a"}, {.url = garbled.url()}), ModelServerError);
  try {
    // The time-out is given in seconds: 0.3 runs out long before the fake's delay of 3000 ms.
    embed({"a"}, {.url = slow.url(), .timeout = 0.3});
    FAIL() << "expected a time-out";
  } catch (const brevane::net::HttpClientError& error) {
    EXPECT_EQ(error.kind(), brevane::net::HttpClientError::Kind::timeout);
  }
  EXPECT_THROW(embed({"a"}, {.url = "http://127.0.0.1:9"}), brevane::net::HttpClientError);
  // Nothing partial: the first batch's vectors are dropped with the failure.
  EXPECT_THROW(embed(numbered_texts(3), {.url = second_fails.url(), .batch_size = 2}), ModelServerError);
  // Three texts with a batch size of 2 make one batch of 2, which is answered and logged, and one
  // of 1, which fails and leaves no line here.
  EXPECT_THAT(lines_of(testing_support::read_file(log)), ::testing::ElementsAre("2"));
}

TEST(Embed, ProgressFromTheThresholdOnWithItsLabel) {
  FakeLlamaServer server;
  struct Case {
    int texts;
    std::variant<bool, std::string> progress;
    std::string expected_start;  // "" for no output
  };
  // Progress starts at 32 texts, so 31 print nothing even when it is on. The value true uses the
  // label "embed" and a string is its own label, but an empty string switches progress off just as
  // false does.
  const std::vector<Case> cases = {
      {31, true, ""},
      {32, true, "\r  embed: 32/32 (100.0%)  "},
      {32, std::string("corpus"), "\r  corpus: 32/32 (100.0%)  "},
      {32, std::string(""), ""},
      {40, false, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    embed(numbered_texts(c.texts), {.url = server.url(), .progress = c.progress});
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.expected_start.empty()) {
      EXPECT_EQ(err, "") << c.texts;
    } else {
      // Only the start is compared, because the rate and the remaining time behind it depend on
      // how fast the run was. The closing newline keeps later output off the progress line.
      EXPECT_EQ(err.rfind(c.expected_start, 0), 0u) << err;
      EXPECT_EQ(err.back(), '\n');
    }
  }
  // Worked through: 64 of 130 is 49.2%, 64 texts in 1.56 s is about 41 per second, and the
  // remaining 66 at that rate take about 1.6 s, shown as 2s.
  EXPECT_EQ(_embed_progress_line("embed", 64, 130, 1.56), "\r  embed: 64/130 (49.2%)      41 txt/s  eta     2s");
}

TEST(Health, ReturnsTheAnswerAndFailsOnErrorStatuses) {
  // The fake answers its first health request with 503 and the next one normally, so the order of
  // the two checks below matters.
  FakeLlamaServer server(Env{{"FAKE_LLAMA_HEALTH_503", "1"}});
  EXPECT_THROW(health(server.url()), ModelServerError);
  EXPECT_EQ(health(server.url() + "/").dump(), R"({"status":"ok"})");
  EXPECT_THROW(health("http://127.0.0.1:9", 1.0), brevane::net::HttpClientError);
}

TEST(ChatClient, SendsTheBearerKeyToTheChatBase) {
  FakeLlamaServer server;
  ChatClient client(server.url() + "/v1", "secret-key");
  const auto answer = client.chat_completions({{"model", "local"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  // The fake copies the Authorization header it received into its reply, which makes the sent key
  // visible here.
  EXPECT_EQ(answer["authorization"], "Bearer secret-key");
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "fake reply");
}

TEST(LlmSettings, DefaultsTrailingSlashesAndTheBatchRule) {
  // Feeds the settings from a map, so the process environment plays no part. The second argument
  // is the folder under which the default LLAMA_DIR is placed.
  auto load = [](std::map<std::string, std::string> vars) {
    return LlmSettings::from_environment(brevane::runtime::env_from_map(std::move(vars)), "/app/brevane-runtime");
  };
  const LlmSettings defaults = load({});
  EXPECT_EQ(defaults.CHAT_URL, "http://127.0.0.1:8080");
  EXPECT_EQ(defaults.EMBED_URL, "http://127.0.0.1:8081");
  EXPECT_EQ(defaults.CHAT_MODEL, "local");
  EXPECT_EQ(defaults.API_KEY, "nokeyset");
  EXPECT_EQ(defaults.EMBED_BATCH, 64);
  EXPECT_EQ(defaults.LLAMA_DIR, "/app/brevane-runtime/vendor/llamacpp");
  // An empty URL counts as not set and takes the default, and blanks around the batch number are
  // accepted.
  const LlmSettings set = load({{"ZURAZA_LLM_URL", ""}, {"ZURAZA_EMBED_URL", "http://h:9///"}, {"ZURAZA_EMBED_BATCH", " 12 "}});
  EXPECT_EQ(set.CHAT_URL, "http://127.0.0.1:8080");
  EXPECT_EQ(set.EMBED_URL, "http://h:9");
  EXPECT_EQ(set.EMBED_BATCH, 12);
  // Unlike an empty URL, an empty batch size is an error and does not fall back to 64.
  EXPECT_THROW(load({{"ZURAZA_EMBED_BATCH", ""}}), std::invalid_argument);
  EXPECT_THROW(load({{"ZURAZA_EMBED_BATCH", "many"}}), std::invalid_argument);
}

}  // namespace
}  // namespace serve::model_server
