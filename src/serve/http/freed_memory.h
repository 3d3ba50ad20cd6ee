// Gives the heap memory that checks freed back to the system. glibc keeps
// freed memory in its arenas (one per thread that allocated, up to the
// process's arena limit) for reuse, so without this a check of a large
// script, which frees hundreds of megabytes at once (its syntax trees and C#
// text), leaves them resident in its worker thread's arena, and the next
// large check on another worker takes as much again.
//
//   FreedMemoryReturn freed;                      // one per service
//   {
//     auto scope = freed.enter(code.size() > LARGE_SCRIPT_BYTES);
//     check(code);
//   }   // returned here after a large check, or when no check is left in flight
//
// A return costs a pass over the free lists of every arena (milliseconds for
// a large heap), so a busy service returns memory after its large checks and
// whenever it falls quiet, not after every small check. Thread-safe.
#pragma once

#include <atomic>

namespace serve::api {

class FreedMemoryReturn {
 public:
  // One check in flight; its end may return the freed memory.
  class Scope {
   public:
    Scope(FreedMemoryReturn& owner, bool large) : owner_(&owner), large_(large) { ++owner.in_flight_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    FreedMemoryReturn* owner_;
    bool large_;
  };

  Scope enter(bool large) { return Scope(*this, large); }

 private:
  std::atomic<int> in_flight_{0};
};

}  // namespace serve::api
