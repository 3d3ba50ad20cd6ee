/*
 * Checks the prefetch tool in parts and as a whole. The first tests call the output filter, the
 * kept-lines buffer and the health address helper directly, with times passed in as numbers, so
 * nothing has to wait. The fixture tests run the command against a fake llama-server in a
 * temporary folder and check its exit status, its two output streams and the arguments the server
 * received.
 */
#include "scripts/prefetch_model/prefetch_model.h"

#include "fakes/fake_servers.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scripts::prefetch_model {
namespace {

using ::testing::HasSubstr;
using testing_support::run_runtime;
using testing_support::TempDir;

TEST(OutputFilter, KeepsEveryLineAndHoldsBackRepeatedProgress) {
  KeptLines kept;
  OutputFilter filter(kept, true);
  // A carriage return ends a line just as a newline does, and the \r\n pair adds no empty line.
  // The second 46% arrives at the same time as the first, so it is not echoed, yet it is still
  // kept.
  EXPECT_EQ(filter.feed("45%\r46%\r46%\r\n", 10.0), "  llama.cpp: 45%\n  llama.cpp: 46%\n");
  EXPECT_EQ(kept.last(40), (std::vector<std::string>{"45%", "46%", "46%"}));
  EXPECT_EQ(filter.feed("46%\n", 11.5), "  llama.cpp: 46%\n");  // a second later it shows again
  EXPECT_EQ(filter.feed("loaded 12 MiB\n", 11.6), "");           // progress, but no echo word
  // Lines are trimmed before they are kept. "plain line" is kept without an echo, and "partial"
  // has no line end yet, so it appears in neither place.
  EXPECT_EQ(filter.feed("  Model loaded  \nplain line\npartial", 11.7), "  llama.cpp: Model loaded\n");
  EXPECT_EQ(kept.last(2), (std::vector<std::string>{"Model loaded", "plain line"}));

  KeptLines quiet_kept;
  OutputFilter quiet(quiet_kept, false);
  // With echoing off the filter returns nothing but still stores the line, so a failure report can
  // quote it.
  EXPECT_EQ(quiet.feed("download 1%\n", 0.0), "");
  EXPECT_EQ(quiet_kept.size(), 1u);
}

TEST(KeptLines, OnlyTheMostRecentForty) {
  KeptLines kept;
  for (int i = 0; i < 55; ++i) kept.append("line " + std::to_string(i));
  EXPECT_EQ(kept.size(), 40u);
  const auto tail = kept.last(20);
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail.front(), "line 35");
  EXPECT_EQ(tail.back(), "line 54");
}

TEST(HealthUrl, TrailingSlashesDropped) { EXPECT_EQ(_health_url("http://h:1///"), "http://h:1/health"); }

// Gives each test its own folder, fake server program and free port. The folder must be declared
// first, since the program is installed into it while the members are being initialized.
class PrefetchTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string program = testing_support::install_fake_llama_server(dir.path()).string();
  std::string url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  testing_support::EnvChanges env(testing_support::EnvChanges changes = {}) const {
    testing_support::EnvChanges out = {{"ZURAZA_LLAMA_SERVER", program},
                                       {"ZURAZA_EMBED_URL", url},
                                       {"ZURAZA_EMBED_HF", std::nullopt},
                                       {"ZURAZA_PREFETCH_TIMEOUT", std::nullopt},
                                       {"XDG_CONFIG_HOME", dir.path().string()},
                                       {"FAKE_LLAMA_ARGS_LOG", (dir.path() / "args.log").string()}};
    // Entries from the test replace the defaults of the same name, which is how one test points
    // ZURAZA_LLAMA_SERVER at a path that does not exist.
    for (auto& [k, v] : changes) out[k] = v;
    return out;
  }
};

TEST_F(PrefetchTest, WaitsThroughUnavailableAnswersUntilReady) {
  auto run = run_runtime({"scripts.prefetch_model", "embed", "--hf", "owner/model:Q8_0", "--timeout", "60"},
                         env({{"FAKE_LLAMA_HEALTH_503", "1"}}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("prefetch embed: owner/model:Q8_0\n  cmd: " + program + " -hf owner/model:Q8_0 --embeddings"));
  EXPECT_THAT(run.out, HasSubstr("  waiting up to 60s for " + url + "/health (downloading GGUF)...\n"));
  EXPECT_THAT(run.out, HasSubstr("  Hugging Face/model status: waiting for " + url + "/health ("));
  EXPECT_THAT(run.out, HasSubstr("prefetch embed: model ready (ok)\n"));
  EXPECT_THAT(run.out, HasSubstr("  llama.cpp: main: loading model from Hugging Face\n"));
  EXPECT_THAT(run.out, HasSubstr("  llama.cpp: download 45%\n  llama.cpp: 46%\n"));  // the repeat is held back
  // The log puts each argument on its own line, so this shows that -hf and the model name arrived
  // as two arguments.
  EXPECT_THAT(testing_support::read_file(dir.path() / "args.log"), HasSubstr("-hf\nowner/model:Q8_0\n"));
}

TEST_F(PrefetchTest, FailuresReportTheReasonAndTheServerTail) {
  auto early = run_runtime({"scripts.prefetch_model", "embed"}, env({{"FAKE_LLAMA_EXIT", "1"}}));
  EXPECT_EQ(early.status, 3);
  // Without a model on the command line or in the environment, the heading names the variable
  // instead.
  EXPECT_THAT(early.out, HasSubstr("prefetch embed: ZURAZA_EMBED_HF\n"));
  EXPECT_THAT(early.err, HasSubstr("prefetch embed: FAILED (server exited early code=1 ("));
  EXPECT_THAT(early.err, HasSubstr(")\n--- server output (last 20 lines) ---\nmain: loading model from Hugging Face\n"));
  // A negative number still parses, so the run starts and fails with status 3 as a timeout, not
  // with the usage status 2.
  auto timed_out = run_runtime({"scripts.prefetch_model", "embed", "--timeout", "-5"}, env());
  EXPECT_EQ(timed_out.status, 3);
  EXPECT_THAT(timed_out.err, HasSubstr("prefetch embed: FAILED (timeout after -5s ())"));
}

TEST_F(PrefetchTest, CommandLineAndSettingErrors) {
  EXPECT_EQ(run_runtime({"scripts.prefetch_model"}, env()).status, 2);
  EXPECT_EQ(run_runtime({"scripts.prefetch_model", "vision"}, env()).status, 2);
  EXPECT_EQ(run_runtime({"scripts.prefetch_model", "embed", "--timeout", "soon"}, env()).status, 2);
  // The same kind of bad number gives 2 when it comes from the command line and 1 when it comes
  // from the environment.
  EXPECT_EQ(run_runtime({"scripts.prefetch_model", "embed"}, env({{"ZURAZA_PREFETCH_TIMEOUT", "later"}})).status, 1);
  auto help = run_runtime({"scripts.prefetch_model", "--help"}, env());
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("model repo[:quant] (overrides ZURAZA_EMBED_HF / ZURAZA_LLM_HF)"));
  auto refused = run_runtime({"scripts.prefetch_model", "chat"}, env({{"ZURAZA_LLAMA_SERVER", (dir.path() / "no").string()}}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("llama-server not found at "));
  // The missing program is reported before the tool has printed anything to standard output.
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace scripts::prefetch_model
