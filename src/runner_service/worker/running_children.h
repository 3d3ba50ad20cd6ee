// The worker children a job worker has running now, each with the way to end
// it (its process group, or its process descriptor), so that a stopping
// service can end its runs without looking for processes by name.
//
//   RunningChildren running;
//   {
//     RunningChildren::Entry entry = running.add([&] { child.kill_group(); });
//     ...wait for the child...
//     if (entry.ended()) report_ended();
//   }                                      // leaves the set before the child is reaped
//   running.end_all();                     // from another thread
//
// Thread-safe. An ending runs under the set's lock, so it never meets a
// child whose entry has left (and whose pid may be reused).
#pragma once

#include <functional>
#include <list>
#include <mutex>

namespace runner_service::worker {

class RunningChildren {
  struct Running {
    std::function<void()> end;
    bool ended = false;
  };

 public:
  // A child's place in the set, for as long as the entry lives. Move-only.
  class Entry {
   public:
    Entry(Entry&& other) noexcept : owner_(other.owner_), it_(other.it_) { other.owner_ = nullptr; }
    Entry& operator=(Entry&&) = delete;
    ~Entry();
    // Whether end_all() ended this child.
    bool ended() const;

   private:
    friend class RunningChildren;
    Entry(RunningChildren& owner, std::list<Running>::iterator it) : owner_(&owner), it_(it) {}
    RunningChildren* owner_;
    std::list<Running>::iterator it_;
  };

  Entry add(std::function<void()> end);
  // Ends every child in the set now; the number ended.
  int end_all();

 private:
  mutable std::mutex lock_;
  std::list<Running> running_;
};

}  // namespace runner_service::worker
