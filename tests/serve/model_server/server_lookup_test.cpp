/*
 * Checks how the llama-server program is found, using empty files in temporary folders since only
 * names and places matter. One test covers the scan of a single folder tree, the other the order
 * in which the environment variable and the install folder are tried.
 */
#include "serve/model_server/server_lookup.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

namespace serve::model_server {
namespace {

using testing_support::TempDir;

TEST(ScanLlamaServer, ShallowestCandidateAndTheExactNamesFirst) {
  TempDir dir;
  const auto& d = dir.path();
  // A folder that does not exist gives no result and no exception.
  EXPECT_FALSE(_scan_llama_server(d / "missing"));
  dir.write("a/b/llama-server-deep.exe", "");
  dir.write("c/LLAMA-SERVER.EXE", "");
  dir.write("llama-server.exe.old", "");
  // One level down beats two levels down, and the name matches in any letter case. The .old file
  // lies highest of all but is no candidate, because its name does not end like a program's.
  EXPECT_EQ(_scan_llama_server(d), d / "c" / "LLAMA-SERVER.EXE");
  dir.write("llama-server-vulkan.exe", "");
  EXPECT_EQ(_scan_llama_server(d), d / "llama-server-vulkan.exe");
  // Now two candidates share the top level, and the exact name wins over the one with a suffix.
  dir.write("llama-server.exe", "");
  EXPECT_EQ(_scan_llama_server(d), d / "llama-server.exe");

  TempDir linux_build;
  linux_build.write("build/bin/llama-server", "");
  // A script with an extra extension next to the program must not be taken for it.
  linux_build.write("build/bin/llama-server.sh", "");
  EXPECT_EQ(_scan_llama_server(linux_build.path()), linux_build.path() / "build" / "bin" / "llama-server");
}

TEST(ResolveLlamaServer, EnvironmentFileOrFolderThenTheInstallFolder) {
  TempDir dir;
  const auto llama_dir = dir.path() / "vendor" / "llamacpp";
  auto resolve = [&](std::map<std::string, std::string> vars) {
    return resolve_llama_server(llama_dir, brevane::runtime::env_from_map(std::move(vars)));
  };
  EXPECT_EQ(resolve({}), llama_dir / "llama-server");  // nothing installed: a definite path
  const auto any_file = dir.write("tools/not-a-server.bin", "");
  // A path to an existing file is taken as given, whatever its name; only folders are searched for
  // a matching name.
  EXPECT_EQ(resolve({{"ZURAZA_LLAMA_SERVER", any_file.string()}}), any_file);
  const auto installed = dir.write("vendor/llamacpp/bin/llama-server", "");
  const auto empty_folder = dir.path() / "tools";
  EXPECT_EQ(resolve({{"ZURAZA_LLAMA_SERVER", empty_folder.string()}}), installed);  // no match: falls through
  // An empty variable behaves as if it were not set.
  EXPECT_EQ(resolve({{"ZURAZA_LLAMA_SERVER", ""}}), installed);
  const auto elsewhere = dir.write("other/llama-server-cuda.exe", "");
  EXPECT_EQ(resolve({{"ZURAZA_LLAMA_SERVER", (dir.path() / "other").string()}}), elsewhere);
}

}  // namespace
}  // namespace serve::model_server
