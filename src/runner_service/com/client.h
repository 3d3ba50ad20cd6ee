// The COM client stand-in's door to the ZURAZA simulator: whether a COM
// client exists here at all, and the attach that gives the application
// object, starting the simulator on demand the way COM starts an
// out-of-process server.
//
//   if (auto why = com_client_missing()) report(*why);
//   Dispatch app = dispatch("ZURAZA.Application.7");
//
// One simulator serves one application folder: its socket and state live
// under <app>/.tmp/zuraza-simulator/, so two application folders never share
// one, and its documents stay while it runs, across attaches and processes,
// until reset_simulator or stop_simulator. A simulator ends with the process
// that started it (a runner, however that ends): it watches a pipe only that
// process holds open. The simulator is on unless
// ZURAZA_SIMULATOR is "0", "false", "no" or "off"; then there is no COM
// client. Every wait has a time limit (ClientLimits); a call that runs out
// of it fails with ComError RPC_E_TIMEOUT. Thread-safe.
#pragma once

#include "runner_service/com/dispatch.h"
#include "runner_service/com/errors.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace runner_service::com {

// The switch that turns the simulator, and with it the COM client, off.
inline constexpr const char* SIMULATOR_SWITCH = "ZURAZA_SIMULATOR";
// Overrides the time limit of each call on the application, in seconds.
inline constexpr const char* CALL_TIMEOUT_SETTING = "ZURAZA_COM_CALL_TIMEOUT_S";
// Overrides the time limit of an attach (simulator start included), in seconds.
inline constexpr const char* ATTACH_TIMEOUT_SETTING = "ZURAZA_COM_ATTACH_TIMEOUT_S";
// "0" (or off, false, no): this process never starts the simulator; an attach
// without a running one fails at once. Set for worker children.
inline constexpr const char* SIMULATOR_START_SWITCH = "ZURAZA_SIMULATOR_START";
// "objects": this process reaches the simulator through its object door
// (simulator/server.h), where only object calls are served. Set for worker
// children, whose agent code must never stop or reset the shared simulator.
inline constexpr const char* SIMULATOR_DOOR_SETTING = "ZURAZA_SIMULATOR_DOOR";
// The simulator executable beside the runtime executable.
inline constexpr const char* SIMULATOR_EXE_NAME = "zuraza-simulator";

struct ClientLimits {
  std::chrono::milliseconds attach{std::chrono::seconds(20)};
  std::chrono::milliseconds call{std::chrono::seconds(30)};
};

// Where one application folder's simulator lives.
struct SimulatorEndpoint {
  std::filesystem::path app_dir;
  std::filesystem::path state_dir;  // <app>/.tmp/zuraza-simulator
  std::filesystem::path socket;     // <state_dir>/sim.sock, or objects.sock for an object-door process
  std::filesystem::path executable; // <app>/brevane-runtime/zuraza-simulator
  std::filesystem::path kb_dir;     // ZURAZA_KB when set, else <app>/data
  std::filesystem::path faults_file;// <state_dir>/faults.json, the fault switches read on every call
};

SimulatorEndpoint endpoint_for(const std::filesystem::path& app_dir);
// The endpoint of this process's application folder (ZURAZA_APP_DIR,
// BREVANE_HOME, the executable's folder or the one above it); nothing when
// there is none.
std::optional<SimulatorEndpoint> current_endpoint();

// Nothing when the COM client can be used; else the import error's text
// ("No module named 'win32com'"). Reads the switch on every call.
std::optional<std::string> com_client_missing();

// The limits from the environment (the two settings above), else defaults.
ClientLimits limits_from_env();

// Attaches to the application of `prog_id`, starting the simulator when it
// does not run. Throws ClientMissing without a COM client, ComError
// CO_E_CLASSSTRING for an unknown ProgID or an absent application, and
// ComError CO_E_SERVER_EXEC_FAILURE / RPC_E_TIMEOUT when the simulator does
// not start or answer within the attach limit.
Dispatch dispatch(const std::string& prog_id);
Dispatch dispatch(const std::string& prog_id, const SimulatorEndpoint& endpoint, const ClientLimits& limits);

// Starts the folder's simulator when none answers and waits until it does
// (within limits.attach). Throws ComError CO_E_SERVER_EXEC_FAILURE, whose
// message carries the simulator's own first error line when it ended.
void ensure_simulator(const SimulatorEndpoint& endpoint, const ClientLimits& limits);

// Closes every document of a running simulator (no-op when none runs).
void reset_simulator(const SimulatorEndpoint& endpoint, const ClientLimits& limits = {});
// Ends a running simulator and waits for it to go (no-op when none runs).
void stop_simulator(const SimulatorEndpoint& endpoint, const ClientLimits& limits = {});
// The process id of the running simulator, when one answers.
std::optional<long> simulator_pid(const SimulatorEndpoint& endpoint, const ClientLimits& limits = {});

// The generated-wrapper cache folder of the Python COM client
// (win32com.__gen_path__): <app>/.tmp/gen_py.
std::filesystem::path gencache_dir(const SimulatorEndpoint& endpoint);

}  // namespace runner_service::com
