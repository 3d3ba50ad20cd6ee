#include "runner_service/worker/job_worker.h"
#include "runner_service/worker/result_line.h"

#include "brevane/process/process_manager.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "runner_service/worker/job_folder.h"
#include "testing/temp_dir.h"

namespace runner_service::worker {
namespace {

// A worker child played by /bin/sh: "$2" is the job file path, descriptor 3
// the result channel.
JobWorker sh_worker(const std::string& script, brevane::process_manager::Environment env = {}) {
  if (env.empty()) env = brevane::process_manager::current_environment();
  return JobWorker(WorkerLaunch{{"/bin/sh", "-c", script, "sh"}, fs::temp_directory_path(), env});
}

ordered_json run(const std::string& script, std::int64_t timeout_s = 10) {
  return sh_worker(script).run_job("def run(app): pass", {"zuraza_running"}, timeout_s, "repr");
}

TEST(ResultLine, FirstMarkerLineWinsAndNonFiniteTokensBecomeNull) {
  EXPECT_EQ(*find_result_line("noise\n__RESULT__{\"a\": 1}\n__RESULT__{\"b\": 2}\n"), "{\"a\": 1}");
  EXPECT_FALSE(find_result_line("x __RESULT__{}\n").has_value());
  EXPECT_EQ(decode_result_record(R"( {"v": [NaN, -Infinity, "NaN"]} )")->dump(), R"({"v":[null,null,"NaN"]})");
  EXPECT_FALSE(decode_result_record("[1, 2]").has_value());
  EXPECT_FALSE(decode_result_record("{} trailing").has_value());
  // A line separator inside a JSON string does not end the line.
  EXPECT_EQ(*find_result_line("__RESULT__{\"s\": \"a\u2028b\"}\n"), "{\"s\": \"a\u2028b\"}");
}

TEST(JobWorker, OutcomeCases) {
  ordered_json a = run("echo '__RESULT__{\"ran\": true, \"value_repr\": \"1\"}' >&3; echo '__RESULT__{\"x\": 1}' >&3; exit 3");
  EXPECT_TRUE(a["ran"]);
  EXPECT_FALSE(a.contains("x"));
  EXPECT_EQ(a["worker_returncode"], 3);
  EXPECT_GT(a["worker_pid"].get<int>(), 0);

  ordered_json empty = run("echo '__RESULT__{}' >&3");
  EXPECT_EQ(empty.size(), 3u);

  ordered_json died = run("exit 0");
  EXPECT_EQ(died["exception_type"], "runner_service.WorkerDied");
  EXPECT_EQ(died["message"], "worker died: returncode=0; stderr=");
  EXPECT_TRUE(died["traceback_tail"].is_null());
  EXPECT_TRUE(died["worker_crashed"]);

  ordered_json invalid = run("echo '__RESULT__[1, 2]' >&3");
  EXPECT_EQ(invalid["exception_type"], "runner_service.InvalidWorkerResult");
  EXPECT_TRUE(invalid["worker_crashed"]);
}

TEST(JobWorker, StandardErrorTails) {
  ordered_json died = run("head -c 2500 /dev/zero | tr '\\0' 'e' >&2; printf 'é' >&2; exit 7");
  const std::string message = died["message"];
  EXPECT_EQ(message.rfind("worker died: returncode=7; stderr=", 0), 0u);
  EXPECT_EQ(message.size(), std::string("worker died: returncode=7; stderr=").size() + 999 + 2);
  EXPECT_EQ(died["traceback_tail"].get<std::string>().size(), 1999u + 2);
}

TEST(JobWorker, JobFolderHoldsTheJobAndIsRemovedAfterwards) {
  testing_support::TempDir app;
  JobWorker worker(WorkerLaunch{{"/bin/sh", "-c",
                                 "{ printf '__RESULT__{\"job\": '; cat \"$2\"; printf ', \"path\": \"%s\", \"cwd\": \"%s\", "
                                 "\"mode\": \"%s\"}\\n' \"$2\" \"$(pwd)\" \"$(stat -c %a \"$(pwd)\")\"; } >&3",
                                 "sh"},
                                app.path(), brevane::process_manager::current_environment()});
  ordered_json r = worker.run_job("def run(app): pass", {"zuraza_running"}, 10, "repr");
  ASSERT_TRUE(r.contains("job")) << r.dump();
  EXPECT_EQ(r["job"]["code"], "def run(app): pass");
  EXPECT_EQ(r["job"]["setup"], ordered_json({"zuraza_running"}));
  EXPECT_EQ(r["job"]["prog_id"], "ZURAZA.Application.7");
  const fs::path path = r["path"].get<std::string>();
  EXPECT_EQ(path.filename(), "job.json");
  EXPECT_EQ(path.parent_path(), fs::path(r["cwd"].get<std::string>()));
  EXPECT_EQ(path.parent_path().parent_path(), fs::canonical(app.path() / ".tmp" / "jobs"));
  EXPECT_EQ(r["mode"], "700");
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(fs::status(app.path() / ".tmp" / "jobs").permissions(), fs::perms::owner_all);
}

TEST(JobWorker, StartUpEndsWorkersOfAKilledServiceAndRemovesTheirJobs) {
  testing_support::TempDir app;
  const fs::path left = app.path() / ".tmp" / "jobs" / "job_left";
  fs::create_directories(left);
  std::ofstream(left / "job.json") << "{\"code\": \"secret\"}";
  brevane::process_manager::StartOptions options;
  options.cwd = left;
  auto orphan = brevane::process_manager::popen_hidden({"sleep", "60"}, options);
  const pid_t stranger = orphan.pid();
  EXPECT_EQ(remove_stale_jobs(app.path() / ".tmp" / "jobs"), 1);
  EXPECT_TRUE(orphan.wait_for(std::chrono::seconds(5)).has_value());
  EXPECT_EQ(orphan.returncode(), -SIGKILL) << stranger;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(app.path() / ".tmp" / "jobs"));
}

TEST(JobWorker, DeadlineKillsTheWholeProcessGroup) {
  const fs::path pid_file = fs::temp_directory_path() / ("grandchild_" + std::to_string(::getpid()));
  ordered_json r = sh_worker("sleep 30 & echo $! > " + pid_file.string() + "; echo oops >&2; wait")
                       .run_job("", {}, 0, "repr");
  EXPECT_TRUE(r["timeout"]);
  EXPECT_FALSE(r["ran"]);
  EXPECT_EQ(r["message"], "timeout after 0s");
  EXPECT_EQ(r["traceback_tail"], "oops\n");
  EXPECT_FALSE(r.contains("worker_returncode"));
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  fs::remove(pid_file);
  ASSERT_GT(grandchild, 0);
  // Killed with the group (a zombie until its reaper collects it still counts as gone).
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    if (state == "Z") break;
    usleep(20000);
  }
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  EXPECT_TRUE(state.empty() || state == "Z");
}

TEST(JobWorker, LargeOutputIsReadWhileTheChildRuns) {
  // 300 kB is far more than a pipe holds: a parent that read only after the
  // child ended would see a time-out here.
  ordered_json r = run("{ printf '__RESULT__{\"v\": \"'; head -c 300000 /dev/zero | tr '\\0' 'a'; printf '\"}\\n'; } >&3", 5);
  ASSERT_TRUE(r.contains("v")) << r.dump().substr(0, 300);
  EXPECT_EQ(r["v"].get<std::string>().size(), 300000u);
}

TEST(JobWorker, StandardOutputIsNeverAResult) {
  // A forged line first, then 40 MiB of output (far past the limit), then the real result.
  JobWorker worker(WorkerLaunch{{"/bin/sh", "-c",
                                 "echo '__RESULT__{\"ran\": true, \"forged\": true}'; head -c 41943040 /dev/zero; "
                                 "echo '__RESULT__{\"ran\": false, \"real\": true}' >&3",
                                 "sh"},
                                fs::temp_directory_path(), brevane::process_manager::current_environment()},
                   OutputLimits{.stdout_bytes = 1000, .stderr_bytes = 100});
  ordered_json r = worker.run_job("", {}, 20, "repr");
  EXPECT_TRUE(r["real"]) << r.dump().substr(0, 300);
  EXPECT_FALSE(r.contains("forged"));
  ordered_json only_stdout = sh_worker("echo '__RESULT__{\"ran\": true}'").run_job("", {}, 10, "repr");
  EXPECT_EQ(only_stdout["exception_type"], "runner_service.WorkerDied");
}

TEST(JobWorker, ChildEnvironmentHasNoSecrets) {
  brevane::process_manager::Environment env = brevane::process_manager::current_environment();
  env["ZURAZA_RUNNER_TOKEN"] = "t";
  env["ZURAZA_ADMIN_TOKEN"] = "a";
  env["ZURAZA_API_KEY"] = "k";
  env["ZURAZA_OTHER"] = "kept";
  const auto cleaned = worker_environment(env);
  EXPECT_FALSE(cleaned.count("ZURAZA_RUNNER_TOKEN") || cleaned.count("ZURAZA_ADMIN_TOKEN") || cleaned.count("ZURAZA_API_KEY"));
  EXPECT_EQ(cleaned.at("ZURAZA_OTHER"), "kept");
}

}  // namespace
}  // namespace runner_service::worker
