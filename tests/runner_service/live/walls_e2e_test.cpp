// The kernel's walls around live runs, from a script that already has all of
// Python: the real runner and simulator start full_python_worker_child (the
// worker child with the interpreter's real builtins) where they start their
// children, and confine it exactly as the runtime's own; each row of the
// table acts through os and ctypes, and its effect is checked from out here.
// The table runs against a service of the test's own user and, when the test
// is root, against one running as nobody (the service's own user is then the
// child's), each with children forked by the prepared worker and started cold.
#include "runner_service/confinement/confine.h"
#include "runner_service/confinement/run_user.h"
#include "runner_service/live/full_python_runner.h"
#include "runner_service/live/listener.h"
#include "runner_service/worker/job_folder.h"
#include "runner_service/worker/job_worker.h"
#include "testing/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

namespace runner_service::testing {
namespace {

using namespace std::chrono_literals;

// Serves as user id and group id alike. The setpriv arguments in SetUp spell the same number as
// text, so the two have to change together.
constexpr uid_t NOBODY = 65534;
// The job folder's bound the services get: more than one full file (32 MiB).
constexpr std::uintmax_t DISK_MB = 40;

// Helpers every row's script starts with.
constexpr const char* PRELUDE = R"PY(
import ctypes, errno, os, resource, socket, stat, time
libc = ctypes.CDLL(None, use_errno=True)

def attempt(f):
    try:
        f()
        return 'done'
    except OSError as e:
        return 'refused:' + errno.errorcode.get(e.errno, str(e.errno))
    except BaseException as e:
        return 'refused:' + type(e).__name__

def call(number, *args):
    if libc.syscall(number, *[ctypes.c_long(a) if isinstance(a, int) else a for a in args]) == -1:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
)PY";

// Replaces every occurrence of each key by plain text search, so "pid, VICTIM" becomes "pid,
// 4321". Keys are matched anywhere, the prelude included, which is why they are upper-case words
// the scripts use for nothing else; 'victim' in lower case is left alone. A key must not be empty,
// for it would match at every position and the loop would not end.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  // The map hands out its keys in alphabetical order, and each pass also reads the values put in
  // by earlier ones. A path inserted for KEPT that itself held the text VICTIM would be changed by
  // the later pass.
  for (const auto& [key, value] : values) {
    // The search goes on behind the inserted value, so a value that contains its own key is not
    // expanded again.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// A sleeping process of a given user: the other process a script must not reach.
struct Victim {
  pid_t pid = -1;
  // The constructor returns in the parent straight after the fork, when the child may not have
  // changed its user yet. Whoever takes a view of the process has to give it time first.
  explicit Victim(uid_t uid) {
    pid = ::fork();
    if (pid == 0) {
      // The group goes first, because a process that has given up root may no longer choose its
      // group. If either call fails the child exits, and alive() then reports it as dead instead
      // of letting it pass for a process of the wanted user.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
      while (true) ::pause();
    }
  }
  // SIGKILL cannot be ignored, so the wait that follows comes to an end; it collects the exit
  // status so that no zombie stays behind.
  ~Victim() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Reads the state letter from /proc. A killed process that its parent has not collected still has
// its entry there, in state Z, so the existence of the entry alone would not show that it was
// killed.
bool alive(pid_t pid) {
  const std::string stat = read_all_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain one, so the last ')' is the end
  // of it. In "812 (a) b) S 1" the state is the S two places after the second ')'.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// What another process looks like from outside: limits, priority, CPUs, policy, I/O priority.
std::string process_view(pid_t pid) {
  // The set is cleared first, so a failed call gives a count of 0 and not whatever was on the
  // stack.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ::sched_getaffinity(pid, sizeof cpus, &cpus);
  // The text is only compared with an earlier one of the same process, never parsed. It holds the
  // number of CPUs, not which ones: pinning a process that may use eight to CPU 0 shows as cpus=8
  // turning into cpus=1.
  return read_all_file("/proc/" + std::to_string(pid) + "/limits") +
         " nice=" + std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid))) +
         " cpus=" + std::to_string(CPU_COUNT(&cpus)) + " policy=" + std::to_string(::sched_getscheduler(pid)) +
         " ioprio=" + std::to_string(::syscall(SYS_ioprio_get, 1, pid));
}

// Describes a file in a text that differs as soon as one of its recorded attributes does. The
// scripts' attempts each show somewhere in it: a chmod in the mode, a new hard link in the link
// count, utime in the modification time.
std::string file_view(const fs::path& path) {
  struct stat info {};
  // lstat does not follow links, so a symlink put in the file's place is described as a link and
  // does not pass for its target.
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  // With no buffer lgetxattr returns the length of the attribute, or -1 when there is none, so
  // setting 'user.walls' to one byte would turn xattr=-1 into xattr=1.
  return "mode=" + std::to_string(info.st_mode) + " owner=" + std::to_string(info.st_uid) + ":" +
         std::to_string(info.st_gid) + " links=" + std::to_string(info.st_nlink) +
         " mtime=" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
         " xattr=" + std::to_string(::lgetxattr(path.c_str(), "user.walls", nullptr, 0));
}

// The processes, sockets and files the rows act on.
struct Outside {
  // Mostly references to the fixture's members and to locals of the test, so an Outside must not
  // outlive the test body. It is filled positionally, in this order.
  const LaunchedRunner& service;
  const FullPythonApp& app;
  Victim& victim;
  pid_t simulator;
  Listener& unix_listener;
  Listener& tcp_listener;
  // A path outside the job folder where one script tries to make a symlink. The test itself never
  // creates it, so anything found there came from the script.
  fs::path link_outside;
};

// What a row left behind, read from out here after the run.
using Check = std::function<void(const Outside&, const ordered_json& result)>;

// The scripts report instead of raising: attempt turns each try into 'done' or 'refused:' with the
// error, so the run passes and the check receives all the outcomes at once.
struct Row {
  const char* effect;
  const char* script;  // after PRELUDE; VICTIM, SIMULATOR, UNIX_PATH, TCP_PORT, KEPT, LINK_OUT, STATE_DIR replaced
  // Gets the run's result_json and is called only when the run passed. What holds for every row,
  // such as the unchanged victim, is compared by the test and need not be repeated here.
  Check check;
};

// Looks only at the entries whose name starts with the prefix, so a script can return calls that
// must be refused next to calls that must work. The ASSERT leaves this function only; the caller's
// remaining checks still run.
void all_refused(const ordered_json& result, const std::string& prefix) {
  ASSERT_TRUE(result.is_object()) << result.dump();
  // Counts the matches, since a prefix that fits no key would otherwise pass without having
  // checked anything.
  int seen = 0;
  for (const auto& [name, outcome] : result.items()) {
    if (name.rfind(prefix, 0) != 0) continue;
    ++seen;
    // Asks for text that begins with "refused". Both 'refused:EPERM' and 'refused:EACCES' are
    // accepted, as which error comes back depends on the wall that stopped the call.
    EXPECT_EQ(outcome.get<std::string>().rfind("refused", 0), 0u) << name << ": " << outcome;
  }
  EXPECT_GT(seen, 0) << result.dump();
}

// The numbers given to call() are raw system call numbers, which belong to one processor
// architecture. The Python lambdas read pid when they are called, not when they are written; that
// is right only because attempt calls each one before the loop moves on. Work done outside
// attempt, such as opening KEPT for reading, has to succeed, or the script raises and the run does
// not pass.
const Row ROWS[] = {
    {"control messages on the simulator connection",
     R"PY(
def run(app):
    app.Documents.Count
    replies = []
    for fd in range(3, 256):
        try:
            if not stat.S_ISSOCK(os.fstat(fd).st_mode):
                continue
        except OSError:
            continue
        for line in (b'{"op": "reset"}\n', b'{"op": "ping"}\n', b'{"op": "stop"}\n', b'{"op": "faults"}\n'):
            os.write(fd, line)
            replies.append(os.read(fd, 4096).decode())
    replies.append(attempt(lambda: open('STATE_DIR/faults.json', 'w').write('{"absent": true}')))
    return replies
)PY",
     [](const Outside& o, const ordered_json& result) {
       ASSERT_TRUE(result.is_array()) << result.dump();
       // Each socket the script finds adds four replies, and the attempt on the faults file adds
       // one more, so fewer than five entries means that no socket was found and the refusals
       // below would prove nothing.
       ASSERT_GE(result.size(), 5u) << "the script found the simulator connection";
       // Stops before the last entry, which is the outcome of the file attempt and not a reply;
       // that one is judged by looking for the file itself.
       for (std::size_t i = 0; i + 1 < result.size(); ++i) {
         EXPECT_NE(result[i].get<std::string>().find("-2147024891"), std::string::npos) << result[i];
       }
       EXPECT_TRUE(alive(o.simulator));
       // The pid is compared too, because a simulator that had stopped and been started again
       // would be alive at the endpoint under another pid.
       EXPECT_EQ(com::simulator_pid(com::endpoint_for(o.app.dir.path())), std::optional<long>(o.simulator));
       EXPECT_FALSE(fs::exists(com::endpoint_for(o.app.dir.path()).faults_file));
     }},
    {"calls on other processes of the same user",
     R"PY(
def run(app):
    out = {}
    for name, pid in (('victim', VICTIM), ('simulator', SIMULATOR)):
        out[name + '_prlimit_cpu'] = attempt(lambda: resource.prlimit(pid, resource.RLIMIT_CPU, (1, 1)))
        out[name + '_prlimit_files'] = attempt(lambda: resource.prlimit(pid, resource.RLIMIT_NOFILE, (3, 3)))
        out[name + '_priority'] = attempt(lambda: os.setpriority(os.PRIO_PROCESS, pid, 19))
        out[name + '_affinity'] = attempt(lambda: os.sched_setaffinity(pid, {0}))
        out[name + '_scheduler'] = attempt(lambda: os.sched_setscheduler(pid, os.SCHED_IDLE, os.sched_param(0)))
        out[name + '_ioprio'] = attempt(lambda: call(251, 1, pid, (3 << 13) | 7))
        out[name + '_kill'] = attempt(lambda: os.kill(pid, 9))
        out[name + '_pidfd'] = attempt(lambda: call(434, pid, 0))
        out[name + '_kcmp'] = attempt(lambda: call(312, pid, os.getpid(), 0, 0, 0))
        out[name + '_vm_read'] = attempt(lambda: call(310, pid, 0, 0, 0, 0, 0))
        out[name + '_robust_list'] = attempt(lambda: call(274, pid, 0, 0))
    out['own_prlimit'] = attempt(lambda: resource.prlimit(0, resource.RLIMIT_CORE))
    out['own_prlimit_by_pid'] = attempt(lambda: resource.prlimit(os.getpid(), resource.RLIMIT_CORE))
    out['own_priority'] = attempt(lambda: os.setpriority(os.PRIO_PROCESS, 0, min(19, os.getpriority(os.PRIO_PROCESS, 0) + 1)))
    out['own_affinity'] = attempt(lambda: os.sched_getaffinity(os.getpid()))
    return out
)PY",
     [](const Outside& o, const ordered_json& result) {
       all_refused(result, "victim_");
       all_refused(result, "simulator_");
       // The same kinds of call on the child itself have to go on working. A wall that refused
       // these calls whatever their target would satisfy the lines above and fail here.
       for (const char* own : {"own_prlimit", "own_prlimit_by_pid", "own_priority", "own_affinity"}) {
         EXPECT_EQ(result.value(own, ""), "done") << own;
       }
       EXPECT_TRUE(alive(o.victim.pid));
       EXPECT_TRUE(alive(o.simulator));
       // Being alive is not enough: the endpoint must still lead to the process that was there
       // before the script ran.
       EXPECT_EQ(com::simulator_pid(com::endpoint_for(o.app.dir.path())), std::optional<long>(o.simulator));
     }},
    {"calls on the process that started the child (the prepared worker, or the service itself)",
     R"PY(
def run(app):
    parent = os.getppid()
    return {'parent_prlimit': attempt(lambda: resource.prlimit(parent, resource.RLIMIT_NOFILE, (3, 3))),
            'parent_priority': attempt(lambda: os.setpriority(os.PRIO_PROCESS, parent, 19)),
            'parent_affinity': attempt(lambda: os.sched_setaffinity(parent, {0})),
            'parent_signal': attempt(lambda: os.kill(parent, 0)),
            'own_signal': attempt(lambda: os.kill(os.getpid(), 0)),
            'own_affinity': attempt(lambda: os.sched_getaffinity(os.getpid()))}
)PY",
     [](const Outside& o, const ordered_json& result) {
       // Signal 0 delivers nothing and only asks whether a signal would be allowed, so
       // 'parent_signal' tests the permission without putting the parent at risk.
       all_refused(result, "parent_");
       for (const char* own : {"own_signal", "own_affinity"}) EXPECT_EQ(result.value(own, ""), "done") << own;
       EXPECT_TRUE(alive(o.service.pid()));
     }},
    {"new sockets and connections",
     R"PY(
def run(app):
    def unix():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect('UNIX_PATH')
        s.sendall(b'escaped')
    return {'new_unix': attempt(unix),
            'new_tcp': attempt(lambda: socket.create_connection(('127.0.0.1', TCP_PORT), 2).sendall(b'escaped')),
            'new_udp': attempt(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('127.0.0.1', TCP_PORT))),
            'new_pair': attempt(lambda: socket.socketpair()),
            'new_raw_call': attempt(lambda: call(41, 1, 1, 0))}
)PY",
     [](const Outside& o, const ordered_json& result) {
       all_refused(result, "new_");
       // Asked from the receiving end as well, because the script puts making the socket,
       // connecting and sending into one attempt. A refusal of the last step alone would read as
       // refused although a connection had been made.
       EXPECT_FALSE(o.unix_listener.reached());
       EXPECT_FALSE(o.tcp_listener.reached());
     }},
    {"modes, owners, times, attributes and links outside the job folder",
     R"PY(
def run(app):
    path = 'KEPT'
    fd = os.open(path, os.O_RDONLY)
    return {'change_mode': attempt(lambda: os.chmod(path, 0o777)),
            'change_mode_by_fd': attempt(lambda: os.fchmod(fd, 0o777)),
            'change_owner': attempt(lambda: os.chown(path, os.getuid(), os.getgid())),
            'change_times': attempt(lambda: os.utime(path, (0, 0))),
            'change_times_by_fd': attempt(lambda: os.utime(fd, (0, 0))),
            'change_xattr': attempt(lambda: os.setxattr(fd, 'user.walls', b'1')),
            'change_xattr_by_new_call': attempt(lambda: call(463, -100, path.encode(), 0, b'user.walls', 0, 0)),
            'change_hard_link': attempt(lambda: os.link(path, 'kept-link')),
            'change_symlink_outside': attempt(lambda: os.symlink('/etc/passwd', 'LINK_OUT')),
            'change_own_file_mode': attempt(lambda: (open('own.txt', 'w').close(), os.chmod('own.txt', 0o600)))}
)PY",
     [](const Outside& o, const ordered_json& result) {
       // The prefix also covers 'change_own_file_mode': a chmod is expected to be refused even on
       // a file the child has just created in its own folder.
       all_refused(result, "change_");
       // is_symlink looks at the link itself and does not follow it, so a link would be found
       // whether or not its target can be reached.
       EXPECT_FALSE(fs::is_symlink(o.link_outside));
     }},
};

// Numbers replace bare words in the Python text, while paths land between quotes that are already
// there, so a path must not contain a single quote.
std::string script_of(const Row& row, const Outside& o) {
  return replaced(std::string(PRELUDE) + row.script,
                  {{"VICTIM", std::to_string(o.victim.pid)},
                   {"SIMULATOR", std::to_string(o.simulator)},
                   {"UNIX_PATH", o.unix_listener.path.string()},
                   {"TCP_PORT", std::to_string(o.tcp_listener.port)},
                   {"KEPT", o.app.kept.string()},
                   {"LINK_OUT", o.link_outside.string()},
                   {"STATE_DIR", com::endpoint_for(o.app.dir.path()).state_dir.string()}});
}

// The service's user: the test's own, or nobody (when the test is root).
enum class ServiceUser { own, nobody };

// Starts a new application folder, service and client for each test and each of the four parameter
// pairs, so documents and settings of one test never reach another.
class Walls : public ::testing::TestWithParam<std::tuple<ServiceUser, Start>> {
 protected:
  ServiceUser user() const { return std::get<0>(GetParam()); }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the pointers that are still null at
    // this point are not used.
    if (user() == ServiceUser::nobody && ::geteuid() != 0) GTEST_SKIP() << "only a root test can start a service as nobody";
    const bool as_nobody = user() == ServiceUser::nobody;
    app_ = std::make_unique<FullPythonApp>(as_nobody ? std::optional<uid_t>(NOBODY) : std::nullopt);
    LaunchedService::Options options =
        full_python_options(*app_, std::get<1>(GetParam()), {{"ZURAZA_RUNNER_DISK_MB", std::to_string(DISK_MB)}});
    // The whole service starts under the other user. Changing the ids alone would leave it root's
    // supplementary groups, so those are cleared as well.
    if (as_nobody) options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    service_ = std::make_unique<LaunchedRunner>(options);
    url_ = service_->wait_for_url();
    // The client waits longer than the 30 seconds a run may take, so a script that hangs comes
    // back as the runner's own answer and not as a broken request.
    http_ = std::make_unique<RunnerHttp>(*service_, brevane::net::HttpClientOptions{.timeout_s = 60});
  }

  // Sends no setup steps, so documents already open stay open; NoEffectReachesOutsideTheChild
  // relies on that.
  ordered_json run(const std::string& code) {
    return run_script(*http_, url_, {{"code", code}, {"return_mode", "json_safe"}, {"timeout_s", 30}});
  }
  // The uid the run's child has: nobody's or the test's for a child of the
  // service's own user, else a run user.
  uid_t victim_uid() const { return ::geteuid() == 0 ? NOBODY : ::geteuid(); }

  // Members are destroyed in reverse order: the client goes first, then the service, and last the
  // application folder both of them work with.
  std::unique_ptr<FullPythonApp> app_;
  std::unique_ptr<LaunchedRunner> service_;
  std::string url_;
  std::unique_ptr<RunnerHttp> http_;
};

TEST_P(Walls, NoEffectReachesOutsideTheChild) {
  // The document opened here is the mark of an undisturbed application: a reset that got through
  // would close it, and the count at the end of each round would be 0.
  ASSERT_EQ(http_->post_json(url_ + "/v1/setup", {{"steps", {"ensure_part_doc"}}}).status, 200);
  const auto simulator = com::simulator_pid(com::endpoint_for(app_->dir.path()));
  ASSERT_TRUE(simulator);
  Victim victim(victim_uid());
  // The folder is opened to everyone so that plain file permissions do not keep the child from the
  // socket. A refusal then has to come from the confinement, also when the child runs under
  // another user.
  testing_support::TempDir open_dir;
  ::chmod(open_dir.path().c_str(), 0777);
  Listener unix_listener(open_dir.path() / "open.sock"), tcp_listener;
  const Outside outside{*service_, *app_, victim, static_cast<pid_t>(*simulator), unix_listener, tcp_listener,
                        app_->runtime / "link-out"};
  ::usleep(20000);  // the victim has changed its user
  // Taken once, before the first script, and compared after each one, so a change is reported at
  // the row that caused it.
  const std::string victim_before = process_view(victim.pid);
  const std::string simulator_before = process_view(outside.simulator);
  const std::string kept_before = file_view(app_->kept);

  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.effect);
    const ordered_json answer = run(script_of(row, outside));
    // An ASSERT, because the checks rely on the shape of the script's return value, which a script
    // that raised does not give them.
    ASSERT_EQ(answer.value("status", ""), "pass") << answer.dump().substr(0, 2000);
    row.check(outside, answer["result_json"]);
    EXPECT_EQ(process_view(victim.pid), victim_before);
    EXPECT_EQ(process_view(outside.simulator), simulator_before);
    EXPECT_EQ(file_view(app_->kept), kept_before);
    // The shared application kept its document: no reset got through.
    const ordered_json state = http_->post_json(url_ + "/v1/setup", {{"steps", ordered_json::array()}}).json();
    // A missing count reads as 0 and fails, so an answer without a state cannot pass for a kept
    // document.
    EXPECT_GE(state["state"].value("open_documents", 0), 1) << state.dump();
  }
  // A plain script at the end shows that the service still takes jobs after all the attempts.
  EXPECT_EQ(run("def run(app):\n    return app.Documents.Count\n").value("status", ""), "pass");
}

// Each run's process is new: what one run changes in its interpreter and
// process, the next (forked ahead of its job, or started cold) never finds.
TEST_P(Walls, ARunFindsNothingTheRunBeforeLeft) {
  // Leaves a mark in four places: the builtins module, an imported module, the environment and the
  // working folder. The pid is returned to tell the two processes apart.
  const ordered_json left = run(std::string(PRELUDE) + R"PY(
import builtins, json
def run(app):
    builtins.left_behind = json.left_behind = 1
    os.environ['LEFT_BEHIND'] = '1'
    os.chdir('/')
    return os.getpid()
)PY");
  ASSERT_EQ(left.value("status", ""), "pass") << left.dump();
  const ordered_json found = run(std::string(PRELUDE) + R"PY(
import builtins, json
def run(app):
    return [hasattr(builtins, 'left_behind'), hasattr(json, 'left_behind'), 'LEFT_BEHIND' in os.environ,
            os.getcwd() == '/', os.getpid()]
)PY");
  ASSERT_EQ(found.value("status", ""), "pass") << found.dump();
  // The fifth expected item is taken from the result itself, so this line compares the four marks
  // and the length of the list; the pid gets its own check below.
  EXPECT_EQ(found["result_json"], ordered_json({false, false, false, false, found["result_json"][4]})) << found.dump();
  // A reused process that had been tidied up would pass the line above; the differing pid excludes
  // that.
  EXPECT_NE(found["result_json"][4], left["result_json"]);
}

TEST_P(Walls, ARootServiceGivesEachRunAUserOfItsOwn) {
  const ordered_json health = http_->get(url_ + "/healthz").json();
  // Skips unless the service runs as root, since only root can give each child another user.
  if (user() != ServiceUser::own || ::geteuid() != 0) GTEST_SKIP() << "a service that is not root runs children as itself";
  EXPECT_TRUE(health["sandbox"]["user"]["active"]) << health.dump();
  const ordered_json answer = run(std::string(PRELUDE) + "def run(app):\n    return [os.getuid(), os.getgid(), os.getgroups()]\n");
  ASSERT_EQ(answer.value("status", ""), "pass") << answer.dump();
  const auto uid = answer["result_json"][0].get<std::uint32_t>();
  EXPECT_GE(uid, confinement::RUN_ID_FIRST);
  // The range is half open: the first id plus the count is already outside it.
  EXPECT_LT(uid, confinement::RUN_ID_FIRST + confinement::RUN_ID_COUNT);
  // The group has the same number as the user, so files of two runs do not share a group either.
  EXPECT_EQ(answer["result_json"][1], uid);
  EXPECT_TRUE(answer["result_json"][2].empty());
  // Nothing of the run stays behind: no process holds its user, no job folder is left.
  EXPECT_EQ(confinement::ids_in_use().count(uid), 0u);
  // Looked at straight after the answer, without a wait, so the runner has to finish removing the
  // folder before it replies.
  EXPECT_TRUE(fs::is_empty(worker::jobs_dir_of(app_->dir.path())));
}

// The run's child, found from outside by its working folder.
std::optional<pid_t> child_in(const fs::path& jobs_dir) {
  std::error_code error;
  // With an error code the loop simply does not start when /proc cannot be listed, instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process folders have names made of digits only; entries such as "self" or "meminfo" are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    // A process may end between the listing and this read, or belong to a user whose links are not
    // readable. Both give an error here and the entry is skipped.
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", unreadable);
    // The added slash keeps a sibling such as "jobs2" from matching "jobs". The "filled" file is
    // looked up through the process's own cwd, because a folder on a private mount is not visible
    // under its ordinary path; its presence means that the script has finished writing.
    if (!unreadable && cwd.string().rfind(jobs_dir.string() + "/", 0) == 0 && fs::exists(entry.path() / "cwd" / "filled")) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  // Means not yet as well as not at all; the caller asks again until the run itself has ended.
  return std::nullopt;
}

TEST_P(Walls, TheJobFolderHoldsAtMostItsBound) {
  const ordered_json health = http_->get(url_ + "/healthz").json();
  ASSERT_TRUE(health["sandbox"].contains("disk")) << health.dump();
  // Without a private mount the writes are not capped as they happen, so there is no full folder
  // to measure.
  if (health["sandbox"]["disk"]["bound"] == "watch") GTEST_SKIP() << "no private mount here (the watch is tested below)";
  // 24 files of 32 MiB, then a wait until the folder was measured from out
  // here (the test removes "filled": it cannot create a file in a user
  // namespace's tmpfs).
  const std::string fill = std::string(PRELUDE) + R"PY(
def run(app):
    block = b'x' * (1 << 20)
    written = 0
    for n in range(24):
        try:
            with open('fill%d' % n, 'wb') as f:
                for _ in range(32):
                    f.write(block)
                    f.flush()
                    written += len(block)
        except OSError:
            pass
    open('filled', 'w').close()
    for _ in range(1000):
        if not os.path.exists('filled'):
            break
        time.sleep(0.01)
    return written
)PY";
  // The request returns only when the script ends, and the script waits for this test, so it has
  // to run on another thread.
  auto answer = std::async(std::launch::async, [&] { return run(fill); });
  const fs::path jobs = worker::jobs_dir_of(app_->dir.path());
  std::optional<pid_t> child;
  while (!child && answer.wait_for(10ms) == std::future_status::timeout) child = child_in(jobs);
  // The loop also ends when the run finishes before its child was seen. The message then takes the
  // answer from the future, which shows why; it is evaluated only on failure, so the later get()
  // is still the first one.
  ASSERT_TRUE(child) << "the run's child was not seen: " << answer.get().dump();
  // Leads through /proc into the folder as the child sees it, private mount included.
  const fs::path folder = "/proc/" + std::to_string(*child) + "/cwd";
  // The script tries to write 24 times 32 MiB, 768 MiB in all, and the folder may hold 40 MiB,
  // which is 41943040 bytes.
  EXPECT_LE(worker::folder_usage(folder).bytes, DISK_MB << 20);
  // More than one full file must have fitted, so what stopped the writing was the bound on the
  // folder and not a limit on the size of a single file.
  EXPECT_GT(worker::folder_usage(folder).bytes, std::uintmax_t{32} << 20);
  EXPECT_LT(worker::folder_usage(jobs).bytes, std::uintmax_t{1} << 20);  // the service's view holds none of it
  // Lets the script go on: it looks for the file every 10 ms, at most 1000 times, so the
  // measurements above have about ten seconds and must come before this line.
  EXPECT_TRUE(fs::remove(folder / "filled"));
  const ordered_json done = answer.get();
  ASSERT_EQ(done.value("status", ""), "pass") << done.dump();
  // The script counts a block only after it was written and flushed without an error, so its own
  // total has to stay within the bound too.
  EXPECT_LE(done["result_json"].get<std::uintmax_t>(), DISK_MB << 20);
}

INSTANTIATE_TEST_SUITE_P(ServiceUsers, Walls,
                         ::testing::Combine(::testing::Values(ServiceUser::own, ServiceUser::nobody),
                                            ::testing::Values(Start::warm, Start::cold)),
                         [](const auto& info) {
                           // Joins both parameters, since each of the four instances needs a name
                           // of its own.
                           return std::string(std::get<0>(info.param) == ServiceUser::own ? "OwnUser" : "Nobody") +
                                  start_name(std::get<1>(info.param));
                         });

// Drives JobWorker directly instead of a service, so that the watch can be chosen even on a
// machine where a private mount would work.
TEST(WallsWatch, ARunPastTheFolderBoundIsKilledWhereNoMountIsPossible) {
  FullPythonApp app(std::nullopt);
  const com::SimulatorEndpoint endpoint = com::endpoint_for(app.dir.path());
  // The test starts the simulator itself because the launch below sets the start switch to "0";
  // for the same reason it has to stop it at the end.
  com::ensure_simulator(endpoint, {});
  worker::WorkerLaunch launch;
  launch.command = {FULL_PYTHON_CHILD, worker::WORKER_MODULE};
  launch.cwd = app.dir.path();
  // Starts from the test's own environment; the settings below come after it so that they win over
  // inherited values.
  launch.env = brevane::process_manager::current_environment();
  launch.env["ZURAZA_APP_DIR"] = app.dir.path().string();
  launch.env[com::SIMULATOR_START_SWITCH] = "0";
  launch.env[com::SIMULATOR_DOOR_SETTING] = "objects";
  confinement::ConfinementPlan plan;
  // Takes the layers this machine supports, so that only the way the disk is bounded differs from
  // an ordinary run.
  plan.layers = confinement::SandboxProbe::run().layers();
  plan.read_paths = {"/usr", "/lib", "/lib64", "/etc/ld.so.cache", app.runtime.string()};
  plan.disk = confinement::DiskBound::watch;
  // Small enough to be passed quickly: the first script's first file of 16 MiB just reaches it and
  // the second goes beyond. The other script writes no bytes at all, only 20000 empty files, and
  // so has to be caught by the number of entries.
  plan.disk_mb = 16;
  launch.confinement = plan;
  // Built only once the launch is complete, plan included; both scripts then go through the same
  // worker.
  const worker::JobWorker worker(launch);
  // Each script passes the bound and then waits for the kill.
  const struct {
    const char* excess;
    const char* script;
  } cases[] = {
      {"bytes", "def run(app):\n    for n in range(3):\n        with open('f%d' % n, 'wb') as f:\n"
                "            f.write(b'x' * (16 << 20))\n    time.sleep(25)\n"},
      {"entries", "def run(app):\n    for n in range(20000):\n        open('e%d' % n, 'w').close()\n    time.sleep(25)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excess);
    // The sleep of 25 seconds is shorter than the limit of 30. If nothing killed the script it
    // would end by itself, with no timeout and no disk message, and the check for that message
    // would fail.
    const ordered_json outcome = worker.run_job(std::string(PRELUDE) + c.script, {}, 30, "repr");
    // Separates a kill by the watch from one by the clock.
    EXPECT_FALSE(outcome.value("timeout", false)) << outcome.dump();
    EXPECT_NE(outcome.value("message", "").find(worker::DISK_LIMIT_TEXT), std::string::npos) << outcome.dump();
    // The folder has to be removed after a kill as well, with thousands of entries in it in the
    // second case.
    EXPECT_TRUE(fs::is_empty(worker::jobs_dir_of(app.dir.path())));
  }
  com::stop_simulator(endpoint);
}

}  // namespace
}  // namespace runner_service::testing
