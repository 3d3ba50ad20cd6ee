/*
 * Runs the installer from its command line and checks exit status, printed text and the files it
 * leaves. Each test first publishes a release on the fixture's fake server; install() then runs
 * the program with a controlled environment and returns status and output. Across the tests, 0
 * means success, 1 a refused asset or no installed path to print, 2 a planning or argument error,
 * 3 a missing server program and 4 a failed smoke test. The interruption test starts the process
 * itself, because it needs the process id to send a signal.
 */
#include "scripts/bootstrap_llamacpp/bootstrap.h"

#include "brevane/process/process_manager.h"
#include "brevane/text/digest.h"
#include "fakes/fake_servers.h"
#include "fakes/test_archives.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace scripts::bootstrap_llamacpp {
namespace {

using ::testing::HasSubstr;
using testing_support::ArchiveFormat;
using testing_support::ArchiveMember;
using testing_support::FakeAsset;
using testing_support::make_archive;
using testing_support::run_runtime;
using testing_support::TempDir;

// Packs a program that really runs, so the smoke test after an install gets a version line to
// report.
std::string fake_server_bytes() { return testing_support::read_file(FAKE_LLAMA_SERVER_EXE); }

// A release build archive: the server program under build/bin with a library
// beside it and a licence at the top.
std::string build_archive(ArchiveFormat format, const std::string& program_name, const std::string& program) {
  // Program and library share one folder below the top, while the licence lies outside it. That
  // lets a test tell whether only the payload folder was installed.
  return make_archive(format, {{"build/bin/" + program_name, program, ArchiveMember::Type::file, "", 0755},
                               {"build/bin/libggml.so", "library"},
                               {"LICENSE", "licence"}});
}

class InstallerTest : public ::testing::Test {
 protected:
  // Must stay ahead of target, whose initialiser uses it. The target folder itself is not created
  // here, so a test can check that a run has left it absent.
  TempDir dir;
  testing_support::FakeReleaseServer releases;
  fs::path target = dir.path() / "vendor" / "llamacpp";

  // Takes args by value because the program name is inserted in front of them before the run.
  testing_support::RuntimeRun install(std::vector<std::string> args, testing_support::EnvChanges extra = {}) {
    // A fixed Linux x64 host keeps the results the same on any test machine. The entries without a
    // value clear settings and tokens that the developer's own shell might carry into the run.
    testing_support::EnvChanges env = {{"ZURAZA_LLAMACPP_RELEASE_API", releases.base()},
                                       {"ZURAZA_LLAMACPP_FORCE_OS", "linux"},
                                       {"ZURAZA_LLAMACPP_FORCE_ARCH", "x64"},
                                       {"ZURAZA_LLAMACPP_DIR", target.string()},
                                       {"ZURAZA_LLAMACPP_FORCE", std::nullopt},
                                       {"ZURAZA_LLAMACPP_BACKEND", std::nullopt},
                                       {"ZURAZA_LLAMACPP_TAG", std::nullopt},
                                       {"GITHUB_TOKEN", std::nullopt},
                                       {"GITHUB_API_TOKEN", std::nullopt}};
    // Applied after the defaults, so a test can replace any of them, such as the cleared force and
    // backend variables.
    for (auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), "scripts.bootstrap_llamacpp");
    return run_runtime(args, env, 120.0);
  }
};

TEST_F(InstallerTest, InstallsALinuxTarballRecordsItAndReusesIt) {
  const std::string archive = build_archive(ArchiveFormat::tar_gz, "llama-server", fake_server_bytes());
  releases.set_release("b4242", "", {{.name = "llama-b4242-bin-ubuntu-x64.tar.gz", .bytes = archive},
                                     {.name = "llama-b4242-bin-win-cpu-x64.zip", .bytes = "other"}});
  // Put into the target before the first install to show that installing merges into the folder
  // and does not empty it.
  dir.write("vendor/llamacpp/old-file.txt", "from an earlier install");
  // No tag is given, so the installer has to find out from the server which release to take.
  auto run = install({"--backend", "cpu"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string program = (target / "llama-server").string();
  // The name in parentheses falls back to the tag because the release was published with an empty
  // name; a named release appears as "b9 (Release nine)" in the Windows test.
  EXPECT_THAT(run.out, HasSubstr("llama.cpp b4242 (b4242)\n  host:   linux/x64  backend=cpu\n  target: " + target.string() +
                                 "\n  asset: llama-b4242-bin-ubuntu-x64.tar.gz  ("));
  EXPECT_THAT(run.out, HasSubstr("downloading...\ninstalled: " + program + "\nsmoke test OK: version: 4242 (fake0042)\n"));
  EXPECT_THAT(run.err, HasSubstr("  download complete: asset0_llama-b4242-bin-ubuntu-x64.tar.gz  "));
  EXPECT_TRUE(fs::exists(target / "libggml.so"));
  // The payload folder is build/bin, so the licence at the top of the archive is not copied.
  EXPECT_FALSE(fs::exists(target / "LICENSE"));
  EXPECT_TRUE(fs::exists(target / "old-file.txt"));

  const auto record = nlohmann::ordered_json::parse(testing_support::read_file(target / PROVENANCE_NAME));
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the file, so ElementsAre checks their order too.
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("llama_cpp_tag", "llama_cpp_release_name", "backend", "platform", "binary",
                                           "assets", "installed_at"));
  EXPECT_EQ(record["platform"].dump(), R"({"os":"linux","arch":"x64"})");
  EXPECT_EQ(record["binary"], "llama-server");
  // The digest and size are those of the downloaded archive, not of the program unpacked from it.
  EXPECT_EQ(record["assets"][0]["sha256"], brevane::text::sha256_hex(archive));
  EXPECT_EQ(record["assets"][0]["size"], archive.size());
  // Each dot matches any character, so this fixes only the shape of the time and its UTC offset,
  // not the digits.
  EXPECT_THAT(record["installed_at"].get<std::string>(), ::testing::MatchesRegex("....-..-..T..:..:..\\+00:00"));

  // The same request finds a matching record and stops there without downloading.
  auto again = install({"--backend", "cpu"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, HasSubstr("already installed (tag=b4242, backend=cpu); use --force to re-download.\n"
                                   "  llama-server: " + program + "\n"));
  // The variable does the work of --force, and its upper-case value is accepted. The text
  // "installed: " with its colon does not occur in the "already installed (tag=" line, so finding
  // it means a real reinstall.
  auto forced = install({"--backend", "cpu", "--no-smoke"}, {{"ZURAZA_LLAMACPP_FORCE", "TRUE"}});
  EXPECT_THAT(forced.out, HasSubstr("installed: "));
  EXPECT_THAT(forced.out, ::testing::Not(HasSubstr("smoke test")));
  auto path = install({"--print-path"});
  EXPECT_EQ(path.status, 0);
  // Compared as a whole: the path and a newline are all that goes to standard output, so a script
  // can capture it directly.
  EXPECT_EQ(path.out, program + "\n");
}

TEST_F(InstallerTest, InstallsAWindowsZipByOverride) {
  releases.set_release("b9", "Release nine", {{.name = "llama-b9-bin-win-cpu-x64.zip",
                                               .bytes = build_archive(ArchiveFormat::zip, "llama-server.exe", fake_server_bytes())}});
  // The --os option wins over the Linux host set in the environment. The .exe holds the test
  // machine's own fake program under a Windows name, which is why the smoke test can still run it.
  auto run = install({"--os", "windows", "--backend", "cpu", "--tag", "b9"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("llama.cpp b9 (Release nine)\n  host:   windows/x64  backend=cpu\n"));
  EXPECT_THAT(run.out, HasSubstr("smoke test OK: version: 4242"));
  EXPECT_TRUE(fs::exists(target / "llama-server.exe"));
}

TEST_F(InstallerTest, PlanOnlyRunsAndPlanningFailures) {
  // The bytes are not an archive at all, which is enough here because the dry run only plans.
  // 1500000 bytes show as 1.5 MB, as a megabyte is counted as 1000000 bytes.
  releases.set_release("b5", "", {{.name = "llama-b5-bin-ubuntu-x64.tar.gz", .bytes = std::string(1500000, 'x')},
                                  {.name = "llama-b5-bin-win-cuda-12.4-x64.zip", .bytes = "c"}});
  // Even with --force, a dry run must not create the target folder.
  auto dry = install({"--dry-run", "--backend", "cpu", "--force"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_THAT(dry.out, HasSubstr("  asset: llama-b5-bin-ubuntu-x64.tar.gz  (   1.5 MB)\n  total download:    1.5 MB\n"));
  EXPECT_FALSE(fs::exists(target));
  auto cuda = install({"--dry-run", "--backend", "cuda", "--os", "windows", "--cuda", "12.4"});
  EXPECT_EQ(cuda.status, 2);  // the runtime archive is missing from the release
  EXPECT_THAT(cuda.err, HasSubstr("error resolving llama.cpp release: no llama.cpp asset matched "
                                  "'cudart-llama-bin-win-cuda-12.4-x64.zip'.\navailable assets (first 40):\n  "));
  // The backend comes from the environment this time and clashes with the forced Linux host. The
  // whole error output is compared, so nothing else may be printed to it.
  auto metal = install({"--dry-run"}, {{"ZURAZA_LLAMACPP_BACKEND", "metal"}});
  EXPECT_EQ(metal.status, 2);
  EXPECT_EQ(metal.err, "error: Metal build is macOS arm64 only\n");
  // An unknown backend name gives the same status as a plan that cannot be made.
  EXPECT_EQ(install({"--backend", "gpu"}).status, 2);
  auto missing_tag = install({"--tag", "b6"});
  EXPECT_EQ(missing_tag.status, 2);
  EXPECT_THAT(missing_tag.err, HasSubstr("error resolving llama.cpp release: "));
  // With nothing installed the output is an empty line, and status 1 is what tells a script that
  // there is no path.
  EXPECT_EQ(install({"--print-path"}).out, "\n");
  EXPECT_EQ(install({"--print-path"}).status, 1);
}

TEST_F(InstallerTest, SmokeFailureAndMissingServerProgram) {
  releases.set_release("b3", "", {{.name = "llama-b3-bin-ubuntu-x64.tar.gz",
                                   .bytes = build_archive(ArchiveFormat::tar_gz, "llama-server", "#!/bin/sh\nexit 3\n")},
                                  {.name = "llama-b3-bin-ubuntu-vulkan-x64.tar.gz",
                                   .bytes = make_archive(ArchiveFormat::tar_gz, {{"README", "no program"}})}});
  // The program starts but exits with 3. That value appears in the warning, while the installer
  // reports its own status 4.
  auto smoke = install({"--backend", "cpu"});
  EXPECT_EQ(smoke.status, 4);
  EXPECT_THAT(smoke.err, HasSubstr("WARNING: smoke test failed for backend=cpu: exit=3\n  the binary may be missing"));
  EXPECT_EQ(install({"--backend", "cpu"}).status, 0);  // the record stays: reused
  // A separate target is needed because the first one already holds a llama-server from the run
  // above, and this case is about a folder without one.
  TempDir other;
  auto empty = install({"--backend", "vulkan", "--target", (other.path() / "t").string()});
  EXPECT_EQ(empty.status, 3);
  // Progress lines come first on the error output, so the last "error:" marks where the message
  // begins. If there were none, substr would throw and the test would fail.
  EXPECT_EQ(empty.err.substr(empty.err.rfind("error:")), "error: llama-server not found after install in " +
                                                             (other.path() / "t").string() + "\n");
  // Without a record, a later run cannot take this folder for a finished install.
  EXPECT_FALSE(fs::exists(other.path() / "t" / PROVENANCE_NAME));
}

TEST_F(InstallerTest, RefusesUnsafeListingsAndArchives) {
  const std::string good = build_archive(ArchiveFormat::tar_gz, "llama-server", "#!/bin/sh\n");
  struct Case {
    FakeAsset asset;
    std::string backend;
    std::string message;
  };
  // The first four cases fail on the listing or the download: a size 10 bytes larger than what is
  // served, a digest that does not match, a plain http address and a name with path separators.
  // The last two download correctly and are refused for what the archive contains. The rocm name
  // starts and ends like a normal asset, so it is selected first and only then refused.
  const std::vector<Case> cases = {
      {{.name = "llama-b1-bin-ubuntu-x64.tar.gz", .bytes = good, .listed_size = static_cast<std::int64_t>(good.size()) + 10},
       "cpu", "is incomplete: "},
      {{.name = "llama-b1-bin-ubuntu-x64.tar.gz", .bytes = good, .digest = std::string(64, '0')},
       "cpu", "does not match its listed sha256 digest"},
      {{.name = "llama-b1-bin-ubuntu-x64.tar.gz", .bytes = good, .url = "http://downloads.example.org/a.tar.gz"},
       "cpu", "refusing insecure download URL (https required): http://downloads.example.org/a.tar.gz"},
      {{.name = "llama-b1-bin-ubuntu-rocm-/../../../escape-x64.tar.gz", .bytes = good, .url = "https://x.invalid/a"},
       "rocm", "unsafe asset name: llama-b1-bin-ubuntu-rocm-/../../../escape-x64.tar.gz"},
      {{.name = "llama-b1-bin-ubuntu-x64.tar.gz",
        .bytes = make_archive(ArchiveFormat::tar_gz, {{"ok", "x"}, {"../../outside.txt", "evil"}})},
       "cpu", "unsafe archive path: ../../outside.txt"},
      {{.name = "llama-b1-bin-ubuntu-x64.tar.gz",
        .bytes = make_archive(ArchiveFormat::tar_gz, {{"llama-server", "", ArchiveMember::Type::symlink, "/bin/sh"}})},
       "cpu", "unsafe archive member type: llama-server"},
  };
  for (const auto& c : cases) {
    releases.set_release("b1", "", {c.asset});
    // Every case gets a fresh folder, so files from one case cannot affect the checks of the next.
    TempDir place;
    auto run = install({"--backend", c.backend, "--target", (place.path() / "t").string()});
    EXPECT_EQ(run.status, 1) << c.message << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    // A refusal must leave no record, or the next run could reuse an install that never finished.
    EXPECT_FALSE(fs::exists(place.path() / "t" / PROVENANCE_NAME));
    EXPECT_FALSE(fs::exists(place.path() / "outside.txt"));
  }
}

TEST_F(InstallerTest, InterruptionRemovesTheTemporaryFolder) {
  // The 4 second delay holds the download open long enough for the signal to arrive in the middle
  // of it.
  releases.set_release("b2", "", {{.name = "llama-b2-bin-ubuntu-x64.tar.gz", .bytes = "x", .delay_ms = 4000}});
  TempDir tmp;
  namespace pm = brevane::process_manager;
  pm::StartOptions options;
  // The child is started without install(), so it begins with the full current environment and the
  // loop below lays its own settings over it.
  options.env = pm::current_environment();
  // TMPDIR sends the installer's temporary folder into a place that only this test looks at. All
  // four entries have values, which the unchecked dereference in the loop depends on.
  for (const auto& [k, v] : testing_support::EnvChanges{{"ZURAZA_LLAMACPP_RELEASE_API", releases.base()},
                                                        {"ZURAZA_LLAMACPP_FORCE_OS", "linux"},
                                                        {"ZURAZA_LLAMACPP_FORCE_ARCH", "x64"},
                                                        {"TMPDIR", tmp.path().string()}}) {
    (*options.env)[k] = *v;
  }
  options.stdout_stream = pm::Stream::null();
  options.stderr_stream = pm::Stream::null();
  pm::Child installer = pm::Child::spawn(
      {BREVANE_RUNTIME_EXE, "scripts.bootstrap_llamacpp", "--backend", "cpu", "--target", target.string()}, options, true);
  auto temp_folders = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      // A match at position 0 means the name starts with the prefix; other entries in the folder
      // are not counted.
      count += entry.path().filename().string().rfind("zuraza-llama-dl-", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  // Polls for up to 2000 times 5 ms, about 10 seconds, because the time the process needs to start
  // is not known. The check after it fails the test if the folder never appeared.
  for (int i = 0; i < 2000 && temp_folders() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(temp_folders(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the download is under way
  ::kill(installer.pid(), SIGINT);
  const auto status = installer.wait_for(std::chrono::seconds(15));
  // An empty result means the process was still running after 15 seconds; stopping here avoids
  // reading a status that is not there.
  ASSERT_TRUE(status) << "the installer did not stop";
  // A negative status stands for death by that signal. The installer therefore cleans up and still
  // ends as interrupted, not with an ordinary exit code.
  EXPECT_EQ(*status, -SIGINT);
  EXPECT_EQ(temp_folders(), 0u);
}

}  // namespace
}  // namespace scripts::bootstrap_llamacpp
