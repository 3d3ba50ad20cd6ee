/*
 * Exports the graph files of a knowledge base to Parquet by walking one fixed list that pairs an
 * output name with the function building its rows. main_with settles the two folders, then
 * export_tables builds, writes and reports one table before it starts the next, so a single table
 * is in memory at a time. An exception from the walk becomes a message on err and status 1.
 */
#include "scripts/build_parquet/build_parquet.h"

#include "brevane/runtime/environment.h"
#include "scripts/build_parquet/kb_tables.h"
#include "scripts/tool_support/arg_parser.h"
#include "serve/foundation/config.h"

#include <ostream>

namespace scripts::build_parquet {

namespace {

// The build function receives the graph folder, not a file, and picks its own input there.
struct TableFile {
  const char* file;
  Table (*build)(const fs::path& graph_dir);
};

// Handled strictly in this order: a failure leaves the earlier tables written.
const TableFile TABLES[] = {
    {"nodes.parquet", build_nodes},
    {"edges.parquet", build_edges},
    {"cast_groups.parquet", build_cast_groups},
    {"validation_results.parquet", build_validation},
};

tool_support::ArgParser make_parser() {
  tool_support::ArgParser parser("build_parquet");
  parser.add_value("--kb", "KB", "");
  parser.add_value("--out", "OUT", "default: <kb>/parquet");
  return parser;
}

// ZURAZA_KB when set (even empty), else the configured KB_DIR.
std::string default_kb() {
  if (auto env = brevane::runtime::process_env("ZURAZA_KB")) return *env;
  return serve::config::Settings::from_environment(brevane::runtime::process_env, serve::config::default_root())
      .KB_DIR.string();
}

void export_tables(const fs::path& kb, const fs::path& out_dir, std::ostream& out) {
  fs::create_directories(out_dir);
  const fs::path graph = kb / "graph";
  for (const TableFile& table_file : TABLES) {
    // A missing nodes or edges file throws here and ends the export. The two optional tables come
    // back without rows instead and are skipped below, as is a file of blank lines only.
    const Table table = table_file.build(graph);
    const std::size_t rows = row_count(table);
    if (rows == 0) continue;
    const fs::path path = out_dir / table_file.file;
    parquet::write_parquet_file(path, table);
    out << "wrote " << path.string() << " (" << rows << " rows)\n" << std::flush;
  }
}

}  // namespace

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return tool_support::run_parsed(make_parser(), args, out, err, [&](const tool_support::ParsedArgs& parsed) {
    // value_or evaluates its argument first, so default_kb() runs even when --kb is given.
    const fs::path kb = parsed.value("--kb").value_or(default_kb());
    const std::string out_option = parsed.value("--out").value_or("");
    // An empty --out counts as not given: with the folder /data/kb the tables then go to
    // /data/kb/parquet.
    const fs::path out_dir = out_option.empty() ? kb / "parquet" : fs::path(out_option);
    try {
      export_tables(kb, out_dir, out);
      return 0;
    } catch (const std::exception& error) {
      err << "build_parquet: " << error.what() << "\n";
      return 1;
    }
  });
}

}  // namespace scripts::build_parquet
