/*
 * Runs JobWorker against real shell children that play the worker, and checks the outcome made
 * from what they leave behind. A child reports through one line on descriptor 3, "__RESULT__" and
 * a JSON object. The worker reads that channel, standard error and the exit code, and takes the
 * state after the run from its own reader once the child has ended. Each job has a folder of its
 * own below .tmp/jobs, which is gone when the run returns. The tests depend on a POSIX shell,
 * /proc and real time, so some of them wait for processes to end.
 */
#include "runner_service/worker/job_worker.h"
#include "runner_service/worker/result_line.h"

#include "brevane/process/process_manager.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "runner_service/worker/job_folder.h"
#include "testing/temp_dir.h"

namespace runner_service::worker {
namespace {

// A worker child played by /bin/sh: "$2" is the job file path, descriptor 3
// the result channel.
JobWorker sh_worker(const std::string& script, brevane::process_manager::Environment env = {},
                    StateReader read_state = {}) {
  // An empty environment stands for the current one, so the scripts find head, tr and sleep
  // through PATH.
  if (env.empty()) env = brevane::process_manager::current_environment();
  // The word after the script becomes $0 in the shell, so the arguments added by the worker start
  // at $1 and the job path arrives as $2.
  WorkerLaunch launch{{"/bin/sh", "-c", script, "sh"}, fs::temp_directory_path(), env};
  // Without a reader, state_after is null in the outcome.
  launch.read_state = std::move(read_state);
  return JobWorker(std::move(launch));
}

ordered_json run(const std::string& script, std::int64_t timeout_s = 10) {
  return sh_worker(script).run_job("def run(app): pass", {"zuraza_running"}, timeout_s, "repr");
}

// The JSON text of a ten-key result record as the worker child writes it, with `changes`.
std::string record_text(const ordered_json& changes = ordered_json::object()) {
  ordered_json record = {{"ran", true},           {"value_repr", "1"},    {"value_json", 1},
                         {"exception_type", nullptr}, {"message", nullptr}, {"hresult", nullptr},
                         {"traceback_tail", nullptr}, {"timeout", false},   {"setup_error", false},
                         {"state_after", nullptr}};
  // A change can replace one of the ten keys or add an eleventh, such as worker_crashed, which
  // makes the record unacceptable.
  for (const auto& [key, value] : changes.items()) record[key] = value;
  return record.dump();
}

// A shell command writing `text` (no single quote in it) on the result channel.
std::string on_channel(const std::string& text) { return "printf '%s' '" + text + "' >&3"; }

// The line must start at the first byte and end with a newline, with nothing after it. The invalid
// samples each break one part: a second record, text in front, no newline, text behind the object,
// an array for an object, and a second line.
TEST(ResultLine, TheChannelHoldsExactlyOneRecordLine) {
  using Kind = ChannelReading::Kind;
  EXPECT_EQ(read_result_channel("").kind, Kind::empty);
  EXPECT_EQ(read_result_channel("__RESULT__{\"a\": 1}\n").record, ordered_json({{"a", 1}}));
  EXPECT_EQ(read_result_channel("__RESULT__{\"a\": 1}\r\n").kind, Kind::record);
  for (const char* invalid : {"__RESULT__{\"a\": 1}\n__RESULT__{\"b\": 2}\n", "x __RESULT__{}\n", "__RESULT__{}",
                              "__RESULT__{} trailing\n", "__RESULT__[1, 2]\n", "__RESULT__{}\ngarbage"}) {
    EXPECT_EQ(read_result_channel(invalid).kind, Kind::invalid) << invalid;
  }
  // NaN and -Infinity are not valid JSON and are read as null. The quoted "NaN" is an ordinary
  // string and stays.
  EXPECT_EQ(decode_result_record(R"( {"v": [NaN, -Infinity, "NaN"]} )")->dump(), R"({"v":[null,null,"NaN"]})");
  // A line separator inside a JSON string does not end the line.
  EXPECT_EQ(read_result_channel("__RESULT__{\"s\": \"a\u2028b\"}\n").record["s"], "a\u2028b");
}

TEST(JobWorker, OutcomeCases) {
  // A complete record counts even when the child then exits with 3. The exit code is reported
  // beside it and does not turn the run into a failure.
  ordered_json a = run(on_channel("__RESULT__" + record_text() + "\n") + "; exit 3");
  EXPECT_TRUE(a["ran"]) << a.dump();
  EXPECT_EQ(a["value_repr"], "1");
  EXPECT_EQ(a["worker_returncode"], 3);
  EXPECT_GT(a["worker_pid"].get<int>(), 0);

  // Five keys are enough for this failing form of the record. The keys it lacks are not filled in,
  // as the size check shows.
  const std::string short_record =
      R"({"ran": false, "exception_type": "builtins.OSError", "message": "invalid worker job file: x", )"
      R"("traceback_tail": "t", "timeout": false})";
  ordered_json short_outcome = run(on_channel("__RESULT__" + short_record + "\n"));
  EXPECT_EQ(short_outcome.size(), 5u + 3u + 1u) << short_outcome.dump();  // with the worker's keys and its state_after

  // An exit code of 0 does not stand in for a result: with an empty channel the worker counts as
  // dead. Standard error was empty, so there is no traceback either.
  ordered_json died = run("exit 0");
  EXPECT_EQ(died["exception_type"], "runner_service.WorkerDied");
  EXPECT_EQ(died["message"], "worker died: returncode=0; stderr=");
  EXPECT_TRUE(died["traceback_tail"].is_null());
  EXPECT_TRUE(died["worker_crashed"]);
}

// The state is read once the child has ended, never on its result alone:
// what a child does after writing its record (its channels closed or not)
// is in the state after the run.
TEST(JobWorker, TheStateIsReadOnceTheChildHasEnded) {
  testing_support::TempDir dir;
  const fs::path last_act = dir.path() / "last_act";
  // The file appears 0.3 seconds after the record was written. A state read as soon as the record
  // arrived would miss it.
  const std::string touch = "sleep 0.3; : > '" + last_act.string() + "'";
  // In the second case the result channel ends early, and in the third every stream does, so
  // neither is proof that the child is gone. The exit of the process has to be awaited.
  const std::pair<const char*, std::string> cases[] = {
      {"channel open", on_channel("__RESULT__" + record_text() + "\n") + "; " + touch},
      {"channel closed", on_channel("__RESULT__" + record_text() + "\n") + "; exec 3>&-; " + touch},
      {"every stream closed", on_channel("__RESULT__" + record_text() + "\n") + "; exec 3>&- 1>&- 2>&-; " + touch},
  };
  for (const auto& [what, script] : cases) {
    // Removes what the case before left, so the file can only come from this child.
    fs::remove(last_act);
    const auto read_state = [&]() -> ordered_json { return {{"last_act_seen", fs::exists(last_act)}}; };
    const ordered_json r = sh_worker(script, {}, read_state).run_job("", {}, 10, "repr");
    EXPECT_TRUE(r["ran"]) << what << r.dump();
    EXPECT_EQ(r["state_after"], ordered_json({{"last_act_seen", true}})) << what;
  }
}

TEST(JobWorker, ForgedOrMalformedRecordsAreRunErrorsWithTheServicesOwnState) {
  // Differs from the 7 open documents in the forged record, so the checks can tell which source
  // was used.
  const ordered_json true_state = {{"open_documents", 0}, {"active_document_present", false},
                                   {"active_document_type", nullptr}};
  const std::string forged = record_text({{"state_after", {{"open_documents", 7}}}});
  // A record is refused for a wrong number of lines, an unknown key, a missing key or a wrong
  // type. It is also refused when it claims a time-out, which is for the parent to find.
  const std::pair<const char*, std::string> cases[] = {
      {"a valid-looking record, then the child's own", "__RESULT__" + forged + "\n__RESULT__" + record_text() + "\n"},
      {"state_after a text", "__RESULT__" + record_text({{"state_after", "seven"}}) + "\n"},
      {"message a number", "__RESULT__" + record_text({{"message", 7}}) + "\n"},
      {"worker_crashed", "__RESULT__" + record_text({{"worker_crashed", true}}) + "\n"},
      {"a status of its own", "__RESULT__" + record_text({{"status", "pass"}}) + "\n"},
      {"a time-out of its own", "__RESULT__" + record_text({{"timeout", true}}) + "\n"},
      {"a key missing", "__RESULT__{\"ran\": true}\n"},
      {"no object", "__RESULT__[1, 2]\n"},
      {"garbage", "garbage"},
      {"trailing garbage", "__RESULT__" + record_text() + "\ngarbage"},
  };
  for (const auto& [what, text] : cases) {
    const ordered_json r = sh_worker(on_channel(text), {}, [&] { return true_state; }).run_job("", {}, 10, "repr");
    EXPECT_EQ(r["exception_type"], "runner_service.InvalidWorkerResult") << what << r.dump();
    EXPECT_EQ(r["message"].get<std::string>().rfind("worker produced an invalid result: ", 0), 0u) << what;
    // A bad record is an error of this run and not a crash, so it does not carry the flag by which
    // the supervisor counts crashes.
    EXPECT_FALSE(r.contains("worker_crashed")) << what;
    EXPECT_FALSE(r["ran"]) << what;
    EXPECT_EQ(r["state_after"], true_state) << what;
  }
  // A record that fits is believed, but never for the state.
  const ordered_json fits = sh_worker(on_channel("__RESULT__" + forged + "\n"), {}, [&] { return true_state; })
                                .run_job("", {}, 10, "repr");
  EXPECT_TRUE(fits["exception_type"].is_null()) << fits.dump();
  EXPECT_EQ(fits["state_after"], true_state);
  // No reading: null, whatever the child said.
  EXPECT_TRUE(run(on_channel("__RESULT__" + forged + "\n"))["state_after"].is_null());
}

// A plain file sits where the jobs folder should be, so no job folder can be made. That raises
// JobNotStarted instead of giving an outcome, since no child ever ran.
TEST(JobWorker, AJobFolderThatCannotBeWrittenIsNotStarted) {
  testing_support::TempDir app;
  fs::create_directories(app.path() / ".tmp");
  std::ofstream(app.path() / ".tmp" / "jobs") << "a file where the jobs folder belongs";
  JobWorker worker(WorkerLaunch{{"/bin/sh", "-c", "exit 0", "sh"}, app.path(),
                                brevane::process_manager::current_environment()});
  EXPECT_THROW(worker.run_job("", {}, 10, "repr"), JobNotStarted);
}

TEST(JobWorker, EndRunningJobsEndsTheChildAndAnswersItsRunAsEnded) {
  // The shell waits on a background sleep, so without outside help the run would last until its
  // own limit of 60 seconds.
  JobWorker worker = sh_worker("sleep 60 & wait");
  ordered_json outcome;
  // The thread writes outcome, and the main thread reads it only after the join.
  std::thread run_thread([&] { outcome = worker.run_job("", {}, 60, "repr"); });
  // The child is in the running set once it started; nothing else ends it.
  while (worker.end_running_jobs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run_thread.join();
  EXPECT_EQ(outcome["exception_type"], "runner_service.RunEnded") << outcome.dump();
  // A run ended on request is a third kind of end, neither a crash nor a time-out.
  EXPECT_FALSE(outcome.contains("worker_crashed"));
  EXPECT_FALSE(outcome.contains("timeout"));
  // The ended job has left the running set, so a second call finds nothing to end.
  EXPECT_EQ(worker.end_running_jobs(), 0);
}

TEST(JobWorker, StandardErrorTails) {
  // Writes 2500 times "e" and then "é", which takes two bytes in UTF-8. A cut by bytes and a cut
  // by characters therefore give different sizes.
  ordered_json died = run("head -c 2500 /dev/zero | tr '\\0' 'e' >&2; printf 'é' >&2; exit 7");
  const std::string message = died["message"];
  EXPECT_EQ(message.rfind("worker died: returncode=7; stderr=", 0), 0u);
  // The message keeps the last 1000 characters: 999 of one byte and one of two, 1001 bytes in all.
  // The traceback keeps 2000 characters in the same way, which makes 2001 bytes.
  EXPECT_EQ(message.size(), std::string("worker died: returncode=7; stderr=").size() + 999 + 2);
  EXPECT_EQ(died["traceback_tail"].get<std::string>().size(), 1999u + 2);
}

TEST(JobWorker, JobFolderHoldsTheJobAndIsRemovedAfterwards) {
  testing_support::TempDir app;
  // The folder is gone once the run returns, so the child itself has to report it: the job file's
  // content, its path, the working folder and that folder's mode, all as one record.
  JobWorker worker(WorkerLaunch{{"/bin/sh", "-c",
                                 "{ printf '__RESULT__{\"job\": '; cat \"$2\"; printf ', \"path\": \"%s\", \"cwd\": \"%s\", "
                                 "\"mode\": \"%s\"}\\n' \"$2\" \"$(pwd)\" \"$(stat -c %a \"$(pwd)\")\"; } >&3",
                                 "sh"},
                                app.path(), brevane::process_manager::current_environment()});
  // The raw call hands back the channel text as it came. run_job would refuse this record, since
  // its keys are not those of a result.
  const ChildRun raw = worker.run_job_file_raw({{"code", "def run(app): pass"}, {"setup", {"zuraza_running"}},
                                                {"prog_id", "ZURAZA.Application.7"}},
                                               10);
  ordered_json r = read_result_channel(raw.result_text).record;
  ASSERT_TRUE(r.contains("job")) << raw.result_text;
  EXPECT_EQ(r["job"]["code"], "def run(app): pass");
  EXPECT_EQ(r["job"]["setup"], ordered_json({"zuraza_running"}));
  EXPECT_EQ(r["job"]["prog_id"], "ZURAZA.Application.7");
  const fs::path path = r["path"].get<std::string>();
  EXPECT_EQ(path.filename(), "job.json");
  // The child is started inside its own job folder, beside job.json.
  EXPECT_EQ(path.parent_path(), fs::path(r["cwd"].get<std::string>()));
  EXPECT_EQ(path.parent_path().parent_path(), fs::canonical(app.path() / ".tmp" / "jobs"));
  EXPECT_EQ(r["mode"], "700");
  // By the time the call returns, the job folder and the code in it have been removed.
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(fs::status(app.path() / ".tmp" / "jobs").permissions(), fs::perms::owner_all);
}

TEST(JobWorker, StartUpEndsWorkersOfAKilledServiceAndRemovesTheirJobs) {
  testing_support::TempDir app;
  const fs::path left = app.path() / ".tmp" / "jobs" / "job_left";
  fs::create_directories(left);
  std::ofstream(left / "job.json") << "{\"code\": \"secret\"}";
  brevane::process_manager::StartOptions options;
  // The working folder is what links this process to the abandoned job; its command line is a
  // plain sleep.
  options.cwd = left;
  auto orphan = brevane::process_manager::popen_hidden({"sleep", "60"}, options);
  const pid_t stranger = orphan.pid();
  EXPECT_EQ(remove_stale_jobs(app.path() / ".tmp" / "jobs"), 1);
  // Waiting also collects the killed child, so its return code can be read afterwards.
  EXPECT_TRUE(orphan.wait_for(std::chrono::seconds(5)).has_value());
  // A negative return code is the number of the signal that ended the process. The sleep was
  // killed, not asked to stop.
  EXPECT_EQ(orphan.returncode(), -SIGKILL) << stranger;
  EXPECT_FALSE(fs::exists(left));
  // Just the job's own folder goes; the folder that holds the jobs stays.
  EXPECT_TRUE(fs::exists(app.path() / ".tmp" / "jobs"));
}

TEST(JobWorker, DeadlineKillsTheWholeProcessGroup) {
  // The process id in the name keeps test runs at the same time from sharing the file.
  const fs::path pid_file = fs::temp_directory_path() / ("grandchild_" + std::to_string(::getpid()));
  // The sleep is a child of the shell and thus a grandchild of the test. Its id goes to the file
  // because the worker knows just the shell.
  ordered_json r = sh_worker("sleep 30 & echo $! > " + pid_file.string() + "; echo oops >&2; wait")
                       .run_job("", {}, 0, "repr");
  EXPECT_TRUE(r["timeout"]);
  EXPECT_FALSE(r["ran"]);
  EXPECT_EQ(r["message"], "timeout after 0s");
  EXPECT_EQ(r["traceback_tail"], "oops\n");
  // A run that was cut off reports no exit code.
  EXPECT_FALSE(r.contains("worker_returncode"));
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  fs::remove(pid_file);
  // Must hold before the loop: kill with process id 0 addresses the caller's own group, so the
  // probe would succeed without saying anything about the grandchild.
  ASSERT_GT(grandchild, 0);
  // Killed with the group (a zombie until its reaper collects it still counts as gone).
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) {
    // Signal 0 only asks whether the process exists, and a zombie still does, so the state is
    // looked up as well. With 100 rounds of 20 ms the loop waits about two seconds at most.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    if (state == "Z") break;
    usleep(20000);
  }
  // Read once more after the loop. If the process is gone the file cannot be opened and state
  // stays empty, which counts as ended just like "Z".
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  EXPECT_TRUE(state.empty() || state == "Z");
}

TEST(JobWorker, LargeOutputIsReadWhileTheChildRuns) {
  // 300 kB is far more than a pipe holds: a parent that read only after the
  // child ended would see a time-out here.
  const std::string head = record_text({{"value_json", "@"}});
  // The "@" marks where the long value belongs. The record is split there, and the shell prints
  // the first part, 300000 letters and the rest as one line, which keeps the command itself short.
  const std::string split = head.substr(0, head.find('@')), rest = head.substr(head.find('@') + 1);
  ordered_json r = run("{ printf '__RESULT__%s' '" + split + "'; head -c 300000 /dev/zero | tr '\\0' 'a'; printf '%s\\n' '" +
                       rest + "'; } >&3", 5);
  ASSERT_TRUE(r["value_json"].is_string()) << r.dump().substr(0, 300);
  EXPECT_EQ(r["value_json"].get<std::string>().size(), 300000u);
}

TEST(JobWorker, StandardOutputIsNeverAResult) {
  // A forged line first, then 40 MiB of output (far past the limit), then the real result.
  JobWorker worker(WorkerLaunch{{"/bin/sh", "-c",
                                 "echo '__RESULT__" + record_text({{"value_repr", "forged"}}) +
                                     "'; head -c 41943040 /dev/zero; " +
                                     on_channel("__RESULT__" + record_text({{"value_repr", "real"}}) + "\n"),
                                 "sh"},
                                fs::temp_directory_path(), brevane::process_manager::current_environment()},
                   OutputLimits{.stdout_bytes = 1000, .stderr_bytes = 100});
  // Standard output is kept up to 1000 bytes but has to be read to its end. If reading stopped at
  // the limit, head would block on a full pipe and the real record would never be written.
  ordered_json r = worker.run_job("", {}, 20, "repr");
  EXPECT_EQ(r["value_repr"], "real") << r.dump().substr(0, 300);
  // A well-formed line on standard output alone leaves the result channel empty, and that is
  // judged as a dead worker.
  ordered_json only_stdout = sh_worker("echo '__RESULT__{\"ran\": true}'").run_job("", {}, 10, "repr");
  EXPECT_EQ(only_stdout["exception_type"], "runner_service.WorkerDied");
}

// The two tokens and the API key are taken out by name, not by their common prefix: ZURAZA_OTHER
// has the same prefix and still reaches the child.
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
