// The code objects of the runtime's own Python sources (the COM client
// stand-in's modules, the worker child's script), compiled and marshalled
// once at build time so that a starting process only unmarshals them.
//
//   PyObject* code = compiled_code(PYWINTYPES_SOURCE, "<pywintypes>");  // new reference
//
// The build's copy is used only for the very source text and file name it
// was made from; any other source is compiled on the spot, with the same
// result.
#pragma once

#include <span>
#include <string_view>

typedef struct _object PyObject;

namespace runner_service::python_code {

// One source as the build compiled it: its file name, its text and its
// marshalled code object.
struct CompiledSource {
  std::string_view filename;
  std::string_view source;
  std::string_view marshalled;
};

// Every source the build compiled (compiled_sources.cpp, generated).
extern const std::span<const CompiledSource> COMPILED_SOURCES;

// The code object of `source` compiled as a module under `filename`: a new
// reference, or nullptr with the Python error set (a SyntaxError...). The
// caller holds the GIL.
PyObject* compiled_code(const char* source, const char* filename);

}  // namespace runner_service::python_code
