// Type-library fixtures of the knowledge-base tools: tools_main.tlb and
// tools_other.tlb, compiled by widl from the IDL beside them in
// tests/fixtures/kb_tools, and the files a run over them must write.
//
//   const auto bin = copy_fixture_bin(dir.path() / "bin");
//   EXPECT_EQ(read_file(kb / "graph/cast_groups.jsonl"), fixture_text("expected_cast_groups.jsonl"));
#pragma once

#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace testing_support {

inline std::filesystem::path kb_tools_fixtures() {
  return std::filesystem::path(BREVANE_SOURCE_DIR) / "tests" / "fixtures" / "kb_tools";
}

inline std::string fixture_text(const std::string& name) { return read_file(kb_tools_fixtures() / name); }

// A Bin folder holding copies of the two fixture libraries.
inline std::filesystem::path copy_fixture_bin(const std::filesystem::path& bin) {
  std::filesystem::create_directories(bin);
  for (const char* name : {"tools_main.tlb", "tools_other.tlb"}) {
    std::filesystem::copy_file(kb_tools_fixtures() / name, bin / name);
  }
  return bin;
}

// A manifest's JSON with its time stamp checked for form and removed.
inline nlohmann::ordered_json manifest_without_time(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  EXPECT_FALSE(text.ends_with("\n")) << path;
  auto manifest = nlohmann::ordered_json::parse(text);
  const std::string stamp = manifest.value("generated_at", "");
  EXPECT_EQ(stamp.size() == 25 || stamp.size() == 32, true) << stamp;
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_EQ(stamp.substr(10, 1), "T") << stamp;
  manifest.erase("generated_at");
  return manifest;
}

}  // namespace testing_support
