/*
 * Starts, finds and stops services using real child processes, with a shell script standing in for
 * the runtime. What the calls share lives on disk in the application folder: a pid file per
 * service, its two log files under .tmp/logs, and the entries in services.json. A start writes the
 * pid file, later calls read it to decide whether the service runs, and a stop kills the process
 * and clears the records. The tests also plant wrong pid files to show that a live pid alone is
 * not accepted as the service.
 */
#include "brevane/orchestration/managed_service.h"

#include "brevane/discovery/discovery.h"
#include "brevane/process/liveness.h"
#include "brevane/process/process_manager.h"
#include "testing/folder_service_stand_in.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace brevane::orchestration {
namespace {

namespace pm = brevane::process_manager;
using testing_support::read_file;
using testing_support::TempDir;

// An application folder whose runtime is a script: a component argument
// "fail" exits at once with status 3, anything else sleeps.
class FakeAppDir {
 public:
  // The final exec replaces the shell with sleep, so the pid handed out at the start remains that
  // of the running process. The echoed arguments end up in the log, where a test reads them back.
  FakeAppDir() {
    tmp_.write_script("brevane-runtime/brevane-runtime",
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do [ \"$a\" = fail ] && { echo failing >&2; exit 3; }; done\n"
                      "echo started \"$@\"\nexec sleep 60\n");
  }
  const fs::path& path() const { return tmp_.path(); }

 private:
  TempDir tmp_;
};

// The "-m" is not passed on to the runtime, so the script sees serve.run_server as its first
// argument.
const std::vector<std::string> SERVE_ARGS = {"-m", "serve.run_server", "combined", "--port", "0"};

TEST(ManagedService, StartsOnceRecordsThePidAndStopsTheGroup) {
  FakeAppDir app;
  const auto started = start_service(app.path(), "combined", SERVE_ARGS);
  ASSERT_TRUE(started.ok) << started.message;
  EXPECT_FALSE(started.already_running);
  const auto pid = running_pid(app.path(), "combined");
  ASSERT_TRUE(pid);
  // The file holds the bare number, without a line break.
  EXPECT_EQ(read_file(pid_file(app.path(), "combined")), std::to_string(*pid));
  EXPECT_EQ(started.message, "combined: started pid=" + std::to_string(*pid) + " out=" +
                                 (app.path() / ".tmp/logs/combined.out.log").string() +
                                 " err=" + (app.path() / ".tmp/logs/combined.err.log").string());

  const auto again = start_service(app.path(), "combined", SERVE_ARGS);
  EXPECT_TRUE(again.already_running);
  EXPECT_EQ(again.message, "combined: already running pid=" + std::to_string(*pid));

  // The service's own entries go with it; another live process's entry stays.
  brevane::discovery::write_many(app.path(), {{"combined", {{"url", "u"}, {"pid", *pid}}},
                                              {"context", {{"url", "u"}, {"pid", *pid}}},
                                              {"runner", {{"url", "u"}, {"pid", *pid}}}, {"embed", {{"url", "u"}}}});
  // Three of the entries carry the stopped pid and must go, although just one of them is named
  // like the service; the embed entry has no pid.
  const auto stopped = stop_service(app.path(), "combined");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.message, "combined: stopped pid=" + std::to_string(*pid));
  EXPECT_FALSE(pm::process_alive(*pid));
  EXPECT_FALSE(fs::exists(pid_file(app.path(), "combined")));
  EXPECT_EQ(brevane::discovery::read_services(app.path()).size(), 1u);  // only "embed" is left
  // Stopping twice is harmless: the second call finds no pid file and says so.
  EXPECT_EQ(stop_service(app.path(), "combined").message, "combined: not running");

  start_service(app.path(), "combined", SERVE_ARGS);
  stop_service(app.path(), "combined");
  const std::string out = read_file(app.path() / ".tmp/logs/combined.out.log");
  // Two lines after two starts: a restart appends to the log instead of truncating it. The second
  // start also shows that the stop left nothing in its way.
  EXPECT_EQ(out, "started serve.run_server combined --port 0\nstarted serve.run_server combined --port 0\n");
}

TEST(ManagedService, AChildThatEndsAtOnceIsAFailedStart) {
  FakeAppDir app;
  // The argument "fail" makes the script exit with status 3, which has to be noticed before the
  // start is reported as successful.
  const auto started = start_service(app.path(), "hosted", {"-m", "serve.run_server", "fail"});
  EXPECT_FALSE(started.ok);
  // Finding the text at position 0 is a prefix test; more may follow it in the message.
  EXPECT_EQ(started.message.rfind("hosted: exited at once with status 3", 0), 0u) << started.message;
  // No pid file may remain for a child that has already ended.
  EXPECT_FALSE(fs::exists(pid_file(app.path(), "hosted")));
  EXPECT_EQ(read_file(app.path() / ".tmp/logs/hosted.err.log"), "failing\n");
}

TEST(ManagedService, AReusedPidIsNeitherAdoptedNorKilled) {
  FakeAppDir app;
  pm::Child unrelated = pm::popen_hidden({"sleep", "30"}, {}, {.new_process_group = true});
  // Writes a pid by hand, as if the number had been reused: the process is alive, but no start
  // time was recorded for it. The temporary stream closes at the end of the statement, so the file
  // is complete before the next call.
  std::ofstream(pid_file(app.path(), "combined")) << unrelated.pid();
  EXPECT_FALSE(is_running(app.path(), "combined"));
  const auto stopped = stop_service(app.path(), "combined");
  EXPECT_EQ(stopped.message, "combined: not running (stale pid " + std::to_string(unrelated.pid()) + " removed)");
  // The stale file is removed, but the process it pointed to must survive.
  EXPECT_TRUE(pm::process_alive(unrelated.pid()));
  EXPECT_FALSE(fs::exists(pid_file(app.path(), "combined")));

  std::ofstream(pid_file(app.path(), "combined")) << unrelated.pid();
  const auto started = start_service(app.path(), "combined", SERVE_ARGS);
  EXPECT_FALSE(started.already_running);
  // A start replaces the stale pid with that of its own child, and the stop that follows must hit
  // only that child.
  EXPECT_NE(running_pid(app.path(), "combined"), unrelated.pid());
  stop_service(app.path(), "combined");
  EXPECT_TRUE(pm::process_alive(unrelated.pid()));
}

TEST(ManagedService, PidFileContents) {
  FakeAppDir app;
  const pid_t self = ::getpid();
  // Zero and negative numbers matter because kill() takes them as process groups, not as single
  // processes. 99999999 is a well-formed number above the highest pid Linux allows.
  const std::pair<std::string, bool> cases[] = {{"", false}, {"abc", false}, {"0", false}, {"-5", false},
                                                {" 99999999 \n", false}};
  for (const auto& [content, running] : cases) {
    std::ofstream(pid_file(app.path(), "embed")) << content;
    EXPECT_EQ(is_running(app.path(), "embed"), running) << content;
  }
  std::ofstream(pid_file(app.path(), "embed")) << "  " << self << "\n";
  EXPECT_FALSE(is_running(app.path(), "embed"));  // live, but no start time was recorded for it
  std::ofstream(pid_file(app.path(), "embed")) << "-5";
  // The unusable pid is quoted in the message and its file removed, with no signal sent to group
  // 5.
  EXPECT_EQ(stop_service(app.path(), "embed").message, "embed: not running (stale pid -5 removed)");
}

TEST(ManagedService, CommandRunsTheRuntimeComponentDirectly) {
  FakeAppDir app;
  EXPECT_EQ(service_command(app.path(), {"-m", "serve.llama_server", "embed"}),
            (std::vector<std::string>{(app.path() / "brevane-runtime/brevane-runtime").string(), "serve.llama_server",
                                      "embed"}));
  TempDir empty;
  EXPECT_FALSE(fs::exists(empty.path() / ".tmp" / "run"));
  // Asking about a service is enough to create .tmp/run, which is why other tests can write pid
  // files without making the folder first.
  EXPECT_FALSE(is_running(empty.path(), "hosted"));
  EXPECT_TRUE(fs::is_directory(empty.path() / ".tmp" / "run"));
}

// A published service that its pid file's stop already handled is neither
// killed nor reported again.
TEST(ManagedService, PublishedServicesSkipThePidsAlreadyHandled) {
  TempDir app;
  // Declared after the folder, so it is destroyed first, while the folder still exists.
  testing_support::FolderServiceStandIn service(app.path());
  // One process published under three names, all with the same pid, as a combined service does.
  const discovery::ordered_json half = {{"url", "http://127.0.0.1:1"}, {"pid", service.pid()}, {"mode", "combined"}};
  discovery::write_many(app.path(), {{"combined", half}, {"context", half}, {"runner", half}});
  EXPECT_TRUE(stop_published_services(app.path(), {service.pid()}).empty());
  EXPECT_TRUE(pm::process_alive(service.pid()));
  const auto stopped = stop_published_services(app.path());
  // Three entries share one pid, so there is one kill and one result, reported as "combined".
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].message, "combined: stopped pid=" + std::to_string(service.pid()));
  EXPECT_EQ(stopped[0].killed, service.pid());
  EXPECT_FALSE(pm::process_alive(service.pid()));
}

}  // namespace
}  // namespace brevane::orchestration
