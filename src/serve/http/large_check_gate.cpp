/*
 * Admits large checks one at a time, in ticket order.
 */
#include "serve/http/large_check_gate.h"

namespace serve::api {

LargeCheckGate::Turn::~Turn() {
  if (gate_) gate_->leave();
}

LargeCheckGate::Turn LargeCheckGate::enter() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_changed_.wait(lock, [&] { return serving_ == ticket; });
  return Turn(*this);
}

void LargeCheckGate::leave() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // Wakes all waiters because each accepts only its own ticket number.
  turn_changed_.notify_all();
}

}  // namespace serve::api
