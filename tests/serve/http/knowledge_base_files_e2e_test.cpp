// The real service over a copy of the bundled knowledge base in which one
// file is missing, empty, a folder or unreadable: without its edges the
// graph is refused at start-up; an optional file is warned about, listed in
// /healthz and /v1/manifest, and the service goes on without its data.
#include "launched_service.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using nlohmann::ordered_json;
using testing::LaunchedService;
namespace fs = std::filesystem;

enum class Fault { missing, empty, folder, unreadable };

struct FaultCase {
  Fault fault;
  std::string reason;  // as the service words it
};

const std::array<FaultCase, 4> FAULTS = {{{Fault::missing, "missing"},
                                          {Fault::empty, "empty"},
                                          {Fault::folder, "a folder"},
                                          {Fault::unreadable, "unreadable: Too many levels of symbolic links"}}};

// Puts the fault in the file's place. Unreadable is a symbolic link to
// itself: opening it fails for every user, root included.
void break_file(const fs::path& path, Fault fault) {
  fs::remove(path);
  switch (fault) {
    case Fault::missing: break;
    case Fault::empty: std::ofstream(path, std::ios::trunc) << " \n\n"; break;
    case Fault::folder: fs::create_directory(path); break;
    case Fault::unreadable: fs::create_symlink(path.filename(), path); break;
  }
}

// A private copy of the bundled knowledge base and the environment that
// points the service at it.
class KnowledgeBaseCopy {
 public:
  KnowledgeBaseCopy() { fs::copy(fs::path(BREVANE_SOURCE_DIR) / "data", data(), fs::copy_options::recursive); }
  fs::path data() const { return dir_.path() / "data"; }
  std::map<std::string, std::string> env() const {
    return {{"ZURAZA_KB", data().string()}, {"ZURAZA_GOST_KB", (data() / "gost").string()}};
  }

 private:
  testing_support::TempDir dir_;
};

// The refusal names the file and the cause, the kind of failure it is (a
// missing file only is FileNotFoundError), and offers no retry: the process
// has ended.
void expect_refusal(LaunchedService& service, const fs::path& edges, const std::string& cause,
                    const std::string& kind) {
  EXPECT_EQ(service.wait_for_exit(std::chrono::seconds(60)), 1) << cause;
  const std::string log = service.stderr_text();
  EXPECT_NE(log.find("serve.run_server: start-up failed: ZURAZA API graph is not loaded; check "
                     "ZURAZA_KB/data/graph. Details: TransitionGraph.load failed: " + kind + ": Graph edges file " +
                     edges.string() + " " + cause + "."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("retry"), std::string::npos) << log;
  EXPECT_FALSE(service.services().contains("context"));
}

TEST(KnowledgeBaseFiles, AGraphWithoutItsEdgesIsRefusedAtStartUpWithTheReason) {
  for (const auto& [fault, reason] : FAULTS) {
    KnowledgeBaseCopy kb;
    const fs::path edges = kb.data() / "graph" / "static_edges.jsonl";
    break_file(edges, fault);
    LaunchedService service({.with_knowledge_base = false, .env = kb.env()});
    expect_refusal(service, edges, "is " + reason, fault == Fault::missing ? "FileNotFoundError" : "ValueError");
  }
}

TEST(KnowledgeBaseFiles, EdgesWithoutAnyApiTransitionAreRefusedToo) {
  KnowledgeBaseCopy kb;
  const fs::path edges = kb.data() / "graph" / "static_edges.jsonl";
  std::ofstream(edges, std::ios::trunc) << R"({"kind": "doc_link", "from": "type:IApplication", "to": "type:IPart7"})"
                                        << "\n";
  LaunchedService service({.with_knowledge_base = false, .env = kb.env()});
  expect_refusal(service, edges, "holds no API transitions", "ValueError");
}

const std::array<std::string, 4> OPTIONAL_FILES = {"graph/cast_groups.jsonl", "graph/validation_results.jsonl",
                                                   "app_kb/app_constants.jsonl", "recipes/recipes.jsonl"};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Four starts, the faults rotated so that every optional file meets every
// fault once; each start breaks all four files at once.
TEST(KnowledgeBaseFiles, BrokenOptionalFilesAreWarnedListedAndLeftOut) {
  for (std::size_t shift = 0; shift < FAULTS.size(); ++shift) {
    KnowledgeBaseCopy kb;
    ordered_json expected = ordered_json::array();
    for (std::size_t n = 0; n < OPTIONAL_FILES.size(); ++n) {
      const auto& [fault, reason] = FAULTS[(n + shift) % FAULTS.size()];
      break_file(kb.data() / OPTIONAL_FILES[n], fault);
      expected.push_back({{"name", OPTIONAL_FILES[n]}, {"reason", reason}});
    }
    LaunchedService service({.with_knowledge_base = false, .env = kb.env()});
    const std::string url = service.wait_for_url(std::chrono::seconds(60));
    HttpClient http({.timeout_s = 60});
    // The manifest waits for the start-up load; /healthz answers at once.
    EXPECT_EQ(http.get(url + "/v1/manifest").json()["missing_optional_files"], expected);
    const ordered_json health = http.get(url + "/healthz").json();
    EXPECT_EQ(health["graph_loaded"], true);
    EXPECT_EQ(health["missing_optional_files"], expected) << shift;
    // The service answers without their data.
    EXPECT_EQ(http.get(url + "/v1/path?from=IApplication&to=IPart7").json()["found"], true);
    EXPECT_EQ(http.post_json(url + "/v1/context", {{"query", "save the active document"}}).status, 200);
    EXPECT_LT(http.get(url + "/v1/app_const/ZurazaStampCellEnum").status, 500);
    const std::string log = service.stderr_text();
    for (const auto& file : OPTIONAL_FILES) {
      EXPECT_EQ(count_of(log, "optional knowledge-base file " + file + " is "), 1u) << file << "\n" << log;
    }
  }
}

// The text of a file with its last line cut in half.
void cut_mid_line(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto last_line = text.rfind('\n') + 1;
  text.resize(last_line + (text.size() - last_line) / 2);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Lines that do not parse are skipped, and each file that had them is named
// with their number; a coclass file that is not UTF-8 holds nothing, as when
// missing, and the service starts.
TEST(KnowledgeBaseFiles, LinesThatDoNotParseAreSkippedAndCountedPerFile) {
  KnowledgeBaseCopy kb;
  const fs::path graph = kb.data() / "graph";
  cut_mid_line(graph / "static_edges.jsonl");
  append(graph / "static_edges.jsonl", "\n{\"kind\": \"api_transition\", \"from\": \"type:IApplication\",\n");
  append(graph / "validation_results.jsonl", "not json at all\n\n");
  append(graph / "cast_groups.jsonl", "{\"coclass\": \"Caf\xe9\", \"interfaces\": [\"IPart7\", \"IBody7\"]}\n");
  LaunchedService service({.with_knowledge_base = false, .env = kb.env()});
  const std::string url = service.wait_for_url(std::chrono::seconds(60));
  HttpClient http({.timeout_s = 60});
  EXPECT_EQ(http.get(url + "/v1/path?from=IApplication&to=IPart7").json()["found"], true);
  const ordered_json health = http.get(url + "/healthz").json();
  EXPECT_EQ(health["damaged_files"], (ordered_json{{{"name", "graph/static_edges.jsonl"}, {"skipped_lines", 2}},
                                                   {{"name", "graph/validation_results.jsonl"}, {"skipped_lines", 1}}}));
  EXPECT_EQ(health["missing_optional_files"],
            (ordered_json{{{"name", "graph/cast_groups.jsonl"}, {"reason", "not valid UTF-8"}}}));
  const std::string log = service.stderr_text();
  EXPECT_NE(log.find("knowledge-base file graph/static_edges.jsonl: 2 lines skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("knowledge-base file graph/validation_results.jsonl: 1 line skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("optional knowledge-base file graph/cast_groups.jsonl is not valid UTF-8"), std::string::npos)
      << log;
}

TEST(KnowledgeBaseFiles, AWholeKnowledgeBaseListsNothing) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  HttpClient http;
  const ordered_json health = http.get(url + "/healthz").json();
  EXPECT_EQ(health["missing_optional_files"], ordered_json::array());
  EXPECT_EQ(health["damaged_files"], ordered_json::array());
  EXPECT_EQ(http.get(url + "/v1/manifest").json()["missing_optional_files"], ordered_json::array());
  EXPECT_EQ(service.stderr_text().find("knowledge-base file"), std::string::npos);
}

}  // namespace
}  // namespace serve::api
