// Admits the checks of large scripts one at a time, in arrival order, so
// that a caller's large scripts queue behind each other instead of beside
// the small checks of others: every check parses its script under the
// embedded interpreter's lock, and a large parse holds that lock long.
//
//   if (code.size() > LARGE_SCRIPT_BYTES) {
//     auto turn = gate.enter();   // blocks until the large checks before it ended
//     check(code);
//   }
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace serve::api {

// Scripts above this size (in UTF-8 bytes) go through the gate; agents'
// scripts are a few kilobytes, and below this a whole check takes well
// under a tenth of a second.
inline constexpr std::size_t LARGE_SCRIPT_BYTES = 64 * 1024;

class LargeCheckGate {
 public:
  // One admitted check; its end admits the next.
  class Turn {
   public:
    explicit Turn(LargeCheckGate& gate) : gate_(&gate) {}
    Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    LargeCheckGate* gate_;
  };

  // Waits until every check that entered before has ended.
  Turn enter();

 private:
  void leave();

  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace serve::api
