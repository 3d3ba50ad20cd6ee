// The offline GOST text index builder: reads the catalogue inventory, takes
// every row that names a local HTML page, cuts each page into heading-scoped
// chunks and writes them to text_chunks.jsonl, one JSON record per line.
//
//   build_gost_text_index [--inventory PATH] [--doc-root DIR] [--out PATH]
//
// The defaults keep the inventory and the output in the application's GOST
// data folder (<app>/data/gost), the folder the service reads both from, and
// the pages below <app>/data/gost/documents. The output is written to a
// temporary file beside it and moved into place only when complete.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace scripts::build_gost_text_index {

namespace fs = std::filesystem;

// The application folder: the folder that holds this tool.
fs::path ROOT();
fs::path DEFAULT_INVENTORY();
fs::path DEFAULT_DOC_ROOT();
fs::path DEFAULT_OUT();

// SHA-256 of a file's bytes, read in blocks of 65536 bytes, as 64 lower-case
// hexadecimal digits. Throws std::runtime_error when the file cannot be read.
std::string sha256(const fs::path& path);

// Writes the chunk file and returns the number of records written. Throws
// when the inventory cannot be read or the output cannot be written; page
// files that cannot be read are skipped.
std::size_t build(const fs::path& inventory, const fs::path& doc_root, const fs::path& out);

// The command line: parses the options, builds, prints the summary line and
// returns the exit status (0 done or help, 2 bad usage, 1 failure).
int main(const std::vector<std::string>& args);

}  // namespace scripts::build_gost_text_index
