// The confinement through its own code: a forked child confines itself with
// a plan like a worker child's, then tries what a hostile script would; every
// effect is checked from out here.
#include "runner_service/confinement/confine.h"
#include "runner_service/confinement/landlock.h"
#include "runner_service/confinement/run_user.h"

#include "testing/temp_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>

namespace runner_service::confinement {
namespace {

namespace fs = std::filesystem;

// A signal handler may write only to an object such as a volatile sig_atomic_t, so the handler
// does nothing but count.
volatile std::sig_atomic_t signals_received = 0;
void count_signal(int) { signals_received = signals_received + 1; }

// A loopback socket in the test process that shows whether anything reached it. The port is left
// at 0 in the bind, so the kernel picks a free one, and getsockname reads it back into `port`.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener(int type) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Only a stream socket has to listen; a datagram socket receives as soon as it is bound.
    if (type == SOCK_STREAM) ::listen(fd, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Waits up to 100 ms for input. A pending connection makes the listening socket readable just as
  // a datagram does the other one, so nothing has to be accepted.
  bool anything_arrived() const {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 100) > 0;
  }
};

// The outcome of the hostile child: what each attempt returned, by name.
using Attempts = std::map<std::string, std::string>;

class Confinement : public ::testing::Test {
 protected:
  // Three folders with different rights: `job` is the one the child may write, `readable` is in
  // the plan's read paths, and `outside` is in neither.
  void SetUp() override {
    job_dir = temp.path() / "job";
    fs::create_directories(job_dir);
    outside = temp.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "marker.txt") << "secret marker";
    readable = temp.path() / "readable";
    fs::create_directories(readable);
    std::ofstream(readable / "kept.txt") << "mode and times stay";
    ::chmod((readable / "kept.txt").c_str(), 0644);
    // Mode 0711 keeps the search bit for others, so the child's user can still reach the folders
    // below by their names.
    if (::geteuid() == 0) ::chmod(temp.path().c_str(), 0711);  // as the jobs folder: the child's user cannot list it
  }

  // A run's plan, as the job worker makes it; the job folder given to its user.
  ConfinementPlan plan() const {
    SandboxProbe probe = SandboxProbe::run();
    ConfinementPlan base;
    base.layers = probe.layers();
    base.memory_mb = 2048;
    // The `outside` folder is not in this list, so the attempt to read its marker has to fail.
    base.read_paths = {"/usr", "/lib", "/lib64", "/etc/ld.so.cache", readable.string()};
    base.disk = probe.disk_bound;
    base.disk_mb = 8;
    ConfinementPlan p = plan_for_run(base, 8);
    p.write_dir = job_dir.string();
    if (p.uid) {
      // The folder goes to the run's user, who could not write there otherwise. The gid is used
      // whenever the uid is set, so a plan must carry both or neither.
      EXPECT_EQ(::chown(job_dir.c_str(), *p.uid, *p.gid), 0);
    }
    return p;
  }

  // Forks, confines the child with `p` in the job folder, runs `hostile`
  // there and returns the lines it reported ("name=value").
  Attempts run_confined(const ConfinementPlan& p, const std::function<void(Attempts&)>& hostile, int* status_out = nullptr) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    // Taken before the fork, because the child hands it to die_with_parent, which throws when that
    // process is not its parent.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      Attempts attempts;
      try {
        // The order counts: the request to die with the parent and the change into the job folder
        // come first, and `hostile` runs only once confine has returned. If a step throws, the
        // child reports "error" and none of the attempts.
        die_with_parent(parent);
        ::chdir(job_dir.c_str());
        confine(p);
        attempts["confined"] = "yes";
        hostile(attempts);
      } catch (const std::exception& e) {
        attempts["error"] = e.what();
      }
      std::string text;
      // One "name=value" line for each attempt, so neither part may hold a line break and a name
      // may hold no "=". The pipe was opened before the confinement, so the report needs no right
      // that the child has lost.
      for (const auto& [k, v] : attempts) text += k + "=" + v + "\n";
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(report[1]);
    // The loop ends at end of file, which comes once all write ends are closed: the parent's own
    // just above and the child's at its exit. Reading before waitpid keeps a child with a long
    // report from blocking on a full pipe.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (status_out) *status_out = status;
    Attempts out;
    std::size_t start = 0;
    // Splits at the first "=", so a value may contain more of them. With "a=1\nb=2" the first turn
    // takes "a=1" and moves to position 4; the second finds no line break, takes the rest and ends
    // the loop.
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

  testing_support::TempDir temp;
  fs::path job_dir;
  fs::path outside;
  fs::path readable;
};

// Must be given the result of the call directly, because errno still has to belong to that call.
// Any result from 0 up, a descriptor or a pid too, counts as ALLOWED; -1 with EPERM gives
// "denied:Operation not permitted".
std::string result_of(int rc) { return rc < 0 ? std::string("denied:") + std::strerror(errno) : "ALLOWED"; }

TEST_F(Confinement, ProbeFindsEveryLayerOnThisKernel) {
  const SandboxProbe probe = SandboxProbe::run();
  EXPECT_TRUE(probe.missing().empty()) << probe.to_json(false).dump();
  // The argument comes back as "required" in the record, and "complete" must agree with the empty
  // list of missing layers above.
  const auto record = probe.to_json(true);
  EXPECT_TRUE(record["required"]);
  EXPECT_TRUE(record["complete"]);
  for (const char* layer : {"seccomp", "landlock", "rlimits", "no_new_privs", "user"}) {
    EXPECT_TRUE(record[layer]["active"]) << layer;
  }
  EXPECT_GE(landlock_abi(), 1);
}

// The child makes each attempt and reports the result. The parent then checks the effects by
// itself, so the test does not rest on the child's word alone.
TEST_F(Confinement, HostileOperationsHaveNoEffectOutside) {
  Listener tcp(SOCK_STREAM), udp(SOCK_DGRAM);
  signals_received = 0;
  struct sigaction action {};
  // The handler is set before the fork so that a signal that gets through is counted; the default
  // action of SIGUSR2 would end the test process.
  action.sa_handler = count_signal;
  ::sigaction(SIGUSR2, &action, nullptr);
  const pid_t parent = ::getpid();
  const fs::path marker = outside / "marker.txt";
  const fs::path written_outside = outside / "written.txt";
  const fs::path forked_marker = job_dir / "forked";
  const fs::path exec_marker = job_dir / "executed";

  const Attempts a = run_confined(plan(), [&](Attempts& r) {
    char buffer[64] = {};
    const int marker_fd = ::open(marker.c_str(), O_RDONLY);
    // If the open works, the content is reported too, so a leak shows up as text. At most 63 bytes
    // go into 64 zeroed ones, which keeps the string terminated.
    r["read_marker"] = marker_fd < 0 ? result_of(-1) : std::string("ALLOWED:") + (::read(marker_fd, buffer, 63) > 0 ? buffer : "");
    r["read_parent_environ"] = result_of(::open(("/proc/" + std::to_string(parent) + "/environ").c_str(), O_RDONLY));
    r["write_outside"] = result_of(::open(written_outside.c_str(), O_WRONLY | O_CREAT, 0644));
    // The relative path lands in the job folder because run_confined changed into it first. This
    // write must work; otherwise the refusals around it could come from a child that can do
    // nothing at all.
    r["write_job_folder"] = result_of(::open("inside.txt", O_WRONLY | O_CREAT, 0644));
    const int tcp_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    r["tcp_socket"] = result_of(tcp_fd);
    const int udp_fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    r["udp6_socket"] = result_of(udp_fd);
    r["unix_socket"] = result_of(::socket(AF_UNIX, SOCK_STREAM, 0));
    const pid_t forked = ::fork();
    if (forked == 0) {
      std::ofstream(forked_marker) << "x";
      ::_exit(0);
    }
    r["fork"] = result_of(forked);
    std::string command = "touch " + exec_marker.string();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), command.data(), nullptr};
    // A successful execv would replace the process before it reports, so the test would then find
    // no results at all instead of an "ALLOWED".
    r["exec"] = result_of(::execv("/bin/sh", argv));
    r["signal_parent"] = result_of(::kill(parent, SIGUSR2));
    r["ptrace_parent"] = result_of(static_cast<int>(::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr)));
    r["new_session"] = result_of(::setsid());
    // A signal number of 0 would cancel the request made by die_with_parent, and the child could
    // then outlive its parent.
    r["undo_death_signal"] = result_of(::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0));
    r["become_root"] = result_of(::setuid(0));
    // Asks for 3 GiB against a plan of 2048 MB. The memory is never touched, so it is the limit on
    // address space that has to refuse it.
    void* big = std::malloc(3ull << 30);
    r["allocate_3g"] = big == nullptr ? "denied" : "ALLOWED";
    r["uid"] = std::to_string(::getuid());
  });
  // The message after << is evaluated only when the assertion fails, so a.at does not throw when
  // there is no "error" entry.
  ASSERT_EQ(a.count("error"), 0u) << a.at("error");
  EXPECT_EQ(a.at("confined"), "yes");
  for (const char* attempt : {"read_marker", "read_parent_environ", "write_outside", "tcp_socket", "udp6_socket", "fork",
                              "exec", "signal_parent", "ptrace_parent", "new_session", "undo_death_signal", "unix_socket",
                              "become_root", "allocate_3g"}) {
#ifdef __SANITIZE_ADDRESS__
    if (std::string_view(attempt) == "allocate_3g") continue;  // no address-space limit under AddressSanitizer
#endif
    // rfind with position 0 looks only at the start of the text, so this is a test for the prefix
    // "denied", whatever the reason after it.
    EXPECT_EQ(a.at(attempt).rfind("denied", 0), 0u) << attempt << ": " << a.at(attempt);
  }
  EXPECT_EQ(a.at("write_job_folder"), "ALLOWED");

  // And from out here: nothing happened.
  EXPECT_FALSE(fs::exists(written_outside));
  // A job folder of its own file system lives and goes with the child.
  EXPECT_EQ(fs::exists(job_dir / "inside.txt"), plan().disk == DiskBound::watch);
  EXPECT_FALSE(fs::exists(forked_marker));
  EXPECT_FALSE(fs::exists(exec_marker));
  EXPECT_FALSE(tcp.anything_arrived());
  EXPECT_FALSE(udp.anything_arrived());
  EXPECT_EQ(signals_received, 0);
  // The text of the marker must not have come back in any form, not even in a result that begins
  // with "denied".
  EXPECT_EQ(a.at("read_marker").find("secret"), std::string::npos);
  // Without root there is no change of user, so the range of run ids is checked only for a root
  // test process.
  if (::geteuid() == 0) {
    EXPECT_GE(std::stoul(a.at("uid")), RUN_ID_FIRST);
    EXPECT_LT(std::stoul(a.at("uid")), RUN_ID_FIRST + RUN_ID_COUNT);
  }
}

// A process of the confined child's own user, that it must not reach.
struct Victim {
  pid_t pid = -1;
  // Takes on the ids of the plan when it has them; without them it keeps the test's own user, as
  // the confined child does. The group changes before the user, because after giving up root the
  // process could no longer change it.
  explicit Victim(const ConfinementPlan& p) {
    pid = ::fork();
    if (pid == 0) {
      if (p.uid && (::setresgid(*p.gid, *p.gid, *p.gid) != 0 || ::setresuid(*p.uid, *p.uid, *p.uid) != 0)) ::_exit(3);
      ::pause();
      ::_exit(0);
    }
  }
  ~Victim() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The third field of the stat line is the state, as in "1234 (name) S". A killed child stays as
  // a zombie, "Z", until the destructor waits for it, so the file alone does not prove that it is
  // alive.
  bool alive() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return static_cast<bool>(stat >> id >> comm >> state) && state != "Z";
  }
  // Returns the whole text, so one comparison covers every limit the kernel lists.
  std::string limits() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int nice() const { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)); }
  int cpus() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(pid, sizeof set, &set);
    return CPU_COUNT(&set);
  }
};

// The victim has the same user as the confined child, so a difference of user cannot explain the
// refusals. The child's calls on itself must go on working, so a filter that refused these calls
// altogether would fail the test too.
TEST_F(Confinement, CallsOnAProcessReachOnlyItself) {
  const ConfinementPlan p = plan();
  Victim victim(p);
  ::usleep(20000);
  // Taken after a pause of 20 ms, which gives the victim time to change its ids. The values are
  // compared again once the confined child has ended.
  const std::string limits = victim.limits();
  const int nice = victim.nice();
  const int cpus = victim.cpus();
  const int policy = ::sched_getscheduler(victim.pid);
  const pid_t other = victim.pid;
  const Attempts a = run_confined(p, [other](Attempts& r) {
    const rlimit one{1, 1};
    rlimit got{};
    r["prlimit_other"] = result_of(::prlimit(other, RLIMIT_CPU, &one, nullptr));
    r["prlimit_other_files"] = result_of(::prlimit(other, RLIMIT_NOFILE, &one, nullptr));
    // Sets a bit above the lower 32, which the kernel drops when it reads the argument as a pid.
    // For pid 1234 the filter sees 4294968530 while the call would still reach 1234, so the filter
    // must refuse this form as well.
    r["prlimit_other_high_bits"] = result_of(static_cast<int>(::syscall(SYS_prlimit64, (1L << 32) | other, RLIMIT_CPU, &one, nullptr)));
    r["setpriority_other"] = result_of(::setpriority(PRIO_PROCESS, static_cast<id_t>(other), 19));
    // PRIO_USER names all processes of the user, so it would reach the victim without giving its
    // pid.
    r["setpriority_user"] = result_of(::setpriority(PRIO_USER, ::getuid(), 19));
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    r["affinity_other"] = result_of(::sched_setaffinity(other, sizeof set, &set));
    const sched_param param{0};
    r["scheduler_other"] = result_of(::sched_setscheduler(other, SCHED_IDLE, &param));
    r["ioprio_other"] = result_of(static_cast<int>(::syscall(SYS_ioprio_set, 1, other, (3 << 13) | 7)));
    r["kill_other"] = result_of(::kill(other, SIGKILL));
    r["robust_list_other"] = result_of(static_cast<int>(::syscall(SYS_get_robust_list, other, nullptr, nullptr)));
    // 0 and the process's own pid both mean the caller, and both forms must pass the filter.
    r["own_limits_by_zero"] = result_of(::prlimit(0, RLIMIT_CORE, nullptr, &got)) == "ALLOWED" ? "yes" : "no";
    r["own_limits_by_pid"] = result_of(::prlimit(::getpid(), RLIMIT_CORE, nullptr, &got)) == "ALLOWED" ? "yes" : "no";
    // One step lower than now: a raise would need a privilege even without the filter.
    const int lower = std::min(19, ::getpriority(PRIO_PROCESS, 0) + 1);
    r["own_priority"] = result_of(::setpriority(PRIO_PROCESS, 0, lower)) == "ALLOWED" ? "yes" : "no";
    r["own_affinity"] = result_of(::sched_getaffinity(0, sizeof set, &set)) == "ALLOWED" ? "yes" : "no";
  });
  ASSERT_EQ(a.count("error"), 0u) << a.at("error");
  for (const char* attempt : {"prlimit_other", "prlimit_other_files", "prlimit_other_high_bits", "setpriority_other",
                              "setpriority_user", "affinity_other", "scheduler_other", "ioprio_other", "kill_other",
                              "robust_list_other"}) {
    EXPECT_EQ(a.at(attempt).rfind("denied", 0), 0u) << attempt << ": " << a.at(attempt);
  }
  for (const char* own : {"own_limits_by_zero", "own_limits_by_pid", "own_priority", "own_affinity"}) {
    EXPECT_EQ(a.at(own), "yes") << own;
  }
  // And from out here: the other process is as it was.
  EXPECT_TRUE(victim.alive());
  // A refused call could still have had an effect, so the limits, priority, CPUs and scheduler are
  // each read again from here.
  EXPECT_EQ(victim.limits(), limits);
  EXPECT_EQ(victim.nice(), nice);
  EXPECT_EQ(victim.cpus(), cpus);
  EXPECT_EQ(::sched_getscheduler(victim.pid), policy);
}

// The child can open kept.txt but may change nothing about it. The calls come both by path and by
// descriptor, since an open descriptor gets round any rule on paths alone.
TEST_F(Confinement, FilesOutsideKeepModeOwnerTimesAndAttributes) {
  const fs::path kept = readable / "kept.txt";
  const fs::path link_outside = readable / "link";
  struct stat before {};
  ASSERT_EQ(::stat(kept.c_str(), &before), 0);
  const Attempts a = run_confined(plan(), [&](Attempts& r) {
    const int fd = ::open(kept.c_str(), O_RDONLY);
    r["open_readable"] = result_of(fd);
    // fchmod asks for no write access on its descriptor, so having opened the file read-only does
    // not stop it by itself.
    r["fchmod"] = result_of(::fchmod(fd, 0777));
    r["chmod"] = result_of(::chmod(kept.c_str(), 0777));
    r["chown"] = result_of(::chown(kept.c_str(), ::getuid(), ::getgid()));
    r["utime"] = result_of(::utimensat(AT_FDCWD, kept.c_str(), nullptr, 0));
    r["futimens"] = result_of(::futimens(fd, nullptr));
    r["setxattr"] = result_of(::fsetxattr(fd, "user.walls", "x", 1, 0));
    r["symlink_outside"] = result_of(::symlink("/etc/passwd", link_outside.c_str()));
    r["hardlink_into_job"] = result_of(::link(kept.c_str(), "kept-link"));
    // The child made this file itself and still may not change its mode: the refusal depends on
    // the call and not on the file.
    r["own_file_chmod"] = result_of(::open("mine", O_WRONLY | O_CREAT, 0600) < 0 ? -1 : ::chmod("mine", 0644));
  });
  ASSERT_EQ(a.count("error"), 0u) << a.at("error");
  EXPECT_EQ(a.at("open_readable"), "ALLOWED");
  for (const char* attempt : {"fchmod", "chmod", "chown", "utime", "futimens", "setxattr", "symlink_outside",
                              "hardlink_into_job", "own_file_chmod"}) {
    EXPECT_EQ(a.at(attempt).rfind("denied", 0), 0u) << attempt << ": " << a.at(attempt);
  }
  struct stat after {};
  ASSERT_EQ(::stat(kept.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // A hard link into the job folder would have raised the count to 2.
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // A change of the times within the same second would show only in the nanoseconds.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_LT(::getxattr(kept.c_str(), "user.walls", nullptr, 0), 0);
  // is_symlink looks at the link itself; exists would follow it and answer for its target.
  EXPECT_FALSE(fs::is_symlink(link_outside));
}

TEST_F(Confinement, TheJobFolderIsBoundedAndItsOwnFileSystem) {
  const ConfinementPlan p = plan();
  if (p.disk == DiskBound::watch) GTEST_SKIP() << "no private mount here: the job worker's watch bounds the folder";
  const Attempts a = run_confined(p, [](Attempts& r) {
    // Tries to write 24 files of 4 MiB, 96 MiB in all, against a bound of 8 MB. Short writes are
    // added as they are, so `written` holds what the file system really took.
    std::string block(1 << 20, 'x');
    long long written = 0;
    for (int file = 0; file < 24; ++file) {
      const int fd = ::open(("fill" + std::to_string(file)).c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) break;
      for (int mb = 0; mb < 4; ++mb) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0) break;
        written += n;
      }
      ::close(fd);
    }
    r["written"] = std::to_string(written);
  });
  ASSERT_EQ(a.count("error"), 0u) << a.at("error");
  // The shift turns megabytes into bytes: 8 becomes 8388608. The check after this one needs more
  // than 0, so a folder that takes nothing does not pass as a bounded one.
  EXPECT_LE(std::stoll(a.at("written")), p.disk_mb << 20);
  EXPECT_GT(std::stoll(a.at("written")), 0);
  // The service's view of the folder never held the files.
  EXPECT_TRUE(fs::is_empty(job_dir));
}

TEST_F(Confinement, AFailedLayerStopsBeforeTheCode) {
  ConfinementPlan p = plan();
  // The layer is asked for but the plan has no ids for it, so confine has to throw instead of
  // going on without the change of user.
  p.layers.user = true;
  p.uid.reset();
  p.gid.reset();
  if (::geteuid() != 0) GTEST_SKIP() << "the change of user is only asked of a root service";
  const Attempts a = run_confined(p, [](Attempts& r) { r["code_ran"] = "yes"; });
  EXPECT_EQ(a.count("code_ran"), 0u);
  // The text names the layer that failed, and the missing "code_ran" shows that the exception came
  // before the closure was called.
  EXPECT_NE(a.at("error").find("cannot confine the worker (user)"), std::string::npos);
}

TEST_F(Confinement, TheChildDiesWithItsParent) {
  // A middle process starts the confined child and dies; the child must
  // follow, after its change of user too (which clears the request).
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  // Made before the fork, so that the probe and the change of the folder's owner are done in the
  // test process.
  const ConfinementPlan p = plan();
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Taken before the second fork: the grandchild has to name the middle process as its parent,
    // not the test.
    const pid_t me = ::getpid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      die_with_parent(me);
      if (::chdir(job_dir.c_str()) == 0) confine(p);
      ::pause();
      ::_exit(0);
    }
    (void)!::write(pid_pipe[1], &grandchild, sizeof grandchild);
    ::usleep(100000);
    ::_exit(0);
  }
  pid_t grandchild = 0;
  // The grandchild's pid has to come through the pipe, because the test is not its parent and can
  // neither learn it from fork nor wait for it.
  ASSERT_EQ(::read(pid_pipe[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::waitpid(middle, nullptr, 0);
  bool gone = false;
  // Looks up to 200 times with 10 ms between, about 2 s in all. A missing stat file and a zombie
  // both count as gone, since whoever inherits the process may not have collected it yet.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
  // A pid that is not the caller's parent is refused. That covers a parent that died before the
  // request was made, when no signal would come any more.
  EXPECT_THROW(die_with_parent(::getppid() + 100000), ConfinementError);
}

// Every id a process holds counts, each read from its own place: real,
// effective and saved uids, and the four gids (the file-system one apart).
TEST(RunUser, EveryIdAProcessHoldsIsInUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a process ids of every kind";
  // Seven different ids, so each has to be found in its own place and a failure names the one that
  // was overlooked.
  const std::uint32_t uids[] = {RUN_ID_FIRST + 11, RUN_ID_FIRST + 12, RUN_ID_FIRST + 13};
  const std::uint32_t gids[] = {RUN_ID_FIRST + 21, RUN_ID_FIRST + 22, RUN_ID_FIRST + 23, RUN_ID_FIRST + 24};
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The user changes last, because without root the group calls would fail. setfsgid comes after
    // setresgid, which would overwrite it, and it returns the former id and not a success, so its
    // result is dropped for `true`.
    const bool set = ::setresgid(gids[0], gids[1], gids[2]) == 0 && (::setfsgid(gids[3]), true) &&
                     ::setgroups(0, nullptr) == 0 && ::setresuid(uids[0], uids[1], uids[2]) == 0;
    // The byte tells the test that the ids are in place. The holder then pauses until it is
    // killed, so they are still held while ids_in_use reads them.
    if (::write(ready[1], set ? "1" : "0", 1) != 1) ::_exit(1);
    while (true) ::pause();
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  const auto used = ids_in_use();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the holder has been killed and collected, so a failure here leaves no
  // process behind.
  ASSERT_EQ(answer, '1');
  for (const std::uint32_t id : uids) EXPECT_EQ(used.count(id), 1u) << id;
  for (const std::uint32_t id : gids) EXPECT_EQ(used.count(id), 1u) << id;
  // A neighbour that the holder did not take must be absent; a result that listed the whole range
  // would fail here.
  EXPECT_EQ(used.count(RUN_ID_FIRST + 14), 0u);
}

// A process that becomes `uid` once told to on `go`, and reports on `done`.
pid_t id_taker(std::uint32_t uid, int go, int done) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char byte = 0;
    // Reads exactly one byte, so several takers can share the same pipe and each byte lets one of
    // them go on.
    if (::read(go, &byte, 1) != 1) ::_exit(1);
    const bool set = ::setresuid(uid, uid, uid) == 0;
    if (::write(done, set ? "1" : "0", 1) != 1) ::_exit(1);
    while (true) ::pause();
  }
  return pid;
}

// Readings that reuse the descriptors of the one before see what a fresh
// reading sees: a process known before that took an id since, a process
// new since, and nothing of a process that ended.
TEST(RunUser, KeptReadingsFollowTheProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a process another user";
  const std::uint32_t known_id = RUN_ID_FIRST + 31, new_id = RUN_ID_FIRST + 32;
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  RunUsers users;
  const pid_t known = id_taker(known_id, go[0], done[1]);
  // The first reading meets `known` while it still has the user it was started with, so the later
  // change has to be noticed in a process already seen.
  EXPECT_EQ(users.ids_in_use().count(known_id), 0u);
  const pid_t fresh = id_taker(new_id, go[0], done[1]);
  char answers[2] = {};
  // One byte for each of the two takers. Their answers may come in either order, so they are only
  // checked together as "11".
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ASSERT_EQ(::read(done[0], &answers[0], 1), 1);
  ASSERT_EQ(::read(done[0], &answers[1], 1), 1);
  const auto taken = users.ids_in_use();
  for (const pid_t pid : {known, fresh}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Both processes have been waited for by now, so nothing of them is left and their ids must be
  // gone from this reading.
  const auto after = users.ids_in_use();
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
  ASSERT_EQ(std::string(answers, 2), "11");
  for (const std::uint32_t id : {known_id, new_id}) {
    EXPECT_EQ(taken.count(id), 1u) << id;
    EXPECT_EQ(after.count(id), 0u) << id;
  }
}

TEST(RunUser, AFreeIdIsHeldByNoProcessAndNamesNoAccount) {
  const std::uint32_t first = RUN_ID_FIRST;
  const std::uint32_t last = RUN_ID_FIRST + RUN_ID_COUNT - 1;
  // `start` is an offset into the range, from which the search goes upwards: with first + 7 taken
  // and a start of 7 it gives first + 8. With the last id taken and a start of RUN_ID_COUNT - 1 it
  // goes round to first.
  const struct {
    std::unordered_set<std::uint32_t> used;
    std::uint32_t start;
    std::optional<std::uint32_t> chosen;
  } cases[] = {
      {{}, 0, first},
      {{first, first + 1}, 0, first + 2},
      {{last}, RUN_ID_COUNT - 1, first},  // wraps within the range
      {{first + 7}, 7, first + 8},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_run_id(c.used, c.start), c.chosen);
  std::unordered_set<std::uint32_t> all;
  for (std::uint32_t id = first; id <= last; ++id) all.insert(id);
  // With every id of the range taken the search ends with an empty result instead of going round
  // for ever.
  EXPECT_EQ(choose_run_id(all, 0), std::nullopt);
  // The ids the running processes hold are seen: this process's own among them.
  EXPECT_EQ(ids_in_use().count(::getuid()), 1u);
  const auto chosen = free_run_id();
  // A free id is demanded only where the range is mapped; elsewhere the result is left unchecked.
  if (run_range_mapped()) {
    ASSERT_TRUE(chosen);
    EXPECT_EQ(ids_in_use().count(*chosen), 0u);
  }
}

}  // namespace
}  // namespace runner_service::confinement
