#include "launcher/process_secrets.h"

#include "runner_service/worker/job_worker.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace launcher::process_secrets {

namespace {

// The texts "NAME=..." of `name` in the environment, wherever they live.
std::vector<char*> entries_of(const std::string& name) {
  std::vector<char*> found;
  const std::string prefix = name + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) found.push_back(*entry);
  }
  return found;
}

}  // namespace

void withdraw_secrets() {
  for (const char* name : runner_service::worker::SECRET_VARIABLES) {
    const std::vector<char*> texts = entries_of(name);
    ::unsetenv(name);
    // No longer referenced by the environment; the original block is what
    // /proc/<pid>/environ shows.
    for (char* text : texts) ::explicit_bzero(text, std::strlen(text));
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_DUMPABLE)");
  }
}

}  // namespace launcher::process_secrets
