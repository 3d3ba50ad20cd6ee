/*
 * Searches the build's marshalled sources one by one and falls back to the compiler when none
 * matches, so callers handle a single kind of result.
 */
#include "runner_service/python_code/python_code.h"

#include <Python.h>
#include <marshal.h>

#include <algorithm>

namespace runner_service::python_code {

PyObject* compiled_code(const char* source, const char* filename) {
  const auto built = std::find_if(COMPILED_SOURCES.begin(), COMPILED_SOURCES.end(), [&](const CompiledSource& entry) {
    // Both must match, since a code object carries its file name into tracebacks.
    return entry.filename == filename && entry.source == source;
  });
  if (built == COMPILED_SOURCES.end()) return Py_CompileString(source, filename, Py_file_input);
  return PyMarshal_ReadObjectFromString(built->marshalled.data(), static_cast<Py_ssize_t>(built->marshalled.size()));
}

}  // namespace runner_service::python_code
