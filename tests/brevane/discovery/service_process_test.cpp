// Which processes a folder takes for its own service, from their command line.
#include "brevane/discovery/service_process.h"

#include "brevane/discovery/discovery.h"
#include "testing/folder_service_stand_in.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace brevane::discovery {
namespace {

using testing_support::FolderServiceStandIn;
using testing_support::TempDir;

TEST(FolderServiceCheck, TheCommandLineMustRunTheLauncherForTheFolder) {
  TempDir app, other;
  const std::string runtime = app.write("brevane-runtime/brevane-runtime", "").string();
  const std::string folder = app.path().string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool is_service;
  };
  const std::vector<Case> cases = {
      {"--app-dir", {runtime, "serve.run_server", "context", "--port", "0", "--app-dir", folder}, true},
      {"--app-dir=", {runtime, "serve.run_server", "runner", "--app-dir=" + folder}, true},
      {"-m form", {runtime, "-m", "serve.run_server", "combined", "--app-dir", folder}, true},
      {"the runtime's own folder", {runtime, "serve.run_server", "context", "--port", "0"}, true},
      {"another folder", {runtime, "serve.run_server", "context", "--app-dir", other.path().string()}, false},
      {"another component", {runtime, "brevane.__main__", "up", "--app-dir", folder}, false},
      {"no runtime", {"/usr/bin/python3", "serve.run_server", "context", "--app-dir", folder}, false},
  };
  for (const auto& c : cases) {
    FolderServiceStandIn process(c.args);
    EXPECT_EQ(is_folder_service(process.pid(), app.path()), c.is_service) << c.what;
  }
  EXPECT_FALSE(is_folder_service(::getpid(), app.path())) << "a live process of any other kind";
  EXPECT_FALSE(is_folder_service(0, app.path()));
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
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed["context"]["pid"], service.pid());
}

}  // namespace
}  // namespace brevane::discovery
