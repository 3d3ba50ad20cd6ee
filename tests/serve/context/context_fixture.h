// Shared pieces of the grounding context tests: a retriever with fixed hits,
// an oracle with scripted verdicts, and the bundled sample knowledge base as
// an index and a transition graph.
#pragma once

#include "serve/context/path_oracle.h"
#include "serve/graph/cast_groups.h"
#include "serve/graph/transition_graph.h"
#include "serve/index/index.h"
#include "serve/retrieval/retriever.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace serve::graph_search::test {

namespace ss = serve::semantic_search;

// Answers every query with the same hits (at most k); counts the queries.
class FixedRetriever final : public ss::Retriever {
 public:
  explicit FixedRetriever(std::vector<ss::Hit> hits, std::vector<ss::Doc> docs = {}, bool fail = false)
      : hits_(std::move(hits)), docs_(std::move(docs)), fail_(fail) {}
  std::string name() const override { return "fixed"; }
  void build(ss::DocList) override {}
  ss::Stats stats() const override { return ss::Stats::object(); }
  const std::vector<ss::Doc>& docs() const override { return docs_; }
  int queries() const { return queries_; }

 private:
  std::vector<ss::Hit> run_query(std::string_view, std::int64_t k) const override {
    ++queries_;
    if (fail_) throw std::runtime_error("retrieval broke");
    std::vector<ss::Hit> out;
    for (std::size_t i = 0; i < hits_.size() && static_cast<std::int64_t>(i) < k; ++i) out.push_back(hits_[i]);
    return out;
  }

  std::vector<ss::Hit> hits_;
  std::vector<ss::Doc> docs_;
  bool fail_;
  mutable std::atomic<int> queries_{0};
};

inline ss::Hit member_hit(const std::string& symbol, double score = 1.0) { return {symbol, "member", score, symbol}; }
inline ss::Hit type_hit(const std::string& symbol, double score = 1.0) { return {symbol, "type", score, symbol}; }

// Verdicts by path signature; paths it has no verdict for get "unavailable".
// Records every batch it was asked to check.
class ScriptedOracle final : public PathOracle {
 public:
  bool on = true;
  std::int64_t top_n = 8;
  bool fail = false;
  std::map<std::string, bool> verdicts;  // path signature -> valid
  mutable std::vector<std::vector<Path>> calls;

  bool enabled() const override { return on; }
  std::int64_t top() const override { return top_n; }
  OracleResults check(const Index&, const std::vector<Path>& paths, std::string_view) const override {
    calls.push_back(paths);
    if (fail) throw std::runtime_error("compiler broke");
    OracleResults results;
    for (const auto& path : paths) {
      const auto signature = serve::compiler_oracle::path_signature(path);
      auto it = verdicts.find(signature);
      if (it == verdicts.end()) {
        results[signature] = {"unavailable", std::nullopt, {}};
      } else {
        results[signature] = {it->second ? "valid" : "invalid", it->second, {}};
      }
    }
    return results;
  }
};

inline std::filesystem::path sample_graph_dir() { return std::filesystem::path(BREVANE_SOURCE_DIR) / "data" / "graph"; }

inline const Index& sample_index() {
  static const Index ix = Index::read(sample_graph_dir() / "static_nodes.jsonl");
  return ix;
}

inline const TransitionGraph& sample_graph() {
  static const TransitionGraph tg = TransitionGraph::read(
      sample_graph_dir() / "static_edges.jsonl", read_cast_groups(sample_graph_dir() / "cast_groups.jsonl"), 10);
  return tg;
}

}  // namespace serve::graph_search::test
