// The BREVANE client library: one object through which programs, the command
// line, the MCP server and the tray reach the context service ("hosted") and
// the live runner ("runner"). Each operation sends one request (live runs may
// heal and repeat) and returns the typed result record with its bounded
// feedback. This is the one header an outside C++ program includes.
//
//   brevane::client::Client client;                      // settings resolved as config.h says
//   auto symbol = client.symbol("IPart7", /*strict=*/false);
//   auto check = client.check_file("open a part and list its faces", "script.py");
//   if (!check.passed()) std::cerr << check.feedback.value_or("") << '\n';
//
// Failed exchanges (unreachable service, HTTP status 400 or above, an answer
// that is not a JSON object) throw BrevaneError; a script file that cannot
// be opened throws the file system's own error, and one that is not a
// regular file or is over MAX_SCRIPT_FILE_BYTES throws BrevaneError. Answers with `ok` false are
// records, not errors. A service that does not answer is started once per
// target per client (quietly, writing nothing to standard output) and the
// request is sent once more, unless its address was given (as an argument,
// a ZURAZA_ variable or in the configuration file): then the address that
// does not answer is the error. A POST that timed out is never sent again.
//
// A Client is not safe to use from several threads at once (it holds one
// HTTP connection cache); make one per thread. Clients built on the same
// shared Config see each other's refreshed service URLs; a Config shared by
// clients on several threads needs the caller's own lock.
#pragma once

#include "brevane/client/error.h"
#include "brevane/client/response_cache.h"
#include "brevane/client/transport.h"
#include "brevane/config/config.h"
#include "brevane/config/resolve.h"
#include "brevane/records/grounding_records.h"
#include "brevane/records/live_records.h"
#include "brevane/records/lookup_records.h"
#include "brevane/records/result.h"
#include "brevane/records/service_records.h"
#include "brevane/runtime/version.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::client {

namespace fs = std::filesystem;

// The largest script file read (the services' default request body limit).
inline constexpr std::size_t MAX_SCRIPT_FILE_BYTES = 3000000;

using records::AppConstResult;
using records::CheckResult;
using records::ClassifyResult;
using records::CoclassResult;
using records::ContextResult;
using records::EnumResult;
using records::HealthResult;
using records::IntrospectResult;
using records::ManifestResult;
using records::MembersResult;
using records::OwnersResult;
using records::PathResult;
using records::RunResult;
using records::SDKResult;
using records::SearchResult;
using records::SetupResult;
using records::SymbolResult;
using records::VerifyResult;
using records::VersionInfoResult;
using Steps = std::vector<std::string>;  // runner setup step names

// The live runner's setup steps, in its order.
inline constexpr std::array<std::string_view, 7> SETUP_STEPS = {
    "zuraza_running", "close_all",          "ensure_3d_doc",      "doc_3d_opened",
    "ensure_part_doc", "ensure_drawing_doc", "ensure_assembly_doc",
};

struct ClientOptions {
  // Explicit settings, laid over the environment, discovery, file and store.
  config::ResolveOverrides settings = {};
  // Complete settings used as they are (settings and config_path ignored),
  // with where their addresses and tokens came from: by default from no
  // one, so a service that does not answer is started.
  std::shared_ptr<config::Config> config = nullptr;
  config::Origins origins = {};
  std::optional<fs::path> config_path = std::nullopt;
  // A caller's HTTP session; close() leaves it open.
  std::shared_ptr<net::HttpClient> session = nullptr;
  bool autostart = true;
  ClientEnv env = default_client_env();
};

struct SearchOptions {
  std::int64_t k = 8;
  Text backend = std::nullopt;  // empty or absent: the configured retrieval_backend
  Text model = std::nullopt;    // empty or absent: the configured embedding_model
  bool verify = false;
  std::string invalid_policy = "demote";
  bool with_signatures = true;
};

struct ContextOptions {
  std::string start = "IApplication";
  std::int64_t k = 8;
  std::int64_t max_members = 14;
  Text retrieval_backend = std::nullopt;
  Text model = std::nullopt;
  bool include_retrieval = true;
};

struct VerifyOptions {
  std::string language = "python";
  std::string backend = "auto";
  bool include_csharp = false;
};

struct RunOptions {
  Steps setup = {};  // empty: ["zuraza_running"]
  std::int64_t timeout_s = 20;  // the run's own limit, sent to the runner
  std::string risk = "read";
  std::string return_mode = "repr";
};

struct ClassifyOptions {
  Text task = std::nullopt;
  Text code = std::nullopt;
  std::optional<fs::path> code_path = std::nullopt;  // read only when code is absent
  Text context = std::nullopt;
};

struct CheckOptions {
  Steps setup = {};
  bool live = true;
  Text retrieval_backend = std::nullopt;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Config::resolve of `path` with `overrides`.
  static Client from_config(const std::optional<fs::path>& path = std::nullopt,
                            const config::ResolveOverrides& overrides = {});
  // The ZURAZA_ variables and defaults alone, with the given overrides.
  static Client from_env(const config::ResolveOverrides& overrides = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Releases the HTTP session when the client made it; idempotent.
  void close();

  config::Config& config() { return *config_; }
  const std::shared_ptr<config::Config>& shared_config() const { return config_; }
  const std::string& session_id() const { return transport_->session_id(); }
  const std::string& sdk_version() const { return sdk_version_; }
  Transport& transport() { return *transport_; }

  // Health of both services, and the retrieval and build-drift probes.
  HealthResult health(bool include_runner = true);
  HealthResult doctor();

  // Grounding lookups; answers may come from the response cache.
  ManifestResult manifest();
  VersionInfoResult version_info();
  SymbolResult symbol(const std::string& name, bool strict = false);  // strict: SymbolNotFound
  MembersResult members_of(const std::string& owner, const Text& kind = std::nullopt, bool include_via = true,
                           bool strict = false);
  OwnersResult owners_of_member(const std::string& member, bool exclude_collections = true, bool strict = false);
  CoclassResult coclass(const std::string& name, bool strict = false);
  EnumResult enum_values(const std::string& name, const Text& contains = std::nullopt, bool strict = false);
  AppConstResult app_const(const std::string& name, const Text& contains = std::nullopt, bool strict = false);
  SDKResult gost(const std::string& gost_id);
  SDKResult gost_current(const std::string& gost_id);
  SDKResult gost_search(const std::string& query, std::int64_t k = 8, bool current_only = true);
  SDKResult gost_refs(const std::string& gost_id, std::int64_t depth = 1);
  SDKResult gost_text_search(const std::string& query, const Text& gost_id = std::nullopt, std::int64_t k = 8,
                             bool current_only = true);
  SDKResult gost_section(const std::string& gost_id, const std::string& heading, std::int64_t k = 12,
                         bool current_only = true);
  SDKResult gost_report();
  PathResult path(const std::string& to, const std::string& from_type = "IApplication", std::int64_t max_depth = 5);

  // Retrieval (cached) and the grounding context of a task (never cached).
  SearchResult search(const std::string& query, const SearchOptions& options = {});
  ContextResult context(const std::string& task, const ContextOptions& options = {});

  // Verification of a script text, or of a file uploaded as it is on disk.
  VerifyResult verify(const std::string& code, const VerifyOptions& options = {});
  VerifyResult verify_file(const fs::path& path, const VerifyOptions& options = {});

  // Live runs. A failed run whose runner reports a dead worker is repeated
  // once; a broken COM wrapper cache is cleared and the run repeated once.
  // Only a script whose risk says it reads (read, query, safe_read) is
  // repeated; any other is answered with its failure and a note.
  // With auto_repair, a failure classified "missing_setup" is run once more
  // with the missing setup step added.
  RunResult run(const std::string& code, const RunOptions& options = {});
  RunResult run_file(const fs::path& path, const RunOptions& options = {}, bool auto_repair = false);

  // Runner maintenance and administration. Throws BrevaneError without a
  // request when introspect has neither an interface nor an expression.
  SetupResult setup(const Steps& steps = {});
  IntrospectResult introspect(const Text& interface_name, const Text& expression = std::nullopt,
                              const Steps& setup = {});
  SDKResult reset(bool close_documents = true);
  SDKResult clear_gencache();
  SDKResult admin_state(const std::string& target = "hosted");
  SDKResult reload_graph();
  SDKResult shutdown_service(const std::string& target = "hosted");

  // Why a live run failed: a run record, or a runner answer as JSON.
  ClassifyResult classify(const RunResult& run, const ClassifyOptions& options = {});
  ClassifyResult classify(const Json& runner_result, const ClassifyOptions& options = {});

  // Context, verification, a live run when verification passed, and the
  // classification of a failed run, as one record.
  CheckResult check_file(const std::string& task, const fs::path& path, const CheckOptions& options = {});

 private:
  Json cached_get(const std::string& path, const std::optional<Query>& params = std::nullopt);
  Json run_with_self_healing(const std::function<Json()>& call, const std::string& risk);
  ResponseCache cache();
  Json run_file_once(const fs::path& path, const Steps& setup, const RunOptions& options);
  double run_http_timeout(std::int64_t run_timeout_s) const;

  std::shared_ptr<config::Config> config_;
  std::unique_ptr<Transport> transport_;
  bool owns_session_ = true;
  std::string sdk_version_ = brevane::VERSION;
};

}  // namespace brevane::client
