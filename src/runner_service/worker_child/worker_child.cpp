#include "runner_service/worker_child/worker_child.h"

#include "brevane/text/json_text.h"
#include "runner_service/com/python_modules.h"
#include "runner_service/confinement/confine.h"
#include "runner_service/guard/script_guard.h"
#include "runner_service/python_code/python_code.h"
#include "runner_service/worker_child/page_warmup.h"
#include "runner_service/worker/control_channel.h"
#include "runner_service/worker_child/child_script.h"
#include "runner_service/zuraza/introspection.h"
#include "runner_service/zuraza/zuraza.h"
#include "serve/python/interpreter.h"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace runner_service::worker_child {

namespace py = pybind11;
namespace pm = brevane::process_manager;

namespace {

// Agent code imports nothing, and the child's own code only the standard
// library and the COM client's built-in modules: no site-packages.
constexpr serve::python::StartOptions CHILD_INTERPRETER{.import_site = false};

constexpr const char* USAGE =
    "usage: runner_service.worker_child [-h] --job-file JOB_FILE [--result-fd FD] [--parent-pid PID]";

std::optional<std::string> option_value(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].rfind(name + "=", 0) == 0) return args[i].substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<int> integer_option(const std::vector<std::string>& args, const std::string& name) {
  const auto text = option_value(args, name);
  if (!text) return std::nullopt;
  try {
    return std::stoi(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The confinement plan of the job file; nothing when it names none (or the
// file is unreadable, which the script side reports).
std::optional<confinement::ConfinementPlan> plan_of(const std::string& job_file) {
  std::ifstream in(job_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto job = brevane::text::parse_json_text(text.str());
  if (!job || !job->is_object() || !job->contains("confinement")) return std::nullopt;
  return confinement::ConfinementPlan::from_json((*job)["confinement"]);
}

// Writes all of `text` to `fd`; false when the descriptor refuses it.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Where the one result line goes and how the child is confined: with the
// system-call filters it built for itself before its job came, or (without
// them) building them then.
struct ChildChannel {
  int result_fd = STDOUT_FILENO;
  std::optional<confinement::ConfinementPlan> plan;
  GuardFactory guard = guard::python_guard;
  std::optional<confinement::SyscallFilterProgram> filters{};
};

com::Dispatch native(const py::handle& app) {
  auto dispatch = com::dispatch_from_python(app.ptr());
  if (!dispatch) throw py::type_error("the application is not an object of the COM client");
  return *dispatch;
}

py::object to_python(const nlohmann::ordered_json& value) {
  return py::module_::import("json").attr("loads")(brevane::text::dumps(value));
}

// The native operations the script side calls: setup failures as texts, the
// state as a dict, the confinement, the result line.
py::dict native_operations(const ChildChannel& channel) {
  py::dict ops;
  ops["confine"] = py::cpp_function([plan = channel.plan, filters = channel.filters] {
    if (plan) confinement::confine(*plan, filters);
  });
  ops["emit"] = py::cpp_function([fd = channel.result_fd](const std::string& line) {
    if (!write_all(fd, line)) throw std::runtime_error("cannot write the result line");
  });
  ops["apply_setup"] = py::cpp_function([](py::handle app, std::vector<std::string> steps) {
    std::vector<std::string> failures;
    for (const auto& result : zuraza::apply_setup(native(app), steps)) {
      if (!result.ok()) failures.push_back(result.step + ": " + result.detail);
    }
    return failures;
  });
  ops["state"] = py::cpp_function([](py::handle app) { return to_python(zuraza::state(native(app))); });
  ops["introspect"] = py::cpp_function([](py::handle app, const std::string& expression) {
    return to_python(zuraza::introspect_expression(app.ptr(), expression));
  });
  ops["guard"] = channel.guard();
  ops["prog_id"] = zuraza::PROG_ID;
  ops["max_value_json_chars"] = MAX_VALUE_JSON_CHARS;
  ops["max_value_repr_chars"] = worker::MAX_VALUE_REPR_CHARS;
  ops["max_value_depth"] = MAX_VALUE_DEPTH;
  return ops;
}

// The child's code compiled into a scope of its own (its imports done), or
// nothing when that fails (the COM client missing...), the error written on
// standard error. Holds the GIL.
std::optional<py::dict> prepared_scope() {
  try {
    py::dict scope;
    py::module_ builtins = py::module_::import("builtins");
    scope["__builtins__"] = builtins;
    PyObject* code = python_code::compiled_code(CHILD_SCRIPT, CHILD_SCRIPT_FILENAME);
    if (!code) throw py::error_already_set();
    builtins.attr("exec")(py::reinterpret_steal<py::object>(code), scope);
    return scope;
  } catch (py::error_already_set& e) {
    std::cerr << e.what() << std::endl;
    return std::nullopt;
  }
}

// One job in a prepared scope; the exit status. Holds the GIL.
int run_job(py::dict& scope, const std::string& job_file, const ChildChannel& channel) {
  try {
    return scope["main"](job_file, native_operations(channel)).cast<int>();
  } catch (py::error_already_set& e) {
    // The COM client missing, an exit request or an interrupt: no result line.
    if (e.matches(PyExc_SystemExit)) return 1;
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

int run_child(const std::string& job_file, const ChildChannel& channel) {
  serve::python::ensure_interpreter(CHILD_INTERPRETER);
  serve::python::GilLock gil;
  auto scope = prepared_scope();
  return scope ? run_job(*scope, job_file, channel) : 1;
}

int exit_status(int wait_status) {
  return WIFSIGNALED(wait_status) ? -WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// The system-call filters of this process, built while it waits for its
// job; nothing where the kernel takes none or they cannot be built (the
// confinement then builds them itself and reports what fails).
std::optional<confinement::SyscallFilterProgram> early_filters() {
  if (!confinement::seccomp_available()) return std::nullopt;
  try {
    return confinement::build_syscall_filter();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// In the forked child, once its job came: its own streams and its job
// folder; then the job as a cold child runs it. Never returns.
[[noreturn]] void run_forked(py::dict& scope, worker::Message& job, GuardFactory guard,
                             std::optional<confinement::SyscallFilterProgram> filters) {
  int status = 1;
  try {
    ::dup2(job.fds[1].get(), STDOUT_FILENO);
    ::dup2(job.fds[2].get(), STDERR_FILENO);
    const std::string job_file = job.record.value("job_file", "");
    if (::chdir(job.record.value("work_dir", "").c_str()) != 0) throw std::runtime_error("cannot enter the job folder");
    ChildChannel channel{job.fds[0].get(), plan_of(job_file), guard, std::move(filters)};
    status = run_job(scope, job_file, channel);
    py::module_::import("sys").attr("stdout").attr("flush")();
  } catch (const std::exception& e) {
    std::cerr << COMPONENT << ": " << e.what() << std::endl;
  }
  std::cerr.flush();
  ::_exit(status);
}

// What every forked child would otherwise do itself: the import that the
// check of the agent's code needs (ast, a few milliseconds). Holds the GIL;
// false with the error written.
bool prepare_for_forks() {
  try {
    py::module_::import("ast");
    return true;
  } catch (py::error_already_set& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
}

// The child of the next job, forked ahead of it: in its own group, dying
// with the prepared worker, its filters built and the pages it shares with
// the prepared worker made its own while it waits for the job on `jobs`. It
// holds nothing of any run until its job comes.
struct StandbyChild {
  pid_t pid = -1;
  pm::UniqueFd jobs;
};

// Waits for the child `pid` to end; its exit status.
int reap(pid_t pid) {
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return exit_status(wait_status);
}

// Whether a message waits on `fd` now.
bool readable_now(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

// Forks the standby child; nothing when fork fails. Holds the GIL.
std::optional<StandbyChild> fork_standby(py::dict& scope, int control_fd, pid_t server, GuardFactory guard) {
  auto [mine, theirs] = worker::control_pair();
  PyOS_BeforeFork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    PyOS_AfterFork_Child();
    mine.reset();
    ::close(control_fd);
    try {
      ::setpgid(0, 0);
      confinement::die_with_parent(server);
      auto filters = early_filters();
      own_resident_pages([fd = theirs.get()] { return readable_now(fd); });
      if (auto job = worker::receive_message(theirs.get()); job && job->fds.size() == 3) {
        theirs.reset();
        run_forked(scope, *job, guard, std::move(filters));
      }
    } catch (const std::exception& e) {
      std::cerr << COMPONENT << ": " << e.what() << std::endl;
    }
    ::_exit(1);
  }
  PyOS_AfterFork_Parent();
  if (pid < 0) return std::nullopt;
  return StandbyChild{pid, std::move(mine)};
}

// Hands `job` to a standby child (a new one when the waiting one is gone);
// the child's pid, or nothing when no child could take it.
std::optional<pid_t> hand_over(std::optional<StandbyChild>& standby, const worker::Message& job, py::dict& scope,
                               int control_fd, pid_t server, GuardFactory guard) {
  std::vector<int> fds;
  for (const auto& fd : job.fds) fds.push_back(fd.get());
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!standby) standby = fork_standby(scope, control_fd, server, guard);
    if (!standby) return std::nullopt;
    StandbyChild child = std::move(*standby);
    standby.reset();
    if (worker::send_message(child.jobs.get(), job.record, fds)) return child.pid;
    ::kill(child.pid, SIGKILL);
    reap(child.pid);
  }
  return std::nullopt;
}

// The prepared worker: the interpreter and the COM stand-in ready, one
// forked child per job received on `control_fd`, until the runner goes.
// Each child is forked once the one before has ended and the runner asks
// for it ({prepare}, once it is done with the run before: the child's
// preparation then does not slow that run's end), and waits for its job; a
// job that finds none forks one itself.
int serve_prepared(int control_fd, GuardFactory guard) {
  com::register_python_modules();
  serve::python::ensure_interpreter(CHILD_INTERPRETER);
  serve::python::GilLock gil;
  auto scope = prepared_scope();
  if (!scope || !prepare_for_forks()) return 1;
  const pid_t server = ::getpid();
  std::optional<StandbyChild> standby = fork_standby(*scope, control_fd, server, guard);
  if (!worker::send_message(control_fd, {{"ready", true}})) return 1;
  while (auto job = worker::receive_message(control_fd)) {
    if (job->record.contains("prepare")) {
      if (!standby) standby = fork_standby(*scope, control_fd, server, guard);
      continue;
    }
    if (job->fds.size() != 3) continue;
    const std::optional<pid_t> child = hand_over(standby, *job, *scope, control_fd, server, guard);
    job->fds.clear();
    if (!child || !worker::send_message(control_fd, {{"pid", *child}})) return 1;
    const pid_t pid = *child;
    if (!worker::send_message(control_fd, {{"pid", pid}, {"status", reap(pid)}})) return 1;
  }
  return 0;
}

}  // namespace

int main(const std::vector<std::string>& args) { return main_with_guard(args, guard::python_guard); }

int main_with_guard(const std::vector<std::string>& args, GuardFactory guard) {
  if (std::find(args.begin(), args.end(), "-h") != args.end() ||
      std::find(args.begin(), args.end(), "--help") != args.end()) {
    std::cout << USAGE << "\n\noptions:\n  -h, --help           show this help message and exit\n  --job-file JOB_FILE"
              << std::endl;
    return 0;
  }
  if (const auto control = integer_option(args, "--serve-fd")) {
    try {
      if (const auto parent = integer_option(args, "--parent-pid")) confinement::die_with_parent(*parent);
    } catch (const std::exception& e) {
      std::cerr << COMPONENT << ": " << e.what() << std::endl;
      return 1;
    }
    return serve_prepared(*control, guard);
  }
  const auto job_file = option_value(args, "--job-file");
  if (!job_file) {
    std::cerr << USAGE << "\n" << COMPONENT << ": error: the following arguments are required: --job-file" << std::endl;
    return 2;
  }
  ChildChannel channel;
  channel.guard = guard;
  try {
    if (const auto parent = integer_option(args, "--parent-pid")) confinement::die_with_parent(*parent);
    channel.result_fd = integer_option(args, "--result-fd").value_or(STDOUT_FILENO);
    channel.plan = plan_of(*job_file);
  } catch (const std::exception& e) {
    std::cerr << COMPONENT << ": " << e.what() << std::endl;
    return 1;
  }
  com::register_python_modules();
  return run_child(*job_file, channel);
}

}  // namespace runner_service::worker_child
