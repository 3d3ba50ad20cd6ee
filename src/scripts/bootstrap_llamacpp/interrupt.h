// Ctrl+C during the download and install steps: the signal is noted, the
// running step stops at its next check (a transfer within about a second),
// the stack unwinds so temporary folders are removed, and the command then
// ends by the same signal.
//
//   InterruptScope scope;            // SIGINT and SIGTERM noted from here on
//   ... scope.check();               // throws Interrupted once one arrived
//   // ~InterruptScope: handlers restored; a noted signal is raised again
//
// One scope at a time per process (the installer's main thread).
#pragma once

#include <stdexcept>

namespace scripts::bootstrap_llamacpp {

class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  static bool requested();
  static void check();
};

}  // namespace scripts::bootstrap_llamacpp
