/*
 * Tests the launcher that starts llama-server for the chat and embed roles. The first tests call
 * its helpers in this process: splitting a role URL into host and port, reading a value from the
 * config file, and the order of checks in build_cmd. The LauncherTest cases run the runtime
 * executable as a separate process with a controlled environment and a fake server program, then
 * judge it by exit status, output, HTTP answers and the published service entries.
 */
#include "serve/model_server/llama_server.h"

#include "brevane/discovery/discovery.h"

#include "brevane/net/client/http_client.h"
#include "brevane/process/process_manager.h"
#include "brevane/runtime/exit_request.h"
#include "fakes/fake_servers.h"
#include "serve/model_server/llm_client.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace serve::model_server {
namespace {

using testing_support::EnvGuard;
using testing_support::run_runtime;
using testing_support::TempDir;

TEST(HostPort, HostAndPortOfRoleUrls) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(_host_port("http://127.0.0.1:8081"), (Pair{"127.0.0.1", "8081"}));
  EXPECT_EQ(_host_port("localhost:9000"), (Pair{"localhost", "9000"}));
  EXPECT_EQ(_host_port("http://EMBED.Example:7/x"), (Pair{"embed.example", "7"}));
  EXPECT_EQ(_host_port("http://[::1]:5"), (Pair{"::1", "5"}));
  EXPECT_EQ(_host_port("http://:5"), (Pair{"127.0.0.1", "5"}));
  EXPECT_EQ(_host_port("http://h:0", 8081), (Pair{"h", "8081"}));
  // Without a port the client of that URL reaches the scheme's port, so the
  // server listens there, never on the other role's default.
  EXPECT_EQ(_host_port("http://127.0.0.1", 8081), (Pair{"127.0.0.1", "80"}));
  EXPECT_EQ(_host_port("https://models.local/", 8081), (Pair{"models.local", "443"}));
  EXPECT_THROW(_host_port("http://h:port"), std::invalid_argument);
  // 70000 is above 65535, the highest TCP port, and must be an error instead of being cut down to
  // 16 bits.
  EXPECT_THROW(_host_port("http://h:70000"), std::invalid_argument);
}

TEST(ConfigValue, TrimmedTextsOnlyFromAnObjectFile) {
  TempDir dir;
  // Points the config lookup into the temporary folder, so a config file of the user running the
  // tests cannot influence the result.
  const EnvGuard env({{"XDG_CONFIG_HOME", dir.path().string()}});
  EXPECT_EQ(DEFAULT_CONFIG(), dir.path() / "BREVANE" / "config.json");
  // The file does not exist yet, which reads as no value and not as an error.
  EXPECT_FALSE(_config_value("embed_hf"));
  struct Case {
    std::string file;
    std::optional<std::string> value;
  };
  // A value counts only when the file parses as an object and the entry is a string with something
  // left after trimming. Anything else, including broken JSON or a byte order mark in front of a
  // valid object, gives no value and does not throw.
  const std::vector<Case> cases = {
      {R"({"embed_hf": "  owner/repo:Q8_0 "})", "owner/repo:Q8_0"},
      {R"({"embed_hf": 5})", std::nullopt},
      {R"({"embed_hf": "   "})", std::nullopt},
      {R"(["embed_hf"])", std::nullopt},
      {"\xEF\xBB\xBF{\"embed_hf\": \"a/b\"}", std::nullopt},
      {"{not json", std::nullopt},
  };
  for (const auto& c : cases) {
    // The same path is rewritten for each case, so the value has to be read from disk at every
    // call; a cached first answer would fail the second case.
    dir.write("BREVANE/config.json", c.file);
    EXPECT_EQ(_config_value("embed_hf"), c.value) << c.file;
  }
}

// Both calls use the invalid role "vision", so whichever stop arrives shows which check ran first.
TEST(BuildCmd, NotFoundComesBeforeTheRoleCheck) {
  TempDir dir;
  {
    const EnvGuard env({{"ZURAZA_LLAMA_SERVER", (dir.path() / "none").string()}});
    try {
      build_cmd("vision");
      FAIL() << "expected the not-found stop";
    } catch (const brevane::runtime::ExitRequest& stop) {
      EXPECT_EQ(stop.status(), 1);
      EXPECT_THAT(stop.message(), ::testing::StartsWith("llama-server not found at "));
      EXPECT_THAT(stop.message(), ::testing::EndsWith("(or set ZURAZA_LLAMA_SERVER to an existing llama-server binary)."));
    }
  }
  // An empty file passes the lookup, which lets build_cmd get as far as the role.
  const EnvGuard env({{"ZURAZA_LLAMA_SERVER", dir.write("llama-server", "").string()}});
  try {
    build_cmd("vision");
    FAIL() << "expected the role stop";
  } catch (const brevane::runtime::ExitRequest& stop) {
    EXPECT_EQ(stop.message(), "unknown role 'vision' (use chat|embed)");
  }
}

// Gives each test a fake server program and an environment that depends only on the test. The
// folder is declared before the program path because the program is installed inside it.
class LauncherTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string program = testing_support::install_fake_llama_server(dir.path() / "bin").string();
  // The entries without a value remove those variables from the child's environment, so settings
  // from the developer's shell do not leak into the expected command lines.
  testing_support::EnvChanges base() const {
    return {{"ZURAZA_LLAMA_SERVER", program}, {"XDG_CONFIG_HOME", dir.path().string()}, {"ZURAZA_LLM_URL", std::nullopt},
            {"ZURAZA_EMBED_URL", std::nullopt}, {"ZURAZA_EMBED_HF", std::nullopt}, {"ZURAZA_LLM_HF", std::nullopt},
            {"ZURAZA_LLM_CTX", std::nullopt}, {"ZURAZA_LLM_NGL", std::nullopt}};
  }
  // Entries in changes replace those of base(), so a test names only what differs.
  testing_support::EnvChanges with(testing_support::EnvChanges changes) const {
    auto env = base();
    for (auto& [k, v] : changes) env[k] = v;
    return env;
  }
};

TEST_F(LauncherTest, PrintShowsEachRolesCommandLine) {
  auto embed = run_runtime({"serve.llama_server", "embed", "--print"}, base());
  EXPECT_EQ(embed.status, 0) << embed.err;
  // Compared in full, because the order of options and the defaults of each role are both part of
  // what is checked. The embed role gets its pooling and batch options, the chat role its parallel
  // and template ones.
  EXPECT_EQ(embed.out, program + " -hf " + DEFAULT_EMBED_HF +
                           " --embeddings --host 127.0.0.1 --port 8081 -c 512 -ngl 0 -b 8192 -ub 8192 --pooling mean -lv 1\n");
  auto chat = run_runtime({"serve.llama_server", "chat", "--print"}, base());
  EXPECT_EQ(chat.out, program + " -hf " + std::string(DEFAULT_CHAT_HF) +
                          " --host 127.0.0.1 --port 8080 -c 8192 -ngl 0 --parallel 1 --jinja\n");

  // This file stays in place for the rest of the test; the last run below relies on it to show
  // that the environment variable beats the configured model.
  dir.write("BREVANE/config.json", R"({"embed_hf": " cfg/model:Q4 "})");
  auto configured = run_runtime({"serve.llama_server", "embed", "--print"},
                                with({{"ZURAZA_LLM_CTX", ""}, {"ZURAZA_EMBED_URL", "http://LOCALHOST:9100/"}}));
  // The two blanks after -c are intended: an empty ZURAZA_LLM_CTX is passed on as an empty
  // argument and does not fall back to 8192. The host is in lower case and the port is the one
  // from the URL.
  EXPECT_THAT(configured.out, ::testing::HasSubstr(" -hf cfg/model:Q4 --embeddings --host localhost --port 9100 -c  -ngl"));
  auto env_wins = run_runtime({"serve.llama_server", "embed", "--print"}, with({{"ZURAZA_EMBED_HF", "env/model"}}));
  EXPECT_THAT(env_wins.out, ::testing::HasSubstr(" -hf env/model "));
}

TEST_F(LauncherTest, CommandLineErrorsAndMissingProgram) {
  // Mistakes on the command line, such as no role, an unknown role or an unknown option, end with
  // status 2. Bad settings in the environment, further down, end with status 1.
  EXPECT_EQ(run_runtime({"serve.llama_server"}, base()).status, 2);
  EXPECT_EQ(run_runtime({"serve.llama_server", "vision"}, base()).status, 2);
  EXPECT_EQ(run_runtime({"serve.llama_server", "embed", "--gpu"}, base()).status, 2);
  auto missing = run_runtime({"serve.llama_server", "embed", "--print"},
                             with({{"ZURAZA_LLAMA_SERVER", (dir.path() / "none").string()}}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, ::testing::HasSubstr("brevane-runtime scripts.bootstrap_llamacpp"));
  // The message goes to the error stream only, so a caller that captures the printed command gets
  // nothing instead of an error text.
  EXPECT_EQ(missing.out, "");
  auto bad_batch = run_runtime({"serve.llama_server", "embed", "--print"}, with({{"ZURAZA_EMBED_BATCH", "x"}}));
  EXPECT_EQ(bad_batch.status, 1);
  auto bad_port = run_runtime({"serve.llama_server", "embed", "--print"}, with({{"ZURAZA_EMBED_URL", "http://h:99999"}}));
  EXPECT_EQ(bad_port.status, 1);
}

TEST_F(LauncherTest, RunsTheServerPerRoleAndEndsWithItsStatus) {
  // Two separate free ports, because both servers run at the same time and the usual 8080 and 8081
  // may be taken on the machine.
  const auto embed_port = testing_support::free_port();
  const auto chat_port = testing_support::free_port();
  const std::string embed_url = "http://127.0.0.1:" + std::to_string(embed_port);
  const std::string chat_url = "http://127.0.0.1:" + std::to_string(chat_port);
  namespace pm = brevane::process_manager;
  // An application folder of its own, where each launcher publishes its server.
  const fs::path app = dir.path() / "app";
  fs::create_directories(app);
  // The link makes the real runtime folder appear inside the application folder without copying
  // it.
  fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), app / "brevane-runtime");
  // Starts a launcher that keeps running. The child's environment is a copy of the current one
  // with the changes applied; an entry without a value has to be erased, since an empty variable
  // would mean something else to the launcher.
  auto start = [&](const std::string& role) {
    pm::StartOptions options;
    options.env = pm::current_environment();
    for (auto& [k, v] : with({{"ZURAZA_EMBED_URL", embed_url}, {"ZURAZA_LLM_URL", chat_url},
                              {"ZURAZA_APP_DIR", app.string()}})) {
      if (v) (*options.env)[k] = *v; else options.env->erase(k);
    }
    options.stdout_stream = pm::Stream::null();
    return pm::Child::spawn({BREVANE_RUNTIME_EXE, "serve.llama_server", role}, options, true);
  };
  pm::Child embed_launcher = start("embed");
  pm::Child chat_launcher = start("chat");
  // Polls until the server answers, because spawning returns before it listens. Any exception
  // counts as not ready yet. After 500 failed tries, with 20 ms of sleep after each and so at
  // least 10 seconds in total, it gives up with an error that names the URL.
  auto wait_ready = [](const std::string& url) {
    for (int i = 0; i < 500; ++i) {
      try {
        return health(url, 1.0);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    throw std::runtime_error("no server at " + url);
  };
  EXPECT_EQ(wait_ready(embed_url)["status"], "ok");
  EXPECT_EQ(embed({"alpha beta", "beta"}, {.url = embed_url}).size(), 2u);
  wait_ready(chat_url);
  // The chat client takes a base that already ends in /v1, while health and embed take the plain
  // server address.
  ChatClient chat(chat_url + "/v1", "k");
  EXPECT_EQ(chat.chat_completions({{"messages", ordered_json::array()}})["choices"][0]["message"]["content"], "fake reply");
  // Read only after both servers have answered, so the launchers have had the time to publish
  // their entries.
  const auto services = brevane::discovery::read_services(app);
  EXPECT_EQ(services["embed"]["url"], embed_url);
  // The entry carries the pid of the launcher started above, so whoever reads it can address that
  // process.
  EXPECT_EQ(services["embed"]["pid"], embed_launcher.pid());
  EXPECT_EQ(services["chat"]["url"], chat_url);
  // Neither launcher ends by itself here, so both are stopped together with their process groups
  // before the next run.
  embed_launcher.kill_group();
  chat_launcher.kill_group();

  // The fake program exits with 1 and the launcher passes that on. Since bad settings end with 1
  // as well, the output check below is what shows that the server really ran.
  auto failing = run_runtime({"serve.llama_server", "embed"}, with({{"FAKE_LLAMA_EXIT", "1"}}));
  EXPECT_EQ(failing.status, 1);
  EXPECT_THAT(failing.out, ::testing::HasSubstr("main: loading model"));  // the server's output is inherited
}

}  // namespace
}  // namespace serve::model_server
