/*
 * Checks how settings are derived from environment variables and a fallback application folder.
 * Each test builds a Settings value from a small map of variables and compares its fields with
 * literal values, which works because the fallback folder is the same in each call. The last test
 * also installs its value for the whole process, since the knowledge base check takes no argument
 * and has to find the settings there.
 */
#include "serve/foundation/config.h"

#include <gtest/gtest.h>

using brevane::runtime::env_from_map;
using serve::config::Settings;

namespace {

Settings read(std::map<std::string, std::string> env) {
  return Settings::from_environment(env_from_map(std::move(env)), "/opt/brev");
}

}  // namespace

TEST(Settings, DefaultsHangOnTheRoot) {
  auto s = read({});
  EXPECT_EQ(s.ROOT, "/opt/brev");
  EXPECT_EQ(s.KB_DIR, "/opt/brev/data");
  EXPECT_EQ(s.GRAPH_NODES, "/opt/brev/data/graph/static_nodes.jsonl");
  EXPECT_EQ(s.VALIDATION_RESULTS, "/opt/brev/data/graph/validation_results.jsonl");
  EXPECT_EQ(s.GOST_KB_DIR, "/opt/brev/data/gost");
  EXPECT_EQ(s.LOG_DIR, "/opt/brev/.tmp/logs");
  EXPECT_FALSE(s.API_KEY || s.ADMIN_TOKEN || s.RUNNER_URL || s.RUNNER_TOKEN);
  EXPECT_TRUE(s.EVENT_LOG_ENABLED);
  EXPECT_EQ(s.MAX_BODY_BYTES, 3000000);
  EXPECT_EQ(s.MAX_CODE_BYTES, 2000000);
  EXPECT_EQ(s.IDLE_TIMEOUT_S, 900);
}

TEST(Settings, IntegersAreLenient) {
  // Text that is not a whole integer falls back to the default 3000000, as "2.5" and "1e6" do.
  // Outer blanks and underscores between digits are accepted, and -1 passes through without being
  // clamped.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"abc", 3000000}, {"2.5", 3000000}, {"", 3000000}, {" 42 ", 42}, {"-1", -1}, {"1_000", 1000}, {"1e6", 3000000}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(read({{"ZURAZA_MAX_BODY_BYTES", text}}).MAX_BODY_BYTES, expected) << text;
  EXPECT_EQ(read({{"ZURAZA_IDLE_TIMEOUT", "0"}}).IDLE_TIMEOUT_S, 0);
}

TEST(Settings, EventLogSwitch) {
  // The off words match in either case but are not trimmed, so " off " leaves the log on, as does
  // an unknown word.
  for (const char* off : {"OFF", "False", "no", "0"}) EXPECT_FALSE(read({{"ZURAZA_EVENT_LOG", off}}).EVENT_LOG_ENABLED) << off;
  for (const char* on : {"", "disabled", "2", " off "}) EXPECT_TRUE(read({{"ZURAZA_EVENT_LOG", on}}).EVENT_LOG_ENABLED) << on;
}

TEST(Settings, FolderVariables) {
  auto moved = read({{"ZURAZA_KB", "/kb"}});
  EXPECT_EQ(moved.GRAPH_EDGES, "/kb/graph/static_edges.jsonl");
  EXPECT_EQ(moved.GOST_KB_DIR, "/opt/brev/data/gost");
  EXPECT_EQ(moved.LOG_DIR, "/opt/brev/.tmp/logs");
  // An empty ZURAZA_KB counts as set and gives a relative path, while an empty ZURAZA_APP_DIR
  // falls back to the given folder.
  EXPECT_EQ(read({{"ZURAZA_KB", ""}}).GRAPH_NODES, "graph/static_nodes.jsonl");
  EXPECT_EQ(read({{"ZURAZA_APP_DIR", ""}}).ROOT, "/opt/brev");
  EXPECT_EQ(read({{"ZURAZA_APP_DIR", "rel"}}).ROOT, std::filesystem::current_path() / "rel");
}

TEST(Settings, OptionalTexts) {
  EXPECT_FALSE(read({{"ZURAZA_API_KEY", ""}}).API_KEY);
  EXPECT_EQ(read({{"ZURAZA_API_KEY", " k "}}).API_KEY, " k ");
}

TEST(Settings, RequireKbNamesTheMissingFile) {
  auto s = read({{"ZURAZA_KB", "/nonexistent-kb"}});
  serve::config::override_settings(s);
  try {
    serve::config::require_kb();
    FAIL();
  } catch (const serve::config::KnowledgeBaseNotFound& e) {
    EXPECT_EQ(std::string(e.what()),
              "Graph not found at /nonexistent-kb/graph/static_nodes.jsonl. Set ZURAZA_KB to a dir containing "
              "graph/static_nodes.jsonl (the default is data/graph in the application folder, " +
                  (s.ROOT / "data" / "graph").string() + ").");
  }
  // The first override above succeeded; a further one in the same process must throw.
  EXPECT_THROW(serve::config::override_settings(s), std::logic_error);
}
