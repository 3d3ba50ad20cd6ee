// A stand-in for llama-server on loopback, for the tests of the model server
// client, launcher, prefetcher, installer and dense retrieval. It takes the
// real command line and answers /health, /v1/embeddings and
// /v1/chat/completions. Behaviour switches come from the environment:
//   FAKE_LLAMA_HEALTH_503=N      the first N health probes answer 503
//   FAKE_LLAMA_DIM=D             vector width (default 64)
//   FAKE_LLAMA_SHUFFLE=1         embedding items come back in reverse order
//   FAKE_LLAMA_EMBED_STATUS=S    embeddings answer status S with an error body
//   FAKE_LLAMA_BAD_JSON=1        embeddings answer a body that is not JSON
//   FAKE_LLAMA_DELAY_MS=M        embeddings answer after M ms
//   FAKE_LLAMA_FAIL_AFTER=N      after N embeddings requests, answer 500
//   FAKE_LLAMA_REQUEST_LOG=PATH  appends one line per embeddings request: its text count
//   FAKE_LLAMA_ARGS_LOG=PATH     writes the command line, one argument per line
//   FAKE_LLAMA_EXIT=C            prints two lines and exits with status C
// Vectors: each word of a text adds 1 at FNV-1a(word) mod D, so texts that
// share words are close.
#include "brevane/net/app/app.h"
#include "brevane/net/server/server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using brevane::net::ordered_json;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

bool env_on(const char* name) { return env_int(name, 0) != 0; }

std::vector<float> vector_of(const std::string& text, int dim) {
  std::vector<float> out(static_cast<std::size_t>(dim), 0.0f);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : word) hash = (hash ^ c) * 16777619u;
    out[hash % static_cast<std::uint32_t>(dim)] += 1.0f;
    word.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      word += static_cast<char>(std::tolower(c));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

void append_line(const char* variable, const std::string& line) {
  if (const char* path = std::getenv(variable)) {
    std::ofstream(path, std::ios::app) << line << "\n";
  }
}

std::atomic<int> health_calls{0};
std::atomic<int> embed_calls{0};

brevane::net::Response embeddings(brevane::net::Request& request) {
  const int call = ++embed_calls;
  if (int delay = env_int("FAKE_LLAMA_DELAY_MS", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (int after = env_int("FAKE_LLAMA_FAIL_AFTER", -1); after >= 0 && call > after) {
    return brevane::net::json_response({{"error", "fake failure"}}, 500);
  }
  if (int status = env_int("FAKE_LLAMA_EMBED_STATUS", 0)) return brevane::net::json_response({{"error", "busy"}}, status);
  if (env_on("FAKE_LLAMA_BAD_JSON")) return brevane::net::text_response("<html>not json</html>");
  const ordered_json body = ordered_json::parse(request.body());
  const auto& input = body.at("input");
  append_line("FAKE_LLAMA_REQUEST_LOG", std::to_string(input.size()));
  ordered_json data = ordered_json::array();
  const int dim = env_int("FAKE_LLAMA_DIM", 64);
  for (std::size_t i = 0; i < input.size(); ++i) {
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vector_of(input[i].get<std::string>(), dim)}});
  }
  if (env_on("FAKE_LLAMA_SHUFFLE")) std::reverse(data.begin(), data.end());
  return brevane::net::json_response({{"object", "list"}, {"model", body.value("model", "")}, {"data", data}});
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string args_text;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    args_text += arg + "\n";
    if (arg == "--version") {
      std::puts("version: 4242 (fake0042)");
      std::fputs("built with a test compiler for the tests\n", stderr);
      return 0;
    }
    if (arg == "--host" && i + 1 < argc) host = argv[i + 1];
    if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  if (const char* path = std::getenv("FAKE_LLAMA_ARGS_LOG")) std::ofstream(path) << args_text;
  std::printf("main: loading model from Hugging Face\n");
  std::printf("download 45%%\r46%%\r46%%\r\n");
  std::fflush(stdout);
  if (const char* code = std::getenv("FAKE_LLAMA_EXIT")) return std::atoi(code);

  brevane::net::App app("fake llama-server", "0");
  const int unhealthy = env_int("FAKE_LLAMA_HEALTH_503", 0);
  app.get("/health", [unhealthy](brevane::net::Request&) -> brevane::net::HandlerResult {
    if (health_calls++ < unhealthy) return brevane::net::json_response({{"status", "loading model"}}, 503);
    return ordered_json{{"status", "ok"}};
  });
  app.post("/v1/embeddings", [](brevane::net::Request& r) -> brevane::net::HandlerResult { return embeddings(r); });
  app.post("/v1/chat/completions", [](brevane::net::Request& r) -> brevane::net::HandlerResult {
    const ordered_json body = ordered_json::parse(r.body());
    return ordered_json{{"object", "chat.completion"},
                        {"model", body.value("model", "")},
                        {"authorization", r.header("Authorization").value_or("")},
                        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "fake reply"}}}}}}};
  });
  brevane::net::StopSignals signals;
  brevane::net::Server server(app);
  server.start(host, static_cast<std::uint16_t>(port));
  std::printf("main: server is listening on http://%s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  signals.serve(server);
  return 0;
}
