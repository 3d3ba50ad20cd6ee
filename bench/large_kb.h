// Writes a large synthetic knowledge base in the bundled sample's formats,
// for benchmarks: thousands of interfaces and enumerations, tens of
// thousands of members, with edges, coclass groups, validation rows, an
// installed-build surface and manifests, application constants and recipes.
//
//   bench::write_large_kb("/tmp/kb");   // then ZURAZA_KB=/tmp/kb
//
// Output depends only on the shape (a fixed-seed generator), so every run
// writes byte-identical files. The folder layout is a knowledge-base folder:
// graph/, app_kb/app_constants.jsonl, recipes/recipes.jsonl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace bench {

struct LargeKbShape {
  std::size_t interfaces = 3000;
  std::size_t enumerations = 400;
  std::size_t min_members = 6;   // per interface, before put accessors
  std::size_t max_members = 24;
  std::size_t coclasses = 1500;
  std::size_t doc_topics = 300;
  std::size_t validation_rows = 600;
  std::size_t app_constant_groups = 60;
  std::size_t recipes = 40;
  std::uint64_t seed = 20250314;

  // This shape with `factor` times the interfaces, enumerations, coclasses
  // and documentation topics (the corpus grows about linearly).
  LargeKbShape scaled(std::size_t factor) const {
    LargeKbShape out = *this;
    out.interfaces *= factor;
    out.enumerations *= factor;
    out.coclasses *= factor;
    out.doc_topics *= factor;
    return out;
  }
};

struct LargeKbSummary {
  std::size_t types = 0;  // interfaces and enumerations
  std::size_t members = 0;
  std::size_t enum_values = 0;
  std::size_t doc_topics = 0;
  std::size_t edges = 0;
  std::size_t surface_keys = 0;
  // A few names that exist, for benchmark queries.
  std::string some_interface;
  std::string some_member;  // of some_interface
  std::string some_enumeration;
  std::string deep_interface;  // far from IApplication in the call graph
};

// Writes the knowledge base under `kb_dir` (created; existing files replaced).
// Throws std::runtime_error when a file cannot be written.
LargeKbSummary write_large_kb(const std::filesystem::path& kb_dir, const LargeKbShape& shape = {});

// The default-shape knowledge base written into the temporary folder
// brevane-bench-<tag>-<process id>, which is removed with it when the object
// ends. A benchmark keeps one for the whole process.
struct TemporaryLargeKb {
  std::filesystem::path dir;
  LargeKbSummary summary;

  explicit TemporaryLargeKb(std::string_view tag, const LargeKbShape& shape = {});
  ~TemporaryLargeKb();
  TemporaryLargeKb(const TemporaryLargeKb&) = delete;
  TemporaryLargeKb& operator=(const TemporaryLargeKb&) = delete;
};

}  // namespace bench
