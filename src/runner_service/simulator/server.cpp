#include "runner_service/simulator/server.h"

#include "runner_service/simulator/faults.h"
#include "runner_service/simulator/hresults.h"
#include "runner_service/simulator/line_channel.h"
#include "runner_service/simulator/world.h"

#include "brevane/runtime/environment.h"
#include "brevane/text/json_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace runner_service::simulator {
namespace {

using brevane::process_manager::UniqueFd;

// How often the simulator checks that its socket file is still there.
constexpr auto SOCKET_WATCH_PERIOD = std::chrono::milliseconds(500);

struct Shared {
  World world;
  std::mutex world_lock;
  std::filesystem::path faults_file;
};

// Answers one request; hangs and slow attaches wait outside the world's lock
// so that a reset or stop still gets through.
constexpr const char* BAD_REQUEST = R"({"ok": false, "error": "com", "hresult": -2147467259, "message": "Unspecified error"})";

// The request's operation; empty when the line is no request.
std::string operation(const std::optional<Json>& request) {
  if (!request || !request->is_object() || !request->contains("op") || !(*request)["op"].is_string()) return "";
  return (*request)["op"].get<std::string>();
}

// The operations on the application's objects: all the object door serves.
bool is_object_call(const std::string& op) {
  return op == "attach" || op == "get" || op == "put" || op == "call" || op == "cast" || op == "members";
}

const std::string& access_denied() {
  static const std::string text = brevane::text::dumps(
      Json{{"ok", false}, {"error", "com"}, {"hresult", E_ACCESSDENIED}, {"message", hresult_message(E_ACCESSDENIED)}});
  return text;
}

std::string answer(Shared& shared, const std::string& line, Door door) {
  auto request = brevane::text::parse_json_text(line);
  std::string op = operation(request);
  if (op.empty()) return BAD_REQUEST;
  if (door == Door::objects && !is_object_call(op)) return access_denied();
  Faults faults = read_faults(brevane::runtime::process_env, shared.faults_file);
  auto seconds = [](double s) { return std::chrono::duration<double>(s); };
  if (op == "attach" && faults.attach_delay_s > 0) std::this_thread::sleep_for(seconds(faults.attach_delay_s));
  if (faults.hang_s > 0 && op != "ping" && op != "reset" && op != "stop" && op != "attach")
    std::this_thread::sleep_for(seconds(faults.hang_s));
  std::lock_guard<std::mutex> lock(shared.world_lock);
  return brevane::text::dumps(shared.world.handle(*request, faults));
}

void serve_connection(Shared& shared, UniqueFd fd, Door door) {
  LineChannel channel(std::move(fd));
  while (true) {
    auto [status, line] = channel.receive(std::nullopt);
    if (status != LineChannel::Status::ok) return;
    if (door == Door::control && line.find("\"stop\"") != std::string::npos &&
        operation(brevane::text::parse_json_text(line)) == "stop") {
      channel.send(R"({"ok": true})", std::nullopt);
      std::_Exit(0);
    }
    std::string reply;
    try {
      reply = answer(shared, line, door);
    } catch (const std::exception&) {
      reply = BAD_REQUEST;  // a request no handler expected must not end the simulator
    }
    if (channel.send(reply, std::nullopt) != LineChannel::Status::ok) return;
  }
}

// Ends the process once the socket file is gone or replaced.
void watch_socket(const std::filesystem::path& socket, ino_t inode) {
  while (true) {
    std::this_thread::sleep_for(SOCKET_WATCH_PERIOD);
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || st.st_ino != inode) std::_Exit(0);
  }
}

// Ends the process once the starter's lifeline reaches end of file (nobody
// ever writes on it).
void watch_lifeline(int fd) {
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  std::_Exit(0);
}

// Serves every connection of one door, each on a thread of its own.
[[noreturn]] void accept_loop(Shared& shared, UniqueFd listener, Door door) {
  while (true) {
    int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      std::_Exit(1);
    }
    std::thread(serve_connection, std::ref(shared), UniqueFd(client), door).detach();
  }
}

// Holds the folder's lock for the process lifetime; false when another
// simulator holds it.
bool take_lock(const std::filesystem::path& state_dir) {
  int fd = ::open((state_dir / "sim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock lives as long as the process
}

}  // namespace

int run_simulator(const ServerOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.state_dir, ec);
  std::filesystem::permissions(options.state_dir, std::filesystem::perms::owner_all, ec);  // the owner's alone
  if (!take_lock(options.state_dir)) return 0;  // another simulator serves this folder
  std::unique_ptr<Shared> shared;
  UniqueFd listener, objects_listener;
  const auto socket = options.state_dir / CONTROL_SOCKET;
  try {
    shared.reset(new Shared{World(TypeModel::load(options.kb_dir), options.memory_limit_bytes), {}, options.state_dir / "faults.json"});
    objects_listener = listen_at(options.state_dir / OBJECTS_SOCKET);
    listener = listen_at(socket);
  } catch (const std::exception& e) {
    std::cerr << "zuraza-simulator: " << e.what() << "\n";
    return 1;
  }
  std::ofstream(options.state_dir / "sim.pid") << ::getpid() << "\n";
  struct stat st {};
  ::stat(socket.c_str(), &st);
  std::thread(watch_socket, socket, st.st_ino).detach();
  if (options.lifeline_fd) std::thread(watch_lifeline, *options.lifeline_fd).detach();
  std::thread(accept_loop, std::ref(*shared), std::move(objects_listener), Door::objects).detach();
  accept_loop(*shared, std::move(listener), Door::control);
}

}  // namespace runner_service::simulator
