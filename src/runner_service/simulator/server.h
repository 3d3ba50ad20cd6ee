// The simulator process: one per application folder, serving the line
// protocol of the COM client stand-in on <state_dir>/sim.sock.
//
//   zuraza-simulator --state-dir /app/.tmp/zuraza-simulator --kb-dir /app/data
//
// Protocol: each request is one JSON object on one line and gets one answer
// line: "attach" {prog_id}, "get" / "put" / "call" {handle, interface, name,
// args | value}, "cast" {handle, target}, "members" {interface}, "reset",
// "ping" and "stop" (see world.h for the answers). Connections are served on
// threads of their own and their requests one at a time against one World.
//
// Two doors, both sockets usable by the owner only: the control door
// (sim.sock) serves everything; the object door (objects.sock) serves the
// object calls (attach, get, put, call, cast, members) and answers every
// other request (reset, ping, stop, anything else) with E_ACCESSDENIED. A
// worker child reaches the simulator through the object door only, so the
// agent code it runs can drive the application but never stop or reset the
// simulator that every run shares.
//
// Lifetime: a second simulator for the same folder exits at once (a lock
// file decides); the simulator ends on "stop", by itself when its socket
// file disappears (its application folder was removed), and with the process
// that started it when given its lifeline (--lifeline-fd: a pipe's read end
// that reaches end of file once that process has ended).
//
// Memory: the world holds at most memory_limit_bytes (ZURAZA_SIMULATOR_MEMORY_MB
// of the starter's environment); a call past it fails with E_OUTOFMEMORY and
// the simulator serves on.
#pragma once

#include "runner_service/simulator/memory_budget.h"

#include <cstddef>
#include <filesystem>
#include <optional>

namespace runner_service::simulator {

inline constexpr const char* CONTROL_SOCKET = "sim.sock";
inline constexpr const char* OBJECTS_SOCKET = "objects.sock";

// Which door a connection came through.
enum class Door { control, objects };

struct ServerOptions {
  std::filesystem::path state_dir;
  std::filesystem::path kb_dir;
  std::optional<int> lifeline_fd{};
  std::size_t memory_limit_bytes = MemoryBudget::DEFAULT_LIMIT_BYTES;
};

// Serves until stopped; returns the process exit status (0, or 1 when the
// knowledge base or the socket cannot be set up).
int run_simulator(const ServerOptions& options);

}  // namespace runner_service::simulator
