/*
 * Trims the heap as a scope ends, deciding by one atomic decrement.
 */
#include "serve/http/freed_memory.h"

#include <malloc.h>

namespace serve::api {

FreedMemoryReturn::Scope::~Scope() {
  const bool last = --owner_->in_flight_ == 0;
  if (large_ || last) ::malloc_trim(0);
}

}  // namespace serve::api
