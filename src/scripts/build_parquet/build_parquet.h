// The columnar export's command line: reads the graph files of a
// knowledge-base folder and writes nodes.parquet, edges.parquet,
// cast_groups.parquet and validation_results.parquet (ZSTD) into the
// output folder, one "wrote <path> (<n> rows)" line per table written.
//
//   build_parquet [--kb KB] [--out OUT]      # default OUT: <kb>/parquet
//
// A table without rows is not written and leaves an older file in place.
// Exit statuses: 0 done, 1 failure (one message on standard error; tables
// written before it stay), 2 usage error. Single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace scripts::build_parquet {

// Runs the tool over `args` (without the program name).
int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace scripts::build_parquet
