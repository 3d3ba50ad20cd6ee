#include "runner_service/com/client.h"

#include "runner_service/com/connection.h"
#include "runner_service/simulator/faults.h"
#include "runner_service/simulator/server.h"

#include "brevane/process/child.h"
#include "brevane/runtime/environment.h"
#include "brevane/runtime/portable.h"
#include "brevane/text/files.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <system_error>

#include <fstream>
#include <thread>

namespace runner_service::com {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = LineChannel::Clock;

// The import error of a machine without the COM client.
constexpr const char* MISSING_TEXT = "No module named 'win32com'";
// How often an attach retries while the simulator starts.
constexpr auto START_POLL = std::chrono::milliseconds(20);
// A simulator start that has not answered by then is tried again (the last
// one may have found a dying simulator still holding the folder's lock).
constexpr auto RESTART_PERIOD = std::chrono::milliseconds(500);
// Control requests (ping, reset, stop) to a running simulator.
constexpr auto CONTROL_LIMIT = std::chrono::seconds(10);

std::chrono::milliseconds seconds_setting(const char* name, std::chrono::milliseconds fallback) {
  auto text = brevane::runtime::process_env(name);
  if (!text) return fallback;
  try {
    double s = std::stod(*text);
    if (s > 0) return std::chrono::milliseconds(static_cast<long long>(s * 1000));
  } catch (const std::exception&) {
  }
  return fallback;  // unparsable: the default
}

bool simulator_switched_on() {
  auto value = brevane::runtime::process_env(SIMULATOR_SWITCH);
  return !value || brevane::runtime::switch_on(*value);
}

bool simulator_start_allowed() {
  auto value = brevane::runtime::process_env(SIMULATOR_START_SWITCH);
  return !value || brevane::runtime::switch_on(*value);
}

fs::path error_log(const SimulatorEndpoint& endpoint) { return endpoint.state_dir / "simulator.err.log"; }

// The first line the last simulator start wrote on its standard error.
std::string first_error_line(const SimulatorEndpoint& endpoint) {
  std::ifstream in(error_log(endpoint));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
  }
  return "";
}

ComError start_failure(const SimulatorEndpoint& endpoint) {
  const std::string line = first_error_line(endpoint);
  const std::string text = hresult_message(CO_E_SERVER_EXEC_FAILURE);
  return ComError(CO_E_SERVER_EXEC_FAILURE, line.empty() ? text : text + ": " + line);
}

// This process's lifeline: a pipe whose write end only this process holds
// (close-on-exec, never handed to a child), so its read end reaches end of
// file once the process has ended, however it ended (SIGKILL included). A
// simulator started here gets the read end and ends with it. Made once, never
// changed, kept for the process's life.
int lifeline_read_end() {
  struct Lifeline {
    brevane::process_manager::UniqueFd read, write;
    Lifeline() {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  };
  static const Lifeline lifeline;
  return lifeline.read.get();
}

brevane::process_manager::Child start_simulator(const SimulatorEndpoint& endpoint) {
  using namespace brevane::process_manager;
  StartOptions options = hidden_kwargs(/*new_process_group=*/true);
  fs::create_directories(endpoint.state_dir);
  UniqueFd log(::open(error_log(endpoint).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // No inherited stream: a worker child's pipes must reach end of file when it exits.
  options.stdin_stream = Stream::null();
  options.stdout_stream = Stream::null();
  options.stderr_stream = log ? Stream::from_fd(log.get()) : Stream::null();
  options.close_fds = true;
  options.pass_fds = {lifeline_read_end()};
  return Child::spawn({endpoint.executable.string(), "--state-dir", endpoint.state_dir.string(), "--kb-dir",
                       endpoint.kb_dir.string(), "--lifeline-fd", "3"},
                      options, /*new_process_group=*/true);
}

// A simulator this call started; it runs on by itself once the call is done.
struct StartedSimulator {
  std::optional<brevane::process_manager::Child> child;
  ~StartedSimulator() {
    if (child) child->detach();
  }
  // True when it has ended with a failure (a status 0 means another one serves the folder).
  bool failed() {
    if (!child) return false;
    const auto status = child->poll();
    return status && *status != 0;
  }
};

// A connection to the running simulator, or nothing when none answers.
std::shared_ptr<Connection> connect_running(const SimulatorEndpoint& endpoint, const ClientLimits& limits) {
  auto channel = LineChannel::connect(endpoint.socket);
  if (!channel) return nullptr;
  return std::make_shared<Connection>(std::move(*channel), limits);
}

}  // namespace

SimulatorEndpoint endpoint_for(const fs::path& app_dir) {
  SimulatorEndpoint e;
  e.app_dir = app_dir;
  e.state_dir = app_dir / ".tmp" / "zuraza-simulator";
  const bool objects_only = brevane::runtime::process_env(SIMULATOR_DOOR_SETTING).value_or("") == "objects";
  e.socket = e.state_dir / (objects_only ? simulator::OBJECTS_SOCKET : simulator::CONTROL_SOCKET);
  e.executable = app_dir / "brevane-runtime" / SIMULATOR_EXE_NAME;
  // The knowledge base the services use: ZURAZA_KB when set.
  const auto kb = brevane::runtime::process_env("ZURAZA_KB");
  e.kb_dir = kb && !kb->empty() ? fs::absolute(*kb) : app_dir / "data";
  e.faults_file = e.state_dir / "faults.json";
  return e;
}

std::optional<SimulatorEndpoint> current_endpoint() {
  auto app = brevane::portable::app_dir_from_env_or_exe();
  if (!app) {
    // The runtime and the test programs sit one folder below the application folder.
    fs::path parent = brevane::portable::executable_dir().parent_path();
    if (brevane::portable::is_app_dir(parent)) app = parent;
  }
  if (!app) return std::nullopt;
  return endpoint_for(*app);
}

std::optional<std::string> com_client_missing() {
  if (!simulator_switched_on()) return std::string(MISSING_TEXT);
  auto endpoint = current_endpoint();
  if (!endpoint || !brevane::text::path_exists(endpoint->executable)) return std::string(MISSING_TEXT);
  return std::nullopt;
}

ClientLimits limits_from_env() {
  ClientLimits limits;
  limits.attach = seconds_setting(ATTACH_TIMEOUT_SETTING, limits.attach);
  limits.call = seconds_setting(CALL_TIMEOUT_SETTING, limits.call);
  return limits;
}

Dispatch dispatch(const std::string& prog_id) {
  if (auto missing = com_client_missing()) throw ClientMissing(*missing);
  return dispatch(prog_id, *current_endpoint(), limits_from_env());
}

namespace {

// A connection to the folder's simulator, started when none answers (unless
// starting is switched off) and waited for until `deadline`.
std::shared_ptr<Connection> connect_or_start(const SimulatorEndpoint& endpoint, const ClientLimits& limits,
                                             Clock::time_point deadline) {
  const bool may_start = simulator_start_allowed();
  StartedSimulator started;
  std::optional<Clock::time_point> last_start;
  while (true) {
    if (auto connection = connect_running(endpoint, limits)) return connection;
    if (!may_start) throw start_failure(endpoint);
    if (started.failed()) throw start_failure(endpoint);
    if (!last_start || Clock::now() - *last_start > RESTART_PERIOD) {
      if (started.child) started.child->detach();
      try {
        started.child = start_simulator(endpoint);
      } catch (const std::exception&) {
        throw ComError(CO_E_SERVER_EXEC_FAILURE);
      }
      last_start = Clock::now();
    }
    if (Clock::now() >= deadline) throw ComError(CO_E_SERVER_EXEC_FAILURE);
    std::this_thread::sleep_for(START_POLL);
  }
}

}  // namespace

Dispatch dispatch(const std::string& prog_id, const SimulatorEndpoint& endpoint, const ClientLimits& limits) {
  if (simulator::read_faults(brevane::runtime::process_env, endpoint.faults_file).absent)
    throw ComError(CO_E_CLASSSTRING);
  const auto deadline = Clock::now() + limits.attach;
  while (true) {
    auto connection = connect_or_start(endpoint, limits, deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    try {
      Json answer = connection->request({{"op", "attach"}, {"prog_id", prog_id}},
                                        std::max(left, std::chrono::milliseconds(1)), CO_E_SERVER_EXEC_FAILURE);
      return from_wire(answer.value("value", Json()), connection).as_dispatch();
    } catch (const ComError& e) {
      if (e.hresult() != RPC_E_DISCONNECTED) throw;  // a simulator that is going away: start anew
    }
    if (Clock::now() >= deadline) throw ComError(CO_E_SERVER_EXEC_FAILURE);
    std::this_thread::sleep_for(START_POLL);
  }
}

void ensure_simulator(const SimulatorEndpoint& endpoint, const ClientLimits& limits) {
  connect_or_start(endpoint, limits, Clock::now() + limits.attach);
}

void reset_simulator(const SimulatorEndpoint& endpoint, const ClientLimits& limits) {
  if (auto connection = connect_running(endpoint, limits)) connection->request({{"op", "reset"}}, CONTROL_LIMIT, RPC_E_TIMEOUT);
}

std::optional<long> simulator_pid(const SimulatorEndpoint& endpoint, const ClientLimits& limits) {
  auto connection = connect_running(endpoint, limits);
  if (!connection) return std::nullopt;
  try {
    return connection->request({{"op", "ping"}}, CONTROL_LIMIT, RPC_E_TIMEOUT).value("pid", 0L);
  } catch (const ClientError&) {
    return std::nullopt;
  }
}

void stop_simulator(const SimulatorEndpoint& endpoint, const ClientLimits& limits) {
  auto pid = simulator_pid(endpoint, limits);
  auto connection = connect_running(endpoint, limits);
  if (!pid || !connection) return;
  // Its end is seen at once through its process descriptor, opened before it is asked to go.
  const auto process = brevane::process_manager::process_fd(static_cast<pid_t>(*pid));
  try {
    connection->request({{"op", "stop"}}, CONTROL_LIMIT, RPC_E_TIMEOUT);
  } catch (const ClientError&) {
    // it may go before it answers
  }
  if (!process) return;
  pollfd entry{process.get(), POLLIN, 0};
  const int limit_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(CONTROL_LIMIT).count());
  while (::poll(&entry, 1, limit_ms) < 0 && errno == EINTR) {
  }
}

fs::path gencache_dir(const SimulatorEndpoint& endpoint) { return endpoint.app_dir / ".tmp" / "gen_py"; }

}  // namespace runner_service::com
