#include "launcher/run_server.h"

#include "brevane/runtime/exit_request.h"
#include "brevane/runtime/process_argv.h"
#include "brevane/text/number.h"
#include "brevane/discovery/discovery.h"
#include "brevane/discovery/service_process.h"
#include "serve/foundation/config.h"
#include "serve/foundation/errors.h"
#include "serve/http/api.h"
#include "brevane/net/server/server.h"
#include "brevane/net/app/loopback_guard.h"
#include "launcher/admin_token.h"
#include "launcher/process_secrets.h"
#include "launcher/publication.h"
#include "launcher/runner_kinds.h"
#include "runner_service/config/config.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>

namespace launcher::run_server {

namespace {

using brevane::runtime::ExitRequest;

constexpr const char* PROG = "serve.run_server";
// Blocks at least this large get mappings of their own (see run).
constexpr int LARGE_BLOCK_BYTES = 1 << 20;
// Heap arenas shared by the service's threads (see run).
constexpr int HEAP_ARENAS = 4;
constexpr const char* USAGE =
    "usage: serve.run_server [-h] [--host HOST] [--port PORT] [--app-dir APP_DIR]\n"
    "                        {combined,context,runner}";
constexpr const char* HELP =
    "\n\npositional arguments:\n"
    "  {combined,context,runner}\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --host HOST\n"
    "  --port PORT\n"
    "  --app-dir APP_DIR";

// Connections served at once; more wait in the listen queue.
constexpr unsigned CONNECTION_LIMIT = 4096;
// Request line and headers of one request must fit in this (431 otherwise),
// which also bounds the number of headers.
constexpr std::size_t CONNECTION_MEMORY_BYTES = 64 * 1024;
// A client that sends nothing for this long is disconnected.
constexpr unsigned CONNECTION_TIMEOUT_S = 30;

[[noreturn]] void usage_error(const std::string& message) {
  throw ExitRequest(2, std::string(USAGE) + "\n" + PROG + ": error: " + message);
}

std::string choices_text() {
  std::string out;
  for (const char* kind : KINDS) out += std::string(out.empty() ? "" : ", ") + "'" + kind + "'";
  return out;
}

std::vector<std::string> entry_names(const nlohmann::ordered_json& entries) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries.items()) names.push_back(name);
  return names;
}

// What the launcher says when the context service's start-up load has
// ended, and the exit with status 1 when it failed.
std::function<void(std::exception_ptr)> context_started(const std::string& base_url, std::function<void(int)> exit) {
  return [base_url, exit = std::move(exit)](std::exception_ptr failure) {
    if (!failure) {
      std::cout << "context service running on " << base_url << " (press Ctrl+C to stop)" << std::endl;
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const serve::errors::ApiError& e) {
      std::cerr << PROG << ": start-up failed: " << e.message() << std::endl;
    } catch (const std::exception& e) {
      std::cerr << PROG << ": start-up failed: " << e.what() << std::endl;
    }
    exit(1);
  };
}

// Serves the context service on `socket` until a stop signal, an admin
// shutdown or the idle exit, each of which lets the requests in flight finish
// first; 1 when its start-up fails. It answers /healthz while the graph
// loads in the background.
int serve_context(const std::string& host, const brevane::net::ListenSocket& socket, const std::string& base_url,
                  brevane::net::StopSignals& stop_signals, const std::string& admin_token) {
  DrainingExit exit(stop_signals);
  serve::api::ServiceOptions options = serve::api::ServiceOptions::from_settings();
  options.loopback_only = brevane::net::is_loopback_bind_address(host);
  options.admin_token = admin_token;
  options.exit_process = exit.callback();
  options.started_in_background = context_started(base_url, exit.callback());
  {
    serve::api::ContextService service(std::move(options));
    brevane::net::Server server(service.app(), launcher_limits(service.options().max_body_bytes));
    server.start(socket);
    stop_signals.serve(server);
  }  // a stop during the start-up load still waits for its outcome
  return exit.status();
}

// Refuses to start beside a service of `app_dir` that holds one of the
// entries this kind publishes: the second would take over the first one's
// entries. The refusal names the kind of service that runs.
void refuse_when_already_running(const std::filesystem::path& app_dir, const std::vector<std::string>& names) {
  const nlohmann::ordered_json running = brevane::discovery::folder_services(app_dir);
  for (const std::string& name : names) {
    auto it = running.find(name);
    if (it == running.end()) continue;
    const std::int64_t pid = brevane::discovery::_int_or_default(it->value("pid", nlohmann::ordered_json()), 0);
    if (pid == static_cast<std::int64_t>(::getpid())) continue;
    const std::string kind = it->value("mode", nlohmann::ordered_json()) == "combined" ? "combined" : name;
    const nlohmann::ordered_json url = it->value("url", nlohmann::ordered_json());
    throw ExitRequest(1, std::string(PROG) + ": a " + kind + " service is already running for " + app_dir.string() +
                             " (pid " + std::to_string(pid) + ", " + (url.is_string() ? url.get<std::string>() : "?") +
                             "); stop it first or use another --app-dir");
  }
}

}  // namespace

brevane::net::ServerLimits launcher_limits(std::int64_t max_body_bytes) {
  brevane::net::ServerLimits limits;
  limits.connection_limit = CONNECTION_LIMIT;
  limits.connection_memory_bytes = CONNECTION_MEMORY_BYTES;
  limits.max_body_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, max_body_bytes));
  limits.connection_timeout_s = CONNECTION_TIMEOUT_S;
  return limits;
}

LaunchOptions parse_arguments(const std::vector<std::string>& args) {
  LaunchOptions options;
  std::optional<std::string> kind;
  std::vector<std::string> unrecognized;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE << HELP << std::endl;
      throw ExitRequest(0);
    }
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    if (arg == "--host" || arg == "--port" || arg == "--app-dir") {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
        value = args[++i];
      } else {
        usage_error("argument " + arg + ": expected one argument");
      }
      if (arg == "--host") {
        options.host = value;
      } else if (arg == "--app-dir") {
        options.app_dir = std::filesystem::path(value);
      } else {
        auto port = brevane::text::parse_int(value);
        if (!port) usage_error("argument --port: invalid int value: '" + value + "'");
        if (*port < 0 || *port > 65535) usage_error("argument --port: port out of range: " + value);
        options.port = static_cast<std::uint16_t>(*port);
      }
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      unrecognized.push_back(args[i]);
    } else if (!kind) {
      if (std::none_of(std::begin(KINDS), std::end(KINDS), [&](const char* k) { return arg == k; })) {
        usage_error("argument kind: invalid choice: '" + arg + "' (choose from " + choices_text() + ")");
      }
      kind = arg;
    } else {
      unrecognized.push_back(args[i]);
    }
  }
  if (!kind) usage_error("the following arguments are required: kind");
  if (!unrecognized.empty()) {
    std::string joined;
    for (const auto& u : unrecognized) joined += (joined.empty() ? "" : " ") + u;
    usage_error("unrecognized arguments: " + joined);
  }
  options.kind = *kind;
  return options;
}

std::string _base_url(const std::string& host, std::uint16_t port) {
  return "http://" + host + ":" + std::to_string(port);
}

nlohmann::ordered_json _entries(const std::string& kind, const std::string& base_url,
                                const std::optional<std::string>& token,
                                const std::optional<std::string>& admin_token) {
  const auto pid = static_cast<std::int64_t>(::getpid());
  auto entry = [&](const std::string& url, const char* mode, bool runs_code) {
    nlohmann::ordered_json e = {{"url", url}, {"pid", pid}, {"transport", "tcp"}};
    if (mode != nullptr) e["mode"] = mode;
    if (runs_code && token) e["token"] = *token;
    if (admin_token) e["admin_token"] = *admin_token;
    return e;
  };
  if (kind == "combined") {
    return {{"combined", entry(base_url, nullptr, true)},
            {"context", entry(base_url + "/ctx", "combined", false)},
            {"runner", entry(base_url + "/run", "combined", true)}};
  }
  if (kind == "context") return {{"context", entry(base_url, "split", false)}};
  return {{"runner", entry(base_url, "split", true)}};
}

void check_context_exposure(const std::string& kind, const std::string& host) {
  if (kind == "runner" || brevane::net::is_loopback_bind_address(host)) return;
  const auto& key = serve::config::settings().API_KEY;
  if (key && !key->empty()) return;
  throw ExitRequest(1, std::string(PROG) + ": refusing to serve the context service on the non-loopback host " + host +
                           " without ZURAZA_API_KEY; set an API key or bind 127.0.0.1");
}

int run(const LaunchOptions& options) {
  // Blocks of a megabyte or more (file pieces, arrays while the knowledge
  // base loads) get mappings of their own that go back to the system when
  // freed, instead of leaving holes in the heap for the service's lifetime.
  ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
  // glibc gives each of the many serving threads an arena of its own by
  // default, each keeping the peak of the work it did; a few shared arenas
  // bound what freed memory can stay behind, at little contention, since the
  // threads spend their time in the interpreter's lock or a compiler.
  ::mallopt(M_ARENA_MAX, HEAP_ARENAS);
  check_runner_exposure(options.kind, options.host);
  check_context_exposure(options.kind, options.host);
  const std::filesystem::path app_dir = options.app_dir.value_or(serve::config::settings().ROOT);
  const std::vector<std::string> names = entry_names(_entries(options.kind, ""));
  const nlohmann::ordered_json live = brevane::discovery::clean_stale(app_dir);
  refuse_when_already_running(app_dir, names);
  const AdminToken admin = admin_token(serve::config::settings().ADMIN_TOKEN, live);
  // Caught from here on: a stop signal during start-up still withdraws the entries.
  brevane::net::StopSignals stop_signals;
  brevane::net::ListenSocket socket = brevane::net::ListenSocket::bind_tcp4(options.host, options.port);
  const std::string base_url = _base_url(options.host, socket.port());
  const RunnerToken token = options.kind == "context" ? RunnerToken{} : runner_token();
  // Kept in the file while serving, withdrawn however serving ends.
  const Publication published(
      app_dir, _entries(options.kind, base_url, token.made ? std::optional<std::string>(token.value) : std::nullopt,
                        admin.publish ? std::optional<std::string>(admin.value) : std::nullopt));
  if (options.kind == "context") return serve_context(options.host, socket, base_url, stop_signals, admin.value);
  if (options.kind == "combined") {
    return serve_combined(options.host, socket, base_url, stop_signals, token, admin.value);
  }
  return serve_runner(options.host, socket, base_url, stop_signals, token, admin.value);
}

brevane::portable_entry::ComponentResult main() {
  const auto& argv = brevane::runtime::process_argv();
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  const LaunchOptions options = parse_arguments(args);
  // --app-dir names the application folder for everything this process and
  // its children read (settings, logs, knowledge base, worker children, the
  // ZURAZA simulator), not only for the discovery file.
  if (options.app_dir) ::setenv("ZURAZA_APP_DIR", std::filesystem::absolute(*options.app_dir).c_str(), 1);
  // Every reader of the tokens holds its copy from here on.
  serve::config::settings();
  runner_service::config::settings();
  process_secrets::withdraw_secrets();
  return run(options);
}

}  // namespace launcher::run_server
