// An independent Parquet reader for tests: hyparquet from npm, installed
// into the build folder on first use, run by node over the files.
//
//   if (auto failure = install_parquet_reader()) GTEST_SKIP() << *failure;
//   auto tables = read_parquet({dir / "nodes.parquet"});
//   tables["nodes.parquet"]["rows"][0]["id"]
//
// The test target defines BREVANE_NPM_PREFIX; per file the result holds
// "columns" (name, type, repetition, logical), "num_rows", "codecs" and
// "rows" (64-bit integers as strings).
#pragma once

#include "brevane/process/process_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Installs hyparquet into the build folder once (under a lock, as test
// processes may run at once); nullopt and the reason when npm cannot.
inline std::optional<std::string> install_parquet_reader() {
  namespace fs = std::filesystem;
  namespace pm = brevane::process_manager;
  const fs::path prefix = BREVANE_NPM_PREFIX;
  fs::create_directories(prefix);
  const int lock = ::open((prefix / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  std::optional<std::string> failure;
  if (!fs::exists(prefix / "node_modules/hyparquet-compressors/package.json")) {
    pm::RunOptions options;
    options.capture_output = true;
    options.timeout = std::chrono::seconds(240);
    try {
      auto done = pm::run_hidden({"npm", "install", "--prefix", prefix.string(), "--no-audit", "--no-fund",
                                  "hyparquet@1", "hyparquet-compressors@1"},
                                 options);
      if (done.returncode != 0) failure = done.stderr_text;
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (!failure) fs::copy_file(fs::path(BREVANE_SOURCE_DIR) / "tests/scripts/read_parquet.mjs",
                              prefix / "read_parquet.mjs", fs::copy_options::overwrite_existing);
  ::close(lock);
  return failure;
}

inline nlohmann::json read_parquet(const std::vector<std::filesystem::path>& files) {
  namespace fs = std::filesystem;
  namespace pm = brevane::process_manager;
  std::vector<std::string> cmd = {"node", (fs::path(BREVANE_NPM_PREFIX) / "read_parquet.mjs").string()};
  for (const fs::path& file : files) cmd.push_back(file.string());
  pm::RunOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(120);
  auto done = pm::run_hidden(cmd, options);
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  return nlohmann::json::parse(done.stdout_text);
}

}  // namespace testing_support
