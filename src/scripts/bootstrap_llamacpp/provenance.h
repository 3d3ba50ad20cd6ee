// The install record PROVENANCE.json, the reuse test against a plan, and the
// post-install smoke test of the server program.
//
//   write_provenance(target, {...});              // replaces target/PROVENANCE.json
//   provenance_matches(read_provenance(target), plan)
//   smoke_test("vendor/llamacpp/llama-server")     // (true, "version: 4242 (...)")
#pragma once

#include "scripts/bootstrap_llamacpp/release.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scripts::bootstrap_llamacpp {

namespace fs = std::filesystem;

inline constexpr const char* PROVENANCE_NAME = "PROVENANCE.json";

struct Plan {
  std::string tag;
  std::string release_name;
  std::string os;
  std::string arch;
  std::string backend;
  std::string cuda_ver;
  std::vector<AssetRecord> assets;
  std::int64_t total_bytes = 0;
  std::string target;
};

struct InstallRecord {
  std::string tag;
  std::string release_name;
  std::string backend;
  std::string os;
  std::string arch;
  std::vector<AssetRecord> assets;
  fs::path binary;
  std::vector<std::string> sha256s;
};

void write_provenance(const fs::path& target, const InstallRecord& record);
std::optional<ordered_json> read_provenance(const fs::path& target);
bool provenance_matches(const std::optional<ordered_json>& prov, const Plan& plan);
std::pair<bool, std::string> smoke_test(const fs::path& binary, double timeout = 15.0);

}  // namespace scripts::bootstrap_llamacpp
