/*
 * Builds the llama-server command line for the chat or embed role and runs it as a child process.
 * Settings URLs pass through _host_port to become the listen address, while model references come
 * from the environment, the user's config file or a built-in default. main prints the command,
 * then publishes the server's URL through a Publication object whose lifetime spans the blocking
 * run, so the entry is withdrawn when the child ends.
 */
#include "serve/model_server/llama_server.h"

#include "brevane/discovery/discovery.h"
#include "brevane/process/process_manager.h"
#include "brevane/runtime/arg_parser.h"
#include "brevane/runtime/exit_request.h"
#include "brevane/runtime/portable.h"
#include "brevane/runtime/process_argv.h"
#include "brevane/text/ascii.h"
#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "serve/model_server/server_lookup.h"
#include "serve/model_server/settings.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace serve::model_server {
namespace {

// The role ports apply only where _host_port uses its default: a URL with port 0, or one without a
// port whose scheme is neither http nor https.
constexpr int CHAT_PORT = 8080;
constexpr int EMBED_PORT = 8081;

// Only an unset variable yields the fallback; one set to empty text is returned as empty.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

// Precedence is environment, then config file, then built-in default. An empty variable counts as
// unset here, so it does not hide the config value.
std::string model_ref(const char* env_name, const char* config_key, const char* fallback) {
  if (const char* value = std::getenv(env_name); value != nullptr && *value != '\0') return value;
  return _config_value(config_key).value_or(fallback);
}

std::string not_found_message() {
  return "llama-server not found at " + llm_settings().LLAMA_DIR.string() +
         ".\nInstall the matching build for this host with:\n"
         "    brevane-runtime scripts.bootstrap_llamacpp\n"
         "(or set ZURAZA_LLAMA_SERVER to an existing llama-server binary).";
}

// Words are joined with plain spaces and no quoting, so the result is for display; the process is
// started from the word list itself.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

fs::path DEFAULT_CONFIG() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const fs::path app_data = xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : fs::path(home ? home : "") / ".config";
  return app_data / "BREVANE" / "config.json";
}

std::optional<std::string> _config_value(const std::string& key) {
  auto text = brevane::text::read_text_file_if_readable(DEFAULT_CONFIG());
  if (!text) return std::nullopt;
  auto parsed = brevane::text::parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  std::string value = trimmed(it->get<std::string>());
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

std::pair<std::string, std::string> _host_port(std::string_view url, int default_port) {
  std::string full(url);
  // A bare "localhost:8080" gets a scheme first, so the code below can rely on "//" being present.
  // Such a URL without a port then resolves to 80, like any http URL.
  if (full.find("//") == std::string::npos) full = "http://" + full;
  const auto slashes = full.find("//");
  const std::string scheme =
      slashes > 0 && full[slashes - 1] == ':' ? brevane::text::ascii_lower(full.substr(0, slashes - 1)) : "";
  std::string authority = full.substr(slashes + 2);
  // The path, query and fragment must go before the search for '@', or an '@' inside a path would
  // be taken for the end of the user part.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  std::string port_text;
  // An IPv6 address contains colons, so for a bracketed host the port is looked for only after the
  // closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  host = brevane::text::ascii_lower(host);
  if (host.empty()) host = "127.0.0.1";
  if (port_text.empty()) {
    // The client sends its requests to the URL as written, so it reaches the
    // scheme's own port; the server must listen there.
    const int port = scheme == "https" ? 443 : scheme == "http" ? 80 : default_port;
    return {host, std::to_string(port)};
  }
  // The limit of five digits keeps strtol well within range; "99999" still passes here and is
  // rejected by the range check below. Signs and spaces count as non-digits, leaving port at -1.
  const bool digits = port_text.find_first_not_of("0123456789") == std::string::npos && port_text.size() <= 5;
  const long port = digits ? std::strtol(port_text.c_str(), nullptr, 10) : -1;
  if (port < 0 || port > 65535) throw std::invalid_argument("Port could not be cast to integer value as '" + port_text + "'");
  return {host, std::to_string(port == 0 ? default_port : port)};
}

// The program is checked before the role, so a missing binary is reported even for an unknown
// role. The error_code overload of exists reports a failed check as false, which leads to the same
// not-found message and no filesystem exception.
std::vector<std::string> build_cmd(const std::string& role) {
  const fs::path program = resolve_llama_server();
  std::error_code ec;
  if (!fs::exists(program, ec)) throw brevane::runtime::ExitRequest(1, not_found_message());
  const std::string ngl = env_or("ZURAZA_LLM_NGL", "0");
  const LlmSettings& settings = llm_settings();
  if (role == "chat") {
    auto [host, port] = _host_port(settings.CHAT_URL, CHAT_PORT);
    return {program.string(), "-hf", model_ref("ZURAZA_LLM_HF", "chat_hf", DEFAULT_CHAT_HF), "--host", host,
            "--port", port, "-c", env_or("ZURAZA_LLM_CTX", "8192"), "-ngl", ngl, "--parallel",
            env_or("ZURAZA_LLM_PARALLEL", "1"), "--jinja"};
  }
  if (role == "embed") {
    auto [host, port] = _host_port(settings.EMBED_URL, EMBED_PORT);
    // One value feeds both -b and -ub. llama-server needs a pooled embedding input to fit in one
    // physical batch, so the physical size is raised together with the logical one.
    const std::string nbatch = env_or("ZURAZA_EMBED_NBATCH", "8192");
    return {program.string(), "-hf", model_ref("ZURAZA_EMBED_HF", "embed_hf", DEFAULT_EMBED_HF), "--embeddings",
            "--host", host, "--port", port, "-c", env_or("ZURAZA_LLM_CTX", "512"), "-ngl", ngl, "-b", nbatch,
            "-ub", nbatch, "--pooling", "mean", "-lv", "1"};
  }
  throw brevane::runtime::ExitRequest(1, "unknown role '" + role + "' (use chat|embed)");
}

namespace {

// The running server's entry in the application folder's services.json,
// named after its role, for as long as the launcher runs.
class Publication {
 public:
  // Publishing is optional: a failure is reported and the server still starts. Resetting app_dir_
  // then tells the destructor that there is nothing to withdraw.
  Publication(std::string role, const std::string& url) : role_(std::move(role)) {
    try {
      app_dir_ = brevane::portable::app_dir_from_env_or_exe();
      if (app_dir_) brevane::discovery::write_service(*app_dir_, role_, url);
    } catch (const std::exception& e) {
      std::cerr << "serve.llama_server: could not publish the " << role_ << " server: " << e.what() << std::endl;
      app_dir_.reset();
    }
  }
  // Exceptions are caught because one leaving a destructor would terminate the process.
  ~Publication() {
    try {
      if (app_dir_) brevane::discovery::remove_own(*app_dir_, {role_});
    } catch (const std::exception& e) {
      std::cerr << "serve.llama_server: could not withdraw the " << role_ << " server: " << e.what() << std::endl;
    }
  }
  // A copy would withdraw the entry when it died, while the original still stood for a running
  // server.
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

 private:
  std::string role_;
  std::optional<fs::path> app_dir_;
};

std::string listen_url(const std::string& role) {
  const LlmSettings& settings = llm_settings();
  auto [host, port] = role == "chat" ? _host_port(settings.CHAT_URL, CHAT_PORT) : _host_port(settings.EMBED_URL, EMBED_PORT);
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

int main() {
  brevane::runtime::ArgParser parser("serve.llama_server");
  parser.add_positional("role", {"chat", "embed"});
  parser.add_flag("--print", "print the command and exit");
  const auto& argv = brevane::runtime::process_argv();
  // Drops the program name; an argument vector without further words gives an empty range.
  const auto args = parser.parse(std::vector<std::string>(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end()));
  const auto cmd = build_cmd(*args.value("role"));
  // Flushed before the child starts, so the command line appears ahead of the server's own output.
  std::cout << joined(cmd) << "\n" << std::flush;
  if (args.flag("print")) return 0;
  // Declared after the --print exit, so printing publishes nothing. It has to be a named object: a
  // temporary would be destroyed, and the entry withdrawn, before the server ran.
  const Publication published(*args.value("role"), listen_url(*args.value("role")));
  return brevane::process_manager::call_hidden(cmd);
}

}  // namespace serve::model_server
