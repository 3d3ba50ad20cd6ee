/*
 * Checks the services.json file in which services announce their url and pid, through the
 * functions that write, read, remove and clean its entries. A test typically writes into its own
 * temporary folder and then looks at the result twice over, as parsed entries and as raw bytes.
 * Where an operation has nothing to change, the inode is compared as well, because a rewrite with
 * equal bytes would otherwise go unnoticed. Process liveness is tested with real forked children,
 * and the concurrency test mixes processes with threads on a single file.
 */
#include "brevane/discovery/discovery.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace brevane::discovery;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// Taken once, in the test process. A forked child inherits this value although its own pid
// differs. The 64-bit type matches the integers read from JSON.
const std::int64_t OWN_PID = ::getpid();

// ordered_json iterates in insertion order, so comparing this list checks the order of the keys as
// well as their presence.
std::vector<std::string> names_of(const ordered_json& services) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : services.items()) names.push_back(name);
  return names;
}

// Inode and bytes of a file: a rewrite through rename changes the inode.
std::pair<ino_t, std::string> identity(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return {st.st_ino, read_file(file)};
}

// Checks the shape 2026-01-02T03:04:05Z: 20 characters with hyphens at 4 and 7, T at 10, colons at
// 13 and 16, Z at the end. The digits are not looked at. The length test comes first, which makes
// the fixed indexes valid.
bool is_utc_seconds(const std::string& text) {
  if (text.size() != 20 || text[10] != 'T' || text.back() != 'Z') return false;
  for (std::size_t i : {4u, 7u}) if (text[i] != '-') return false;
  for (std::size_t i : {13u, 16u}) if (text[i] != ':') return false;
  return true;
}

// A child process that has exited; reaped unless `keep_zombie`.
pid_t exited_child(bool keep_zombie) {
  const pid_t pid = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test process.
  if (pid == 0) ::_exit(0);
  // A zombie keeps its pid until it is reaped, so a caller that asks for one has to call waitpid
  // itself afterwards.
  if (keep_zombie) {
    // Wait until the child has exited without reaping it.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } else {
    ::waitpid(pid, nullptr, 0);
  }
  return pid;
}

}  // namespace

TEST(Discovery, PathsAndReadingAMissingFile) {
  TempDir tmp;
  EXPECT_EQ(services_path(tmp.path()), tmp.path() / ".tmp" / "run" / "services.json");
  // Starts from a folder without .tmp. Afterwards the run folder exists but services.json does
  // not: reading gives an empty result and leaves no empty file behind.
  fs::remove_all(tmp.path() / ".tmp");
  EXPECT_TRUE(read_services(tmp.path()).empty());
  EXPECT_TRUE(fs::is_directory(run_dir(tmp.path())));
  EXPECT_FALSE(fs::exists(services_path(tmp.path())));
}

TEST(Discovery, FileFormatIsIndentedWithFinalLineFeed) {
  TempDir tmp;
  // The input has no transport, two slashes at the end of the url and one key of its own. The
  // expected text shows the default transport put first, the slashes stripped, the extra key last
  // and the Cyrillic text written unescaped.
  write_many(tmp.path(), {{"context", {{"url", "http://127.0.0.1:5001//"}, {"pid", 77}, {"started_at", "2026-01-02T03:04:05Z"},
                           {"mode", "split"}, {"note", "ключ"}}}});
  EXPECT_EQ(read_file(services_path(tmp.path())),
            "{\n"
            "  \"context\": {\n"
            "    \"transport\": \"tcp\",\n"
            "    \"url\": \"http://127.0.0.1:5001\",\n"
            "    \"pid\": 77,\n"
            "    \"started_at\": \"2026-01-02T03:04:05Z\",\n"
            "    \"mode\": \"split\",\n"
            "    \"note\": \"ключ\"\n"
            "  }\n"
            "}\n");
  // The temporary file carries the writer's pid in its name and must be gone once the write has
  // succeeded.
  EXPECT_FALSE(fs::exists(run_dir(tmp.path()) / ("services.json." + std::to_string(OWN_PID) + ".tmp")));
}

TEST(Discovery, WriteServiceBuildsTheEntry) {
  TempDir tmp;
  const auto entry = write_service(tmp.path(), "runner", "http://127.0.0.1:6000/", {.extra = {{"mode", "combined"}}});
  EXPECT_EQ(names_of(entry), (std::vector<std::string>{"transport", "url", "pid", "started_at", "mode"}));
  EXPECT_EQ(entry["transport"], "tcp");
  EXPECT_EQ(entry["url"], "http://127.0.0.1:6000");
  EXPECT_EQ(entry["pid"], OWN_PID);
  EXPECT_TRUE(is_utc_seconds(entry["started_at"])) << entry["started_at"];
  // The returned entry is the one stored, with its defaults filled in, so a caller need not read
  // the file again.
  EXPECT_EQ(read_services(tmp.path())["runner"], entry);

  // An extra standard key replaces the value in its place; pid 0 means own.
  const auto replaced = write_service(tmp.path(), "x", "u//", {.pid = 0, .extra = {{"url", "v"}, {"k", 1}}});
  // The url keeps its second place although its value came from the extras, while the unknown key
  // k is appended.
  EXPECT_EQ(names_of(replaced), (std::vector<std::string>{"transport", "url", "pid", "started_at", "k"}));
  EXPECT_EQ(replaced["url"], "v");
  EXPECT_EQ(replaced["pid"], OWN_PID);
  EXPECT_EQ(write_service(tmp.path(), "y", "u", {.pid = 4242})["pid"], 4242);
}

TEST(Discovery, WriteManyNormalisesPartialEntries) {
  TempDir tmp;
  // Text that holds a number becomes a number, and an unusable pid falls back to the writer's own.
  // A transport given as null is kept, unlike an absent one, which becomes tcp. An empty url stays
  // empty, but an empty started_at is filled in.
  write_many(tmp.path(), {{"a", {{"pid", "4242"}, {"url", "http://h/"}}},
              {"b", {{"pid", "abc"}, {"transport", nullptr}}},
              {"c", {{"pid", nullptr}, {"url", ""}, {"started_at", ""}}},
              {"d", {{"mode", "x"}, {"started_at", "2020-01-01T00:00:00Z"}}}});
  const auto s = read_services(tmp.path());
  EXPECT_EQ(names_of(s), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(s["a"]["pid"], 4242);
  EXPECT_EQ(s["a"]["url"], "http://h");
  EXPECT_EQ(s["a"]["transport"], "tcp");
  EXPECT_EQ(s["b"]["pid"], OWN_PID);
  EXPECT_TRUE(s["b"]["transport"].is_null());
  EXPECT_EQ(s["c"]["pid"], OWN_PID);
  EXPECT_EQ(s["c"]["url"], "");
  EXPECT_TRUE(is_utc_seconds(s["c"]["started_at"]));
  // Entries written in one call share one timestamp, even if the clock moves to the next second
  // between them.
  EXPECT_EQ(s["c"]["started_at"], s["a"]["started_at"]);
  EXPECT_EQ(s["d"]["started_at"], "2020-01-01T00:00:00Z");
  // The mode was given before started_at, yet it ends up behind the standard keys.
  EXPECT_EQ(names_of(s["d"]), (std::vector<std::string>{"transport", "url", "pid", "started_at", "mode"}));

  EXPECT_THROW(write_many(tmp.path(), {{"bad", 5}}), std::invalid_argument);
}

TEST(Discovery, ReplacingKeepsNameOrder) {
  TempDir tmp;
  for (const char* name : {"combined", "context", "runner"}) write_service(tmp.path(), name, "http://h", {});
  // The middle entry is the telling one: removing it and adding it again would give combined,
  // runner, context.
  write_service(tmp.path(), "context", "http://other", {});
  const auto s = read_services(tmp.path());
  EXPECT_EQ(names_of(s), (std::vector<std::string>{"combined", "context", "runner"}));
  EXPECT_EQ(s["context"]["url"], "http://other");
}

TEST(Discovery, RemovalRewritesOnlyWhenSomethingGoes) {
  TempDir tmp;
  write_many(tmp.path(), {{"combined", {{"url", "u"}}}, {"context", {{"url", "u"}}}, {"runner", {{"url", "u"}}}});
  const auto file = services_path(tmp.path());
  const auto before = identity(file);
  // None of these names is in the file, so it must not be touched at all, not even replaced by an
  // identical copy.
  remove_many(tmp.path(), {"ghost", "phantom"});
  remove_service(tmp.path(), "ghost");
  EXPECT_EQ(identity(file), before);

  remove_service(tmp.path(), "context");
  EXPECT_EQ(names_of(read_services(tmp.path())), (std::vector<std::string>{"combined", "runner"}));
  remove_many(tmp.path(), {"combined", "ghost", "runner"});
  // Removing the last entry leaves an empty object rather than deleting the file.
  EXPECT_EQ(read_file(file), "{}\n");
}

TEST(Discovery, RemoveOwnSparesOtherProcessesEntries) {
  TempDir tmp;
  write_many(tmp.path(), {{"mine", {{"url", "u"}}}, {"newer", {{"url", "u"}, {"pid", 1}}}, {"odd", {{"url", "u"}, {"pid", "x"}}}});
  write_many(tmp.path(), {{"odd", {{"url", "u"}}}});  // "x" became our pid
  // Removal needs both a listed name and the caller's pid. So mine goes, newer stays because it
  // belongs to pid 1, odd stays because it is not listed, and ghost is ignored.
  remove_own(tmp.path(), {"mine", "newer", "ghost"});
  EXPECT_EQ(names_of(read_services(tmp.path())), (std::vector<std::string>{"newer", "odd"}));

  const auto before = identity(services_path(tmp.path()));
  remove_own(tmp.path(), {"newer"});
  EXPECT_EQ(identity(services_path(tmp.path())), before);
}

TEST(Discovery, StaleTestsProcessLiveness) {
  // Zero and negative numbers do not name a single process to kill(), so they cannot count as live
  // pids. The value 1 << 40 is beyond a 32-bit pid and would turn into 0 if it were cut down to 32
  // bits. The last entry is not an object at all.
  const ordered_json stale_entries[] = {
      ordered_json::object(), {{"pid", 0}}, {{"pid", -5}}, {{"pid", "x"}}, {{"pid", nullptr}},
      {{"pid", 2.5}},         {{"pid", 1e12}}, {{"pid", std::int64_t{1} << 40}}, ordered_json(5)};
  for (const auto& entry : stale_entries) EXPECT_TRUE(stale(entry)) << entry.dump();

  EXPECT_FALSE(stale({{"pid", OWN_PID}}));
  EXPECT_FALSE(stale({{"pid", std::to_string(OWN_PID)}}));
  EXPECT_FALSE(stale({{"pid", 1}}));  // alive, whether or not we may signal it

  EXPECT_TRUE(stale({{"pid", exited_child(false)}}));
  // A zombie still accepts signal 0, so a bare kill() probe would call it alive; it has to count
  // as stale all the same.
  const pid_t zombie = exited_child(true);
  EXPECT_TRUE(stale({{"pid", zombie}}));
  ::waitpid(zombie, nullptr, 0);
}

TEST(Discovery, CleanStaleDropsDeadAndMalformedEntries) {
  TempDir tmp;
  // The file is written by hand because write_many would refuse the entry a and replace unusable
  // pids. Just b, with the pid of this live process, survives.
  const auto file = tmp.write(".tmp/run/services.json",
                              R"({"a": 5, "b": {"url": "u", "pid": )" + std::to_string(OWN_PID) +
                                  R"(}, "c": {"pid": 0}})");
  const auto live = clean_stale(tmp.path());
  EXPECT_EQ(names_of(live), (std::vector<std::string>{"b"}));
  EXPECT_EQ(read_services(tmp.path()), live);

  // With the dead entries gone, a second cleaning finds nothing to drop and must leave the file as
  // it is.
  const auto before = identity(file);
  EXPECT_EQ(clean_stale(tmp.path()), live);
  EXPECT_EQ(identity(file), before);
}

TEST(Discovery, DamagedFileReadsEmptyAndIsReplacedByTheNextWrite) {
  // A byte-order mark is not JSON either.
  for (const char* damaged : {"{not json", "[1, 2]", "\"text\"", "\xEF\xBB\xBF{\"context\": {\"pid\": 1}}"}) {
    TempDir tmp;
    const auto file = tmp.write(".tmp/run/services.json", damaged);
    // The JSON library skips a leading byte-order mark by itself, so refusing the last case takes
    // a check beyond its parser.
    EXPECT_TRUE(read_services(tmp.path()).empty()) << damaged;
    EXPECT_TRUE(clean_stale(tmp.path()).empty());
    // Reading and cleaning leave the damaged bytes in place; it is the next write that replaces
    // them, starting from an empty set of services.
    EXPECT_EQ(read_file(file), damaged);
    write_service(tmp.path(), "context", "http://h", {});
    EXPECT_EQ(names_of(read_services(tmp.path())), (std::vector<std::string>{"context"}));
  }
}

TEST(Discovery, WriteFailureLeavesThePreviousFile) {
  TempDir tmp;
  write_service(tmp.path(), "context", "http://h", {});
  const auto before = read_file(services_path(tmp.path()));
  // The temporary file's name is taken by a folder, so it cannot be written.
  fs::create_directories(run_dir(tmp.path()) / ("services.json." + std::to_string(OWN_PID) + ".tmp"));
  // The kind of exception is left open. What counts is that the failure reaches the caller and the
  // earlier entries are still there.
  EXPECT_ANY_THROW(write_service(tmp.path(), "runner", "http://h", {}));
  EXPECT_EQ(read_file(services_path(tmp.path())), before);
}

TEST(Discovery, ConcurrentWritersLoseNoEntry) {
  TempDir tmp;
  constexpr int PROCESSES = 6;
  constexpr int THREADS = 4;
  constexpr int WRITES = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    // The processes are forked before the threads start, since a fork copies just the calling
    // thread and could leave a lock held for good in the child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        for (int i = 0; i < WRITES; ++i)
          write_service(tmp.path(), "p" + std::to_string(p) + "_" + std::to_string(i), "http://h", {});
      } catch (...) {
        // An exception must not travel up into the test framework inside the child, which would
        // then carry on as a second test run. It becomes an exit status instead.
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  std::atomic<int> thread_failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // An exception that leaves a thread function ends the whole process, so failures are counted
      // and checked after the join.
      try {
        for (int i = 0; i < WRITES; ++i)
          write_many(tmp.path(), {{"t" + std::to_string(t) + "_" + std::to_string(i), {{"url", "http://h"}}}});
      } catch (...) {
        ++thread_failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(thread_failures, 0);
  for (pid_t child : children) {
    // The start value -1 does not decode as a normal exit, so a failed waitpid counts as a failure
    // too.
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The names are all different, so a lost update shows as a missing entry: (6 + 4) * 15 = 150 are
  // expected.
  EXPECT_EQ(read_services(tmp.path()).size(), static_cast<std::size_t>((PROCESSES + THREADS) * WRITES));
}

TEST(Discovery, IntOrDefault) {
  // Booleans count as 1 and 0, and text may have spaces around the number or underscores between
  // digits. A floating-point number gives the default even when it is whole, as does 1 << 63, one
  // more than a signed 64-bit integer can hold.
  const std::pair<ordered_json, std::int64_t> cases[] = {
      {7, 7},         {-3, -3},     {true, 1},       {false, 0},       {"42", 42}, {" -8 ", -8},
      {"1_000", 1000}, {"4.2", -1}, {"abc", -1},     {"", -1},         {2.0, -1},  {nullptr, -1},
      {ordered_json::array({1}), -1}, {ordered_json::object(), -1}, {std::uint64_t{1} << 63, -1},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_int_or_default(value, -1), expected) << value.dump();
}

TEST(Discovery, InspectingTheFileSaysWhyItGivesNoServices) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "it is missing"},
      {"empty", "", "it is not JSON"},
      {"cut short", R"({"combined": {"url": )", "it is not JSON"},
      {"an array", "[1, 2]", "it is not a JSON object"},
      {"an object", R"({"context": {"url": "http://127.0.0.1:1"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    if (c.content) tmp.write(".tmp/run/services.json", *c.content);
    const ServicesFile file = inspect_services(tmp.path());
    EXPECT_EQ(file.problem, c.problem);
    // The missing flag is set just for an absent file; an empty or damaged one exists and is told
    // apart by its problem text.
    EXPECT_EQ(file.missing, !c.content.has_value());
    EXPECT_EQ(file.services.contains("context"), !c.problem.has_value());
    EXPECT_EQ(fs::exists(tmp.path() / ".tmp"), c.content.has_value()) << "a reader creates nothing";
  }
  TempDir tmp;
  // Here the path exists but cannot be read as a file, so the problem is the system's own error
  // text instead of one of the fixed phrases above.
  fs::create_directories(services_path(tmp.path()));  // a folder in the file's place
  EXPECT_EQ(inspect_services(tmp.path()).problem, "Is a directory");
}
