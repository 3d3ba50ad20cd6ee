/*
 * Keeps one argument vector for the whole process, which ScopedProcessArgv saves, replaces and
 * restores.
 */
#include "brevane/runtime/process_argv.h"

namespace brevane::runtime {
namespace {

// The function-local static is built on first use, so callers during static initialization find it
// ready.
std::vector<std::string>& argv_slot() {
  static std::vector<std::string> argv;
  return argv;
}

}  // namespace

const std::vector<std::string>& process_argv() { return argv_slot(); }

void set_process_argv(std::vector<std::string> argv) { argv_slot() = std::move(argv); }

ScopedProcessArgv::ScopedProcessArgv(std::vector<std::string> replacement) : saved_(argv_slot()) {
  argv_slot() = std::move(replacement);
}

ScopedProcessArgv::~ScopedProcessArgv() { argv_slot() = std::move(saved_); }

}  // namespace brevane::runtime
