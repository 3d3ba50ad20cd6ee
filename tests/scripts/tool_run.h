// Runs a build tool's executable the way an operator would: in a given
// folder, with the ZURAZA_* variables of the test's choosing only.
//
//   auto done = run_tool(BUILD_PARQUET_EXE, {"--kb", "kb"}, dir.path());
//   EXPECT_EQ(done.returncode, 0) << done.stderr_text;
#pragma once

#include "brevane/process/process_manager.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

inline brevane::process_manager::CompletedProcess run_tool(const std::string& exe, const std::vector<std::string>& args,
                                                           const std::filesystem::path& cwd,
                                                           const std::map<std::string, std::string>& env = {}) {
  namespace pm = brevane::process_manager;
  std::vector<std::string> cmd = {exe};
  cmd.insert(cmd.end(), args.begin(), args.end());
  pm::RunOptions options;
  options.capture_output = true;
  options.cwd = cwd;
  auto environment = pm::current_environment();
  for (auto it = environment.begin(); it != environment.end();) {
    it = it->first.starts_with("ZURAZA_") ? environment.erase(it) : std::next(it);
  }
  for (const auto& [name, value] : env) environment[name] = value;
  options.env = environment;
  options.timeout = std::chrono::seconds(240);
  return pm::run_hidden(cmd, options);
}

}  // namespace testing_support
