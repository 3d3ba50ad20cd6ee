// A shared library loaded at run time instead of linked, so that only the
// components that use it map it and the others start without it; its
// functions are looked up by name.
//
//   struct GtkApi {
//     SharedLibrary gtk{"libgtk-3.so.0"};             // LibraryError when it cannot be loaded
//     BREVANE_LIBRARY_FUNCTION(gtk, gtk_init_check);  // LibraryError when it lacks the function
//   };
//   loaded<GtkApi>().gtk_init_check(nullptr, nullptr);
//
// A loaded library stays mapped until the process ends (RTLD_NODELETE):
// GLib's type system and Tcl's threads cannot be unloaded safely, and no
// library is worth the risk. Any thread may load and look up.
#pragma once

#include <stdexcept>
#include <string>

namespace brevane::runtime {

// "cannot load <name>: <loader's reason>" or "<name> has no function <symbol>".
class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SharedLibrary {
 public:
  explicit SharedLibrary(std::string name);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::string& name() const { return name_; }
  // The address of `symbol`; never null.
  void* address(const char* symbol) const;
  template <class Function>
  Function* function(const char* symbol) const {
    return reinterpret_cast<Function*>(address(symbol));
  }

 private:
  std::string name_;
  void* handle_;
};

// The table of functions `Table` (a struct of SharedLibrary and
// BREVANE_LIBRARY_FUNCTION members), loaded on first use and kept for the
// process; a load that failed is tried again on the next call.
template <class Table>
const Table& loaded() {
  static const Table table;
  return table;
}

}  // namespace brevane::runtime

// A member of a table of functions: `name` of `library`, typed as the
// declaration of `name` in the library's own header.
#define BREVANE_LIBRARY_FUNCTION(library, name) \
  decltype(&::name) name = (library).function<decltype(::name)>(#name)
