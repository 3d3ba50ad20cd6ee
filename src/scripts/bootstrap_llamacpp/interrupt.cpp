/*
 * Swaps in handlers for SIGINT and SIGTERM that merely store the signal number, which the scope's
 * static methods poll from ordinary code.
 */
#include "scripts/bootstrap_llamacpp/interrupt.h"

#include <signal.h>

#include <csignal>

namespace scripts::bootstrap_llamacpp {
namespace {

// A signal handler can only leave a note; this is that note.
volatile std::sig_atomic_t noted_signal = 0;
struct sigaction previous_int {};
struct sigaction previous_term {};

void note(int signal_number) { noted_signal = signal_number; }

}  // namespace

InterruptScope::InterruptScope() {
  noted_signal = 0;
  struct sigaction action {};
  action.sa_handler = note;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_int);
  ::sigaction(SIGTERM, &action, &previous_term);
}

InterruptScope::~InterruptScope() {
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
  // The old handlers must be back first; otherwise note() would catch the raised signal and the
  // process would carry on.
  if (noted_signal != 0) ::raise(noted_signal);
}

bool InterruptScope::requested() { return noted_signal != 0; }

void InterruptScope::check() {
  if (requested()) throw Interrupted();
}

}  // namespace scripts::bootstrap_llamacpp
