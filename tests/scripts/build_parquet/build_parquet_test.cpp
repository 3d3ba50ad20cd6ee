/*
 * Runs the tool that turns the knowledge base's JSONL tables into Parquet files and reads the
 * result with a separate reader installed through npm, so the writer is not judged by its own
 * code. Nodes, edges, cast groups and validation results are converted in that order, each to its
 * own file, and a fault stops the run at that table. The shared inputs are deliberately uneven,
 * which shows how absent, nested and oddly typed fields are stored. Where the reader cannot be
 * installed only the first test is skipped.
 */
#include "scripts/parquet_reader.h"
#include "scripts/tool_run.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using testing_support::install_parquet_reader;
using testing_support::read_file;
using testing_support::read_parquet;
using testing_support::run_tool;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace pm = brevane::process_manager;

namespace {

// Three records with a blank line and a CRLF ending between them. The last one repeats its "value"
// key, with two spellings of the same number.
const char* NODES =
    R"({"id": "t:IApplication", "kind": "type", "name": "IApplication", "source_typelib": "ZurazaAPI7", "description": "Приложение"})"
    "\n\n"
    R"({"owner": "IApplication", "name": "Visible", "kind": "member", "member_kind": "property_get", "description": {"z": 1, "a": [true, null, 1.5]}, "id": "m:1"})"
    "\r\n"
    R"({"id": "v:1", "kind": "enum_value", "description": null, "value": 1e16, "value": 10000000000000000.0})"
    "\n";
// The parameter count is absent, padded text, a boolean and a fraction in turn, to exercise its
// conversion to an integer.
const char* EDGES =
    R"({"id": "e1", "kind": "has_member", "from": "a", "to": "b"})"
    "\n"
    R"({"id": "e2", "required_param_count": " 2 "})"
    "\n"
    R"({"id": "e3", "required_param_count": true})"
    "\n"
    R"({"id": "e4", "required_param_count": 3.9, "risk": "write"})"
    "\n";
// The second record has no interfaces, which must come out as an empty list.
const char* CAST_GROUPS =
    R"({"coclass": "Part7", "library": "ZurazaAPI7", "interfaces": ["IZurazaAPIObject", "IPart7"]})"
    "\n"
    R"({"coclass": "Empty", "library": "L"})"
    "\n";
// The hresult is a number here, although its column holds text.
const char* VALIDATION =
    R"({"capability_id": "c1", "result": "ok", "message": "Готово", "hresult": -2147352567, "zuraza_version": null, "timestamp": "2026-01-01T00:00:00.000000Z"})"
    "\n";

// Writes a complete, valid set of inputs. The failure cases then overwrite one file, so the fault
// can only come from there.
void write_kb(const TempDir& dir) {
  dir.write("kb/graph/static_nodes.jsonl", NODES);
  dir.write("kb/graph/static_edges.jsonl", EDGES);
  dir.write("kb/graph/cast_groups.jsonl", CAST_GROUPS);
  dir.write("kb/graph/validation_results.jsonl", VALIDATION);
}

// Builds the expected schema in column order. Every column is REQUIRED, so an absent value has to
// be stored as an empty string or 0, not as null. At most one column is an integer, and that one
// has no logical type.
nlohmann::json column_list(const std::vector<std::string>& names, const std::string& int_column = "") {
  nlohmann::json columns = nlohmann::json::array();
  for (const std::string& name : names) {
    const bool integer = name == int_column;
    columns.push_back({{"name", name},
                       {"type", integer ? "INT64" : "BYTE_ARRAY"},
                       {"repetition", "REQUIRED"},
                       {"logical", integer ? nlohmann::json(nullptr) : nlohmann::json("STRING")}});
  }
  return columns;
}

}  // namespace

TEST(BuildParquet, IndependentReaderSeesTheTablesSchemasAndValues) {
  if (auto failure = install_parquet_reader()) GTEST_SKIP() << "npm cannot install the Parquet reader: " << *failure;
  TempDir dir;
  write_kb(dir);
  auto done = run_tool(BUILD_PARQUET_EXE, {"--kb", "kb"}, dir.path());
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  // The paths are printed as they were given, relative to the working directory, and in the order
  // of conversion.
  EXPECT_EQ(done.stdout_text,
            "wrote kb/parquet/nodes.parquet (3 rows)\n"
            "wrote kb/parquet/edges.parquet (4 rows)\n"
            "wrote kb/parquet/cast_groups.parquet (2 rows)\n"
            "wrote kb/parquet/validation_results.parquet (1 rows)\n");
  const fs::path out = dir.path() / "kb/parquet";
  const auto tables = read_parquet({out / "nodes.parquet", out / "edges.parquet", out / "cast_groups.parquet",
                                 out / "validation_results.parquet"});

  const auto& nodes = tables["nodes.parquet"];
  EXPECT_EQ(nodes["columns"], column_list({"id", "kind", "name", "owner", "member_kind", "source_typelib",
                                           "doc_topic_id", "description", "raw_json"}));
  EXPECT_EQ(nodes["num_rows"], "3");
  // One codec per column, nine in all, so a column added to the table needs an entry here too.
  EXPECT_EQ(nodes["codecs"], nlohmann::json({"ZSTD", "ZSTD", "ZSTD", "ZSTD", "ZSTD", "ZSTD", "ZSTD", "ZSTD", "ZSTD"}));
  EXPECT_EQ(nodes["rows"][0]["description"], "Приложение");
  EXPECT_EQ(nodes["rows"][0]["owner"], "");
  // A nested description is stored as JSON text with its keys sorted, so "a" comes before "z"
  // although the input has them the other way round.
  EXPECT_EQ(nodes["rows"][1]["description"], R"({"a": [true, null, 1.5], "z": 1})");
  // This is the whole record written afresh with sorted keys, not a copy of the input line.
  EXPECT_EQ(nodes["rows"][1]["raw_json"],
            R"({"description": {"a": [true, null, 1.5], "z": 1}, "id": "m:1", "kind": "member", )"
            R"("member_kind": "property_get", "name": "Visible", "owner": "IApplication"})");
  // An explicit null is stored like an absent field, as an empty string.
  EXPECT_EQ(nodes["rows"][2]["description"], "");
  // The repeated key is kept once, and the number is written as 1e+16 whichever way the input
  // spelled it.
  EXPECT_EQ(nodes["rows"][2]["raw_json"], R"({"description": null, "id": "v:1", "kind": "enum_value", "value": 1e+16})");

  const auto& edges = tables["edges.parquet"];
  EXPECT_EQ(edges["columns"], column_list({"id", "kind", "from", "to", "member", "member_kind", "source",
                                           "required_param_count", "risk", "raw_json"},
                                          "required_param_count"));
  std::vector<std::string> counts;
  // The reader hands over 64-bit integers as strings, hence the text comparison here and for the
  // row counts.
  for (const auto& row : edges["rows"]) counts.push_back(row["required_param_count"]);
  // Absent gives 0, " 2 " is trimmed to 2, true counts as 1, and 3.9 is cut to 3, not rounded.
  EXPECT_EQ(counts, (std::vector<std::string>{"0", "2", "1", "3"}));
  EXPECT_EQ(edges["rows"][3]["risk"], "write");

  const auto& groups = tables["cast_groups.parquet"];
  EXPECT_EQ(groups["columns"], column_list({"coclass", "library", "interfaces_json", "raw_json"}));
  EXPECT_EQ(groups["rows"][0]["interfaces_json"], R"(["IZurazaAPIObject", "IPart7"])");
  EXPECT_EQ(groups["rows"][1]["interfaces_json"], "[]");

  const auto& validation = tables["validation_results.parquet"];
  EXPECT_EQ(validation["columns"], column_list({"capability_id", "result", "message", "hresult", "zuraza_version",
                                                "timestamp", "raw_json"}));
  EXPECT_EQ(validation["rows"][0]["hresult"], "-2147352567");
  EXPECT_EQ(validation["rows"][0]["zuraza_version"], "");
  EXPECT_EQ(validation["rows"][0]["message"], "Готово");
  // Non-ASCII text stays readable inside the JSON instead of turning into escapes.
  EXPECT_NE(validation["rows"][0]["raw_json"].get<std::string>().find("\"message\": \"Готово\""), std::string::npos);

  // A second run writes byte-identical files.
  const std::string first = read_file(out / "nodes.parquet");
  ASSERT_EQ(run_tool(BUILD_PARQUET_EXE, {"--kb", "kb"}, dir.path()).returncode, 0);
  // Equal bytes mean the writer puts nothing in the file that changes between runs, such as a
  // timestamp.
  EXPECT_EQ(read_file(out / "nodes.parquet"), first);
}

TEST(BuildParquet, FailuresStopAtTheBadTableAndKeepTheEarlierOnes) {
  TempDir dir;
  write_kb(dir);
  dir.write("kb/graph/static_edges.jsonl", std::string(EDGES) + "{not json\n");
  auto bad_edges = run_tool(BUILD_PARQUET_EXE, {"--kb", "kb"}, dir.path());
  EXPECT_EQ(bad_edges.returncode, 1);
  // Tables are finished one at a time, so the nodes file is already written and stays when the
  // edges fail.
  EXPECT_EQ(bad_edges.stdout_text, "wrote kb/parquet/nodes.parquet (3 rows)\n");
  EXPECT_NE(bad_edges.stderr_text.find("static_edges.jsonl:5"), std::string::npos) << bad_edges.stderr_text;
  EXPECT_FALSE(fs::exists(dir.path() / "kb/parquet/edges.parquet"));
  // Cast groups are valid here, but they come after the edges and are never reached.
  EXPECT_FALSE(fs::exists(dir.path() / "kb/parquet/cast_groups.parquet"));

  // In turn: text that is not a number, an array as a record, a byte order mark, a byte that is
  // invalid in UTF-8, and a bare null.
  const std::vector<std::pair<std::string, std::string>> bad_inputs = {
      {"static_edges.jsonl", R"({"id": "e", "required_param_count": "two"})" "\n"},
      {"static_edges.jsonl", "[1, 2]\n"},
      {"static_nodes.jsonl", "\xEF\xBB\xBF{\"id\": \"x\"}\n"},
      {"static_nodes.jsonl", "{\"id\": \"\xff\"}\n"},
      {"validation_results.jsonl", "null\n"},
  };
  for (const auto& [file, content] : bad_inputs) {
    // A fresh directory for each case keeps the fault of one from carrying over to the next.
    TempDir bad;
    write_kb(bad);
    bad.write("kb/graph/" + file, content);
    auto done = run_tool(BUILD_PARQUET_EXE, {"--kb", "kb"}, bad.path());
    EXPECT_EQ(done.returncode, 1) << file << ": " << content;
    EXPECT_FALSE(done.stderr_text.empty());
  }

  TempDir no_nodes;
  // Nodes are mandatory: without their file the run fails instead of treating the table as empty.
  auto missing = run_tool(BUILD_PARQUET_EXE, {"--kb", "kb"}, no_nodes.path());
  EXPECT_EQ(missing.returncode, 1);
  EXPECT_NE(missing.stderr_text.find("static_nodes.jsonl"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(no_nodes.path() / "kb/parquet"));  // created before any input is read

  no_nodes.write("kb/parquet", "");
  EXPECT_EQ(run_tool(BUILD_PARQUET_EXE, {"--kb", "kb"}, no_nodes.path()).returncode, 1);
}

TEST(BuildParquet, EmptyTablesWriteNothingAndKeepOlderFiles) {
  TempDir dir;
  dir.write("kb/graph/static_nodes.jsonl", "");
  // Lines with nothing but spaces count as no rows. The other two inputs are absent altogether,
  // which is not an error.
  dir.write("kb/graph/static_edges.jsonl", "\n  \n");
  dir.write("kb/parquet/cast_groups.parquet", "older");
  // The environment names the knowledge base; an empty --out means <kb>/parquet.
  auto done = run_tool(BUILD_PARQUET_EXE, {"--out="}, dir.path(), {{"ZURAZA_KB", "kb"}});
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_EQ(done.stdout_text, "");
  // A table without rows neither replaces nor deletes its earlier output, so an old file can
  // outlive the data it was made from.
  EXPECT_EQ(read_file(dir.path() / "kb/parquet/cast_groups.parquet"), "older");
  EXPECT_FALSE(fs::exists(dir.path() / "kb/parquet/nodes.parquet"));

  dir.write("kb/graph/static_nodes.jsonl", std::string(NODES));
  // Shortened option names work, and --kb wins over an environment that points nowhere. Only the
  // nodes have rows now, so a single line is printed.
  auto elsewhere = run_tool(BUILD_PARQUET_EXE, {"--k", "kb", "--o", "cols"}, dir.path(), {{"ZURAZA_KB", "/no/kb"}});
  EXPECT_EQ(elsewhere.returncode, 0) << elsewhere.stderr_text;
  EXPECT_EQ(elsewhere.stdout_text, "wrote cols/nodes.parquet (3 rows)\n");
  const std::string bytes = read_file(dir.path() / "cols/nodes.parquet");
  // A Parquet file starts and ends with the four bytes PAR1. Checking them needs no reader, so
  // this also runs without npm.
  EXPECT_EQ(bytes.substr(0, 4), "PAR1");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
}

TEST(BuildParquet, UsageErrorsAndHelp) {
  TempDir dir;
  // An unknown option, an option without its value, and a stray positional argument all end with
  // status 2 and the usage text.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--kb"}, {"stray"}}) {
    auto done = run_tool(BUILD_PARQUET_EXE, args, dir.path());
    EXPECT_EQ(done.returncode, 2) << args[0];
    EXPECT_NE(done.stderr_text.find("usage: build_parquet [-h] [--kb KB] [--out OUT]"), std::string::npos);
  }
  auto help = run_tool(BUILD_PARQUET_EXE, {"-h"}, dir.path());
  EXPECT_EQ(help.returncode, 0);
  EXPECT_NE(help.stdout_text.find("--out OUT   default: <kb>/parquet"), std::string::npos) << help.stdout_text;
}
