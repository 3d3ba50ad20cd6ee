// Which processes a folder takes for its own service, from their command line.
#include "brevane/discovery/service_process.h"

#include "brevane/discovery/discovery.h"
#include "testing/folder_service_stand_in.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>

namespace brevane::discovery {
namespace {

using testing_support::FolderServiceStandIn;
using testing_support::TempDir;

TEST(FolderServiceCheck, TheCommandLineMustRunTheLauncherForTheFolder) {
  TempDir app, other;
  // The runtime lies one level below the app folder, which is why a command line that names no
  // folder still belongs to app.
  const std::string runtime = app.write("brevane-runtime/brevane-runtime", "").string();
  const std::string folder = app.path().string();
  const std::string elsewhere = other.path().string();
  enum class Serves { app, other, neither };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Serves serves;
  };
  const std::vector<Case> cases = {
      {"--app-dir", {runtime, "serve.run_server", "context", "--port", "0", "--app-dir", folder}, {}, Serves::app},
      {"--app-dir=", {runtime, "serve.run_server", "runner", "--app-dir=" + folder}, {}, Serves::app},
      {"-m form", {runtime, "-m", "serve.run_server", "combined", "--app-dir", folder}, {}, Serves::app},
      {"the runtime's own folder", {runtime, "serve.run_server", "context", "--port", "0"}, {}, Serves::app},
      {"another folder", {runtime, "serve.run_server", "context", "--app-dir", elsewhere}, {}, Serves::other},
      {"ZURAZA_APP_DIR", {runtime, "serve.run_server", "context"}, {{"ZURAZA_APP_DIR", elsewhere}}, Serves::other},
      {"ZURAZA_APP_DIR relative to the working folder",
       {runtime, "serve.run_server", "context"},
       {{"ZURAZA_APP_DIR", other.path().filename().string()}},
       Serves::other},
      {"an empty ZURAZA_APP_DIR", {runtime, "serve.run_server", "context"}, {{"ZURAZA_APP_DIR", ""}}, Serves::app},
      {"--app-dir over ZURAZA_APP_DIR",
       {runtime, "serve.run_server", "context", "--app-dir", folder},
       {{"ZURAZA_APP_DIR", elsewhere}},
       Serves::app},
      {"another component", {runtime, "brevane.__main__", "up", "--app-dir", folder}, {}, Serves::neither},
      {"no runtime", {"/usr/bin/python3", "serve.run_server", "context", "--app-dir", folder}, {}, Serves::neither},
  };
  for (const auto& c : cases) {
    FolderServiceStandIn process(c.args, c.env, other.path().parent_path());
    EXPECT_EQ(is_folder_service(process.pid(), app.path()), c.serves == Serves::app) << c.what;
    // Asking about both folders catches a check that accepts a service of the wrong folder; the
    // cases marked neither must fail both questions.
    EXPECT_EQ(is_folder_service(process.pid(), other.path()), c.serves == Serves::other) << c.what;
  }
  EXPECT_FALSE(is_folder_service(::getpid(), app.path())) << "a live process of any other kind";
  EXPECT_FALSE(is_folder_service(0, app.path()));
}

TEST(FolderServiceCheck, EntryPidsAreWholeNumbersOfTheRangeOfPids) {
  using nlohmann::ordered_json;
  // A fraction is cut off, so 42.9 gives 42, and text with digits is accepted. Zero, negative
  // numbers, booleans and 99999999999, which does not fit a 32-bit pid, give nothing.
  const std::pair<ordered_json, std::optional<pid_t>> cases[] = {
      {42, 42},       {"42", 42},          {42.9, 42},          {0, std::nullopt},
      {-3, std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}, {"letters", std::nullopt},
      {99999999999, std::nullopt}, {ordered_json::array({42}), std::nullopt},
  };
  for (const auto& [value, pid] : cases) EXPECT_EQ(entry_pid(value), pid) << value.dump();
}

TEST(FolderServiceCheck, OnlyEntriesOfTheFoldersServicesAreListed) {
  TempDir app;
  FolderServiceStandIn service(app.path());
  std::optional<pid_t> ended;
  {
    FolderServiceStandIn gone(app.path());
    ended = gone.pid();
  }
  write_many(app.path(), {{"context", {{"url", "http://127.0.0.1:1"}, {"pid", service.pid()}}},
                          {"runner", {{"url", "http://127.0.0.1:2"}, {"pid", ::getpid()}}},
                          {"combined", {{"url", "http://127.0.0.1:3"}, {"pid", *ended}}}});
  const auto listed = folder_services(app.path());
  // Fatal because the next line indexes a constant JSON object, where a missing key is undefined
  // behaviour.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed["context"]["pid"], service.pid());
}

}  // namespace
}  // namespace brevane::discovery
