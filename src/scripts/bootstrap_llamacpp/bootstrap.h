// The llama.cpp installer (component scripts.bootstrap_llamacpp): plans a
// release build for this host, downloads, unpacks and merges it into the
// install folder, records it in PROVENANCE.json and smoke-tests it.
//
//   brevane-runtime scripts.bootstrap_llamacpp --print-path    # 0 installed, 1 not
//   brevane-runtime scripts.bootstrap_llamacpp --backend cpu --tag latest
//
// Exit statuses: 0 done (or already installed, --dry-run, --help), 1 a
// failure after planning, 2 bad command line or no plan, 3 no server
// program after the install, 4 smoke test failed.
#pragma once

#include "scripts/bootstrap_llamacpp/provenance.h"

#include <filesystem>
#include <string>
#include <vector>

namespace scripts::bootstrap_llamacpp {

namespace fs = std::filesystem;

// <code root>/vendor/llamacpp.
fs::path DEFAULT_TARGET();

Plan plan(const std::string& tag, const std::string& backend, const std::string& cuda_ver, bool prefer_cuda,
          const fs::path& target);

// The plan block, one line per element.
std::vector<std::string> plan_lines(const Plan& plan);

int main(const std::vector<std::string>& argv);

}  // namespace scripts::bootstrap_llamacpp
