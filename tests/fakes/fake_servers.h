// Test support for the model server integration: free loopback ports, the
// fake llama-server started on one, a fake release listing with its
// archives, and runs of the real runtime executable.
#pragma once

#include "brevane/net/app/app.h"
#include "brevane/net/server/server.h"
#include "brevane/process/child.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;
using EnvChanges = std::map<std::string, std::optional<std::string>>;

std::uint16_t free_port();

// A copy of the fake llama-server named `name` in `folder`, executable.
fs::path install_fake_llama_server(const fs::path& folder, const std::string& name = "llama-server");

// The fake llama-server on a free port; stopped (its group killed) at the end.
class FakeLlamaServer {
 public:
  explicit FakeLlamaServer(const EnvChanges& env = {});
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  void stop();

 private:
  std::uint16_t port_;
  std::string url_;
  std::optional<brevane::process_manager::Child> child_;
};

struct RuntimeRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs build/brevane-runtime/brevane-runtime with `args` and this process's
// environment changed by `env`, waiting at most `timeout_s`.
RuntimeRun run_runtime(const std::vector<std::string>& args, const EnvChanges& env = {}, double timeout_s = 60.0,
                       const std::optional<fs::path>& cwd = std::nullopt);

// One downloadable file of a fake release.
struct FakeAsset {
  std::string name;
  std::string bytes;
  std::optional<std::int64_t> listed_size{};  // absent: the real size
  std::optional<std::string> digest{};        // listed as "digest": "sha256:<hex>"
  std::optional<std::string> url{};           // absent: served by this server under /dl/<name>
  int delay_ms = 0;                           // the download answers after this long
};

// A release API on loopback: /repos/<repo>/releases/latest and
// /releases/tags/<tag> answer the release, /dl/<name> the asset bytes.
class FakeReleaseServer {
 public:
  FakeReleaseServer();
  ~FakeReleaseServer();
  std::string base() const;
  void set_release(std::string tag, std::string name, std::vector<FakeAsset> assets);
  // Paths asked for, and the headers of the last request.
  std::vector<std::string> requests() const;
  std::map<std::string, std::string> last_headers() const;

 private:
  brevane::net::Response answer(const brevane::net::Request& request);
  brevane::net::App app_;
  brevane::net::ListenSocket socket_;
  brevane::net::Server server_;
  mutable std::mutex mutex_;
  std::string tag_;
  std::string name_;
  std::vector<FakeAsset> assets_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> last_headers_;
};

}  // namespace testing_support
