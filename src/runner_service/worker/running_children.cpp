/*
 * Keeps a locked list of callbacks, one for each running child, which end_all() calls and each
 * Entry removes again on destruction. An Entry holds an iterator into the list, which stays valid
 * while other entries come and go because std::list does not move its elements. The set has to
 * outlive its entries, as they lock its mutex and erase from its list.
 */
#include "runner_service/worker/running_children.h"

namespace runner_service::worker {

RunningChildren::Entry::~Entry() {
  // An entry that was moved from has no owner and leaves the removal to the one that took its
  // place.
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->lock_);
  owner_->running_.erase(it_);
}

bool RunningChildren::Entry::ended() const {
  // Not to be called on an entry that was moved from: its owner is null.
  std::lock_guard lock(owner_->lock_);
  return it_->ended;
}

RunningChildren::Entry RunningChildren::add(std::function<void()> end) {
  std::lock_guard lock(lock_);
  running_.push_back({std::move(end), false});
  return Entry(*this, std::prev(running_.end()));
}

int RunningChildren::end_all() {
  std::lock_guard lock(lock_);
  int ended = 0;
  for (Running& child : running_) {
    if (child.ended) continue;
    // Runs with the lock held, so the callback must not call add(), ask ended() or destroy an
    // Entry of this set: the mutex is not recursive. Should it throw, the child stays unmarked and
    // a later end_all() tries it again.
    child.end();
    child.ended = true;
    // Counts only the children ended by this call; a second call with no new children returns 0.
    ++ended;
  }
  return ended;
}

}  // namespace runner_service::worker
