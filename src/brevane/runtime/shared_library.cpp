/*
 * Wraps dlopen and dlsym, turning their null results into LibraryError.
 */
#include "brevane/runtime/shared_library.h"

#include <dlfcn.h>

namespace brevane::runtime {

SharedLibrary::SharedLibrary(std::string name) : name_(std::move(name)) {
  // RTLD_NOW resolves undefined functions here, so an unresolved one fails the constructor, not a
  // later call; the destructor then never runs on a null handle.
  handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    throw LibraryError("cannot load " + name_ + ": " + (reason ? reason : "unknown error"));
  }
}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

void* SharedLibrary::address(const char* symbol) const {
  ::dlerror();
  void* found = ::dlsym(handle_, symbol);
  if (found == nullptr) throw LibraryError(name_ + " has no function " + symbol);
  return found;
}

}  // namespace brevane::runtime
