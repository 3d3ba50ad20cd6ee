// The real runtime executable serving `serve.run_server context --port 0`
// as a child process, over an application folder of its own: the test reads
// the URL from its services.json, talks HTTP to it, and stops it (the child
// is killed when the object ends).
#pragma once

#include "brevane/process/process_manager.h"
#include "brevane/net/client/http_client.h"
#include "testing/temp_dir.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace serve::api::testing {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class LaunchedService {
 public:
  struct Options {
    bool with_knowledge_base = true;
    std::map<std::string, std::string> env{};
    std::vector<std::string> args{"context", "--port", "0"};
    // The discovery entry whose URL wait_for_url answers.
    std::string entry = "context";
    // Links the build's brevane-runtime folder into the application folder,
    // so that it is a compiled application folder (workers, simulator).
    bool with_runtime_link = false;
    // Serve for this application folder instead of a fresh one (another
    // launched service's, say); the output files stay in the fresh one.
    std::optional<fs::path> app_dir{};
    // Words run in front of the runtime (for example setpriv and its options).
    std::vector<std::string> prefix{};
  };

  explicit LaunchedService(Options options);
  ~LaunchedService();

  const fs::path& app_dir() const { return app_dir_; }
  fs::path services_file() const { return app_dir_ / ".tmp" / "run" / "services.json"; }
  fs::path event_log(const std::string& service = "hosted") const {
    return app_dir_ / ".tmp" / "logs" / (service + "_events.jsonl");
  }
  ordered_json services() const;
  // The X-Admin-Token header with the admin token the service published.
  brevane::net::Headers admin_header() const;
  std::vector<ordered_json> events(const std::string& service = "hosted") const;

  // Waits until the discovery file names the context service; its URL.
  std::string wait_for_url(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The exit status once the child ends within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return child_->pid(); }
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  testing_support::TempDir app_;
  fs::path app_dir_;
  std::string entry_;
  std::optional<brevane::process_manager::Child> child_;
};

// One request written to a plain TCP connection and the raw answer read back
// until the server closes it (or `timeout` passes).
std::string raw_exchange(const std::string& base_url, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The status code of a raw HTTP answer ("HTTP/1.1 413 ..." -> 413), 0 when none.
int raw_status(const std::string& answer);

inline std::string read_all_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline LaunchedService::LaunchedService(Options options)
    : app_dir_(options.app_dir.value_or(app_.path())), entry_(options.entry) {
  if (options.with_knowledge_base && !options.app_dir) {
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", app_.path() / "data");
  }
  if (options.with_runtime_link && !options.app_dir) {
    fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), app_.path() / "brevane-runtime");
  }
  auto env = brevane::process_manager::current_environment();
  for (auto it = env.begin(); it != env.end();) {
    it = it->first.rfind("ZURAZA_", 0) == 0 ? env.erase(it) : std::next(it);
  }
  env["ZURAZA_APP_DIR"] = app_dir_.string();
  for (const auto& [name, value] : options.env) env[name] = value;

  std::vector<std::string> cmd = options.prefix;
  cmd.insert(cmd.end(), {BREVANE_RUNTIME_EXE, "serve.run_server"});
  cmd.insert(cmd.end(), options.args.begin(), options.args.end());
  cmd.push_back("--app-dir");
  cmd.push_back(app_dir_.string());

  const int out = ::open((app_.path() / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open((app_.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  brevane::process_manager::StartOptions start;
  start.env = env;
  start.stdin_stream = brevane::process_manager::Stream::null();
  start.stdout_stream = brevane::process_manager::Stream::from_fd(out);
  start.stderr_stream = brevane::process_manager::Stream::from_fd(err);
  child_.emplace(brevane::process_manager::popen_hidden(cmd, start, {.new_process_group = true}));
  ::close(out);
  ::close(err);
}

inline LaunchedService::~LaunchedService() = default;  // the Child kills a running process group

inline ordered_json LaunchedService::services() const {
  const std::string text = read_all_file(services_file());
  if (text.empty()) return ordered_json::object();
  return ordered_json::parse(text, nullptr, false);
}

inline brevane::net::Headers LaunchedService::admin_header() const {
  return {{"X-Admin-Token", services().value(entry_, ordered_json::object()).value("admin_token", "")}};
}

inline std::vector<ordered_json> LaunchedService::events(const std::string& service) const {
  std::vector<ordered_json> lines;
  std::ifstream in(event_log(service));
  for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
  return lines;
}

inline std::string LaunchedService::wait_for_url(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const ordered_json entries = services();
    if (entries.is_object() && entries.contains(entry_)) return entries[entry_]["url"].get<std::string>();
    if (child_->poll()) throw std::runtime_error("the service ended: " + stderr_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the service published no URL: " + stderr_text());
}

inline std::optional<int> LaunchedService::wait_for_exit(std::chrono::milliseconds timeout) {
  return child_->wait_for(timeout);
}

inline std::string LaunchedService::stdout_text() const { return read_all_file(app_.path() / "stdout.txt"); }
inline std::string LaunchedService::stderr_text() const { return read_all_file(app_.path() / "stderr.txt"); }

inline std::string raw_exchange(const std::string& base_url, const std::string& request, std::chrono::milliseconds timeout) {
  const auto colon = base_url.rfind(':');
  const int port = std::stoi(base_url.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string answer;
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 50) < 0) break;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0) sent = request.size();  // the server closed; read what it answered
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

inline int raw_status(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

}  // namespace serve::api::testing
