// The bundled sample knowledge base (data/graph) as an index with its
// installed-build surface and co-implementation map, read once per test
// process without touching the process settings.
#pragma once

#include "serve/graph/cast_groups.h"
#include "serve/index/index.h"

#include <filesystem>

namespace grounding_testing {

inline std::filesystem::path sample_graph_dir() { return std::filesystem::path(BREVANE_SOURCE_DIR) / "data" / "graph"; }

inline const serve::verify::Index& sample_index() {
  static const serve::verify::Index ix = serve::verify::Index::read(
      sample_graph_dir() / "static_nodes.jsonl",
      serve::build_drift::BuildSurface::load(sample_graph_dir() / "build_surface.jsonl"));
  return ix;
}

inline const serve::graph_search::CoImplMap& sample_coimpl() {
  static const serve::graph_search::CoImplMap coimpl =
      serve::graph_search::coimpl_from(serve::graph_search::read_cast_groups(sample_graph_dir() / "cast_groups.jsonl"));
  return coimpl;
}

}  // namespace grounding_testing
