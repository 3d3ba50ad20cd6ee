// The build's code objects are those the interpreter makes of the same
// sources now; a source the build did not see is compiled on the spot.
#include "runner_service/python_code/python_code.h"

#include "serve/python/interpreter.h"

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <string>

namespace runner_service::python_code {
namespace {

namespace py = pybind11;

// Gives the raw result an owner: a null result means a Python error is pending, which
// error_already_set picks up and carries as a C++ exception. Otherwise the reference is stolen,
// not borrowed, so the count is not raised a second time.
py::object code_of(const std::string& source, const std::string& filename) {
  PyObject* code = compiled_code(source.c_str(), filename.c_str());
  if (!code) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(code);
}

// The reference result, made by Python's own compile() in "exec" mode, against which the tests
// compare what compiled_code returns.
py::object compiled_now(const std::string& source, const std::string& filename) {
  return py::module_::import("builtins").attr("compile")(source, filename, "exec");
}

TEST(CompiledCode, EveryBuiltSourceMatchesItsCompilationNow) {
  // The lock is declared before any Python object, so it is released last. The py::object
  // destructors drop references and need it still held.
  serve::python::GilLock gil;
  // Fails when a source is added to or removed from the built table, so the number has to change
  // with it.
  ASSERT_EQ(COMPILED_SOURCES.size(), 6u);
  for (const CompiledSource& built : COMPILED_SOURCES) {
    const std::string filename(built.filename), source(built.source);
    SCOPED_TRACE(filename);
    const py::object code = code_of(source, filename);
    EXPECT_TRUE(code.equal(compiled_now(source, filename)));
    // Python's equality of code objects does not look at the file name, so it needs a check of its
    // own.
    EXPECT_EQ(code.attr("co_filename").cast<std::string>(), filename);
  }
}

TEST(CompiledCode, OtherSourcesAndNamesAreCompiledNow) {
  serve::python::GilLock gil;
  const CompiledSource& built = COMPILED_SOURCES.front();
  struct Case {
    std::string source, filename;
  };
  // Each case misses the built table in a different way: both parts unknown, a known name with
  // changed text, and known text under another name. A lookup by name alone would return stale
  // code for the second, and one by text alone would give the third the wrong co_filename.
  const Case cases[] = {
      {"x = 1\n", "<other>"},
      {std::string(built.source) + "y = 2\n", std::string(built.filename)},  // an edited source
      {std::string(built.source), "<renamed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    const py::object code = code_of(c.source, c.filename);
    EXPECT_TRUE(code.equal(compiled_now(c.source, c.filename)));
    EXPECT_EQ(code.attr("co_filename").cast<std::string>(), c.filename);
  }
}

TEST(CompiledCode, ASourceThatDoesNotCompileRaisesItsSyntaxError) {
  serve::python::GilLock gil;
  EXPECT_EQ(compiled_code("def broken(:\n", "<broken>"), nullptr);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_SyntaxError));
  // The failed compilation leaves its error pending in the interpreter. It is cleared so that
  // later Python calls do not trip over it.
  PyErr_Clear();
}

}  // namespace
}  // namespace runner_service::python_code
