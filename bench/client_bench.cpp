// The client library's cost per symbol lookup against a local stand-in
// service: uncached (one HTTP round trip), cached (one small file read), and
// a raw HttpClient GET of the same answer for the client's overhead.
//
//   build/bench/bench_client
#include "brevane/client/client.h"
#include "brevane/net/app/app.h"
#include "brevane/net/server/server.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using brevane::client::Client;
using brevane::client::Json;

// A symbol answer of the size the context service gives.
const Json ANSWER = {{"ok", true},
                     {"version", "v1"},
                     {"request_id", "req_0123456789abcdef01234567"},
                     {"symbol", "IApplication.ActiveDocument"},
                     {"valid", true},
                     {"owner", "IApplication"},
                     {"member", "ActiveDocument"},
                     {"signature", "ActiveDocument: IZurazaDocument (property_get)"},
                     {"source_typelib", "ZurazaAPI7"},
                     {"build_status", "build_confirmed"},
                     {"suggestions", Json::array()}};

class Service {
 public:
  Service() {
    app_.get("/v1/symbol/{name}", [](brevane::net::Request&) -> brevane::net::HandlerResult { return ANSWER; });
    server_.start("127.0.0.1", 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  brevane::net::App app_{"bench", "0"};
  brevane::net::Server server_{app_};
};

Service& service() {
  static Service instance;
  return instance;
}

Client make_client(bool cached) {
  auto config = std::make_shared<brevane::config::Config>();
  config->hosted_url = config->runner_url = service().url();
  config->cache_enabled = cached;
  config->cache_dir = (fs::temp_directory_path() / "brevane_client_bench_cache").string();
  return Client({.config = config, .autostart = false});
}

void BM_SymbolUncached(benchmark::State& state) {
  Client client = make_client(false);
  for (auto _ : state) benchmark::DoNotOptimize(client.symbol("IApplication.ActiveDocument"));
}
BENCHMARK(BM_SymbolUncached);

void BM_SymbolCached(benchmark::State& state) {
  Client client = make_client(true);
  client.symbol("IApplication.ActiveDocument");  // fills the entry
  for (auto _ : state) benchmark::DoNotOptimize(client.symbol("IApplication.ActiveDocument"));
}
BENCHMARK(BM_SymbolCached);

void BM_RawHttpGet(benchmark::State& state) {
  brevane::net::HttpClient http;
  const std::string url = service().url() + "/v1/symbol/IApplication.ActiveDocument";
  for (auto _ : state) benchmark::DoNotOptimize(http.get(url).json());
}
BENCHMARK(BM_RawHttpGet);

}  // namespace

BENCHMARK_MAIN();
