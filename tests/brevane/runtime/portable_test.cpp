/*
 * Checks how an application folder is recognised, how it is found through environment variables,
 * and how a module call is turned into a command for its runtime executable. Small folder trees in
 * temporary directories stand for installed and source layouts. EnvGuard sets the variables for
 * one block at a time.
 */
#include "brevane/runtime/portable.h"

#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

using namespace brevane::portable;
using testing_support::EnvGuard;
using testing_support::TempDir;

namespace {

void make_runtime(const TempDir& dir, const std::string& sub = "") {
  dir.write((std::filesystem::path(sub) / RUNTIME_EXE).string(), "#!/bin/sh\n");
}

}  // namespace

TEST(AppDir, RecognisesCompiledRuntimeAndSourceTree) {
  TempDir compiled, source, half;
  make_runtime(compiled);
  source.write("src/serve/http/api.cpp", "");
  std::filesystem::create_directories(source.path() / "src/brevane");
  // Has the API source but no src/brevane folder; both are needed for a source tree.
  half.write("src/serve/http/api.cpp", "");
  EXPECT_TRUE(is_app_dir(compiled.path()));
  EXPECT_TRUE(is_app_dir(source.path()));
  EXPECT_FALSE(is_app_dir(half.path()));
  EXPECT_FALSE(is_app_dir(compiled.path() / "brevane-runtime"));
}

TEST(AppDir, EnvironmentOrder) {
  TempDir home, app;
  make_runtime(app);
  make_runtime(home, "apps/brev");
  {
    // The empty ZURAZA_APP_DIR counts as unset, and "~" is resolved through HOME.
    EnvGuard env({{"ZURAZA_APP_DIR", ""}, {"BREVANE_HOME", "~/apps/brev"}, {"HOME", home.path().string()}});
    auto found = app_dir_from_env_or_exe();
    ASSERT_TRUE(found);
    // Compared in canonical form, since a temporary path may contain symbolic links.
    EXPECT_EQ(*found, std::filesystem::canonical(home.path() / "apps/brev"));
  }
  {
    // A ZURAZA_APP_DIR that is no application folder does not fall through to BREVANE_HOME.
    EnvGuard env({{"ZURAZA_APP_DIR", home.path().string()}, {"BREVANE_HOME", app.path().string()}});
    auto found = app_dir_from_env_or_exe();
    // Another lookup may still find a folder, so the test rules out just the one from
    // BREVANE_HOME.
    EXPECT_TRUE(!found || *found != std::filesystem::canonical(app.path()));
  }
}

TEST(CommandForModule, BuildsRuntimeCommandsOnlyForPortableModules) {
  TempDir app;
  make_runtime(app);
  auto exe = (app.path() / RUNTIME_EXE).string();
  EXPECT_EQ(command_for_module(app.path(), {"-m", "serve.run_server", "combined", "--port", "0"}),
            (std::vector<std::string>{exe, "serve.run_server", "combined", "--port", "0"}));
  EXPECT_EQ(command_for_module(app.path(), {"-m", "serve.run_server"}),
            (std::vector<std::string>{exe, "serve.run_server"}));
  // No command results from a missing module name, a missing "-m" or an unlisted module.
  EXPECT_FALSE(command_for_module(app.path(), {"-m"}));
  EXPECT_FALSE(command_for_module(app.path(), {"serve.run_server", "x"}));
  EXPECT_FALSE(command_for_module(app.path(), {"-m", "serve.api"}));
  TempDir empty;
  // Even a listed module gives nothing when the folder holds no runtime executable.
  EXPECT_FALSE(command_for_module(empty.path(), {"-m", "serve.run_server"}));
  EXPECT_EQ(command_for_module("rel", {"-m", "serve.run_server"}), std::nullopt);
}

TEST(ReleaseWatermark, CarriesTheAuthorMark) {
  auto mark = release_watermark();
  EXPECT_EQ(mark.author_mark, "ORMELIN");
  EXPECT_EQ(mark.watermark_kind, "transparent_release_metadata");
  EXPECT_EQ(EXE_BY_MODULE().at("scripts.prefetch_model"), "brevane-runtime/brevane-runtime");
}
