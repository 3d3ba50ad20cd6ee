// The native module _zuraza_com (attach, object references, member tables,
// the cache folder) and the built-in registration of the pure-Python
// modules over it.
#include "runner_service/com/python_modules.h"

#include "runner_service/com/client.h"
#include "runner_service/com/errors.h"
#include "runner_service/com/python_sources.h"
#include "runner_service/python_code/python_code.h"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <mutex>

namespace runner_service::com {
namespace {

namespace py = pybind11;

// Deeper nesting is refused: a list that holds itself would never end.
constexpr int MAX_ARRAY_DEPTH = 32;

// Declared ahead because to_variant and to_array call each other. The default depth of 0 belongs
// to the outermost value; only to_array passes a larger one.
Variant to_variant(py::handle value, int depth = 0);

VariantArray to_array(py::handle sequence, int depth) {
  // The outermost list arrives with depth 0, so the 32nd level is checked with depth 31 and
  // passes, while a 33rd arrives with 32 and is refused, even when it is empty.
  if (depth >= MAX_ARRAY_DEPTH) throw py::type_error("arrays nested deeper than 32 levels can not be converted to a COM VARIANT");
  VariantArray items;
  for (py::handle item : sequence) items.push_back(to_variant(item, depth + 1));
  return items;
}

Variant to_variant(py::handle value, int depth) {
  if (value.is_none()) return Variant();
  // Python's bool is a subclass of int, so this test has to come before the integer one; after it,
  // True would be sent as the number 1.
  if (py::isinstance<py::bool_>(value)) return Variant(value.cast<bool>());
  if (py::isinstance<py::int_>(value)) {
    // A result of -1 is both a valid number and the failure sign, so only a pending Python error
    // tells them apart. That error is cleared before the throw, leaving ComError as the one
    // failure to report.
    long long number = PyLong_AsLongLong(value.ptr());
    if (number == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      throw ComError(DISP_E_TYPEMISMATCH);  // beyond 64 bits
    }
    return Variant(static_cast<std::int64_t>(number));
  }
  if (py::isinstance<py::float_>(value)) return Variant(value.cast<double>());
  if (py::isinstance<py::str>(value)) return Variant(value.cast<std::string>());
  // Only native references match here. The Python wrapper classes are not Dispatch objects, so
  // their source unwraps them before calling in; a wrapper passed directly ends in the TypeError
  // below.
  if (py::isinstance<Dispatch>(value)) return Variant(value.cast<Dispatch>());
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) return Variant(to_array(value, depth));
  throw py::type_error("Objects of type '" + std::string(py::str(value.get_type().attr("__name__"))) +
                       "' can not be converted to a COM VARIANT");
}

// Builds Python objects, so the caller must hold the GIL. Arrays come back as tuples at each
// level, so a list sent out returns as a tuple, and an empty variant becomes None.
py::object to_python(const Variant& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return py::none();
        else if constexpr (std::is_same_v<T, VariantArray>) {
          py::tuple items(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) items[i] = to_python(v[i]);
          return items;
        } else return py::cast(v);
      },
      value.value());
}

std::vector<Variant> to_args(const py::iterable& args) {
  std::vector<Variant> out;
  for (py::handle a : args) out.push_back(to_variant(a));
  return out;
}

// Handles three exception types; another one leaves through the rethrow, and pybind11 offers it to
// the next translator.
void translate_errors(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ComError& e) {
    // The class is looked up when an error is raised, since it is defined by Python source. The
    // tuple becomes the constructor's four arguments, which is how hresult ends up as args[0].
    py::object com_error = py::module_::import("pywintypes").attr("com_error");
    PyErr_SetObject(com_error.ptr(), py::make_tuple(e.hresult(), e.message(), py::none(), py::none()).ptr());
  } catch (const MemberNotFound& e) {
    PyErr_SetString(PyExc_AttributeError, e.what());
  } catch (const ClientMissing& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
}

// Every call on the application blocks on a socket: the GIL is let go meanwhile.
void define_native(py::module_& m) {
  py::register_exception_translator(translate_errors);
  py::class_<Dispatch>(m, "Ref")
      .def_property_readonly("class_name", &Dispatch::class_name)
      .def_property_readonly("handle", &Dispatch::handle)
      .def("get", [](const Dispatch& d, const std::string& name) {
        // Declared outside the inner block so that it outlives the GIL release: the value is
        // fetched without the GIL, and to_python runs only after the block has taken it back.
        Variant v;
        {
          py::gil_scoped_release release;
          v = d.get(name);
        }
        return to_python(v);
      })
      .def("put", [](const Dispatch& d, const std::string& name, py::handle value) {
        // The conversion reads Python objects and so must be finished before the GIL is released
        // on the next line.
        Variant v = to_variant(value);
        py::gil_scoped_release release;
        d.put(name, v);
      })
      .def("call", [](const Dispatch& d, const std::string& name, const py::iterable& args) {
        std::vector<Variant> in = to_args(args);
        Variant v;
        {
          py::gil_scoped_release release;
          v = d.call(name, in);
        }
        return to_python(v);
      })
      .def("cast", [](const Dispatch& d, const std::string& target) {
        // The release ends when the lambda returns, before pybind11 turns the resulting Dispatch
        // into a Python object.
        py::gil_scoped_release release;
        return d.cast(target);
      })
      // (name, kind, dispid, param_count, required, return_type) of every
      // member of `interface`, asked over this reference's connection.
      .def("members_of", [](const Dispatch& d, const std::string& interface) {
        std::vector<MemberInfo> members;
        {
          py::gil_scoped_release release;
          // A temporary reference with the same connection and handle but another interface name,
          // so the table describes `interface` and not the class of `d`.
          members = Dispatch(d.connection(), d.handle(), interface).members();
        }
        py::list out;
        for (const MemberInfo& i : members)
          out.append(py::make_tuple(i.name, i.kind, i.dispid, i.param_count, i.required_param_count, i.return_type));
        return out;
      })
      .def("__eq__", [](const Dispatch& a, const Dispatch& b) { return a == b; })
      .def("__hash__", [](const Dispatch& d) { return std::hash<std::int64_t>()(d.handle()); });
  m.def("dispatch", [](const std::string& prog_id) {
    py::gil_scoped_release release;
    return com::dispatch(prog_id);
  });
  m.def("gen_path", [] {
    auto endpoint = current_endpoint();
    // Becomes an ImportError in Python. The win32com source calls gen_path while it is being
    // imported, so without an endpoint that import fails.
    if (!endpoint) throw ClientMissing("No module named 'win32com'");
    return gencache_dir(*endpoint).string();
  });
}

// The import system calls this as a C function, so exceptions are turned into a pending Python
// error and a null result here.
PyObject* init_native() {
  // Static because the created module keeps a pointer to its definition, which therefore has to
  // outlive this call.
  static py::module_::module_def definition;
  try {
    auto m = py::module_::create_extension_module("_zuraza_com", nullptr, &definition);
    define_native(m);
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}

// Runs `source` in the module's namespace; false with the error set.
bool run_source(PyObject* module, const char* name, const char* source) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) != 0) return false;
  PyObject* code = python_code::compiled_code(source, (std::string("<") + name + ">").c_str());
  if (!code) return false;
  // The same dictionary serves as globals and locals, so top-level names in the source become
  // attributes of the module.
  PyObject* result = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  if (!result) return false;
  Py_DECREF(result);
  return true;
}

// A built-in module must carry a module definition: the import system
// refuses an initialised module without one.
PyObject* source_module(PyModuleDef& definition, const char* source) {
  PyObject* module = PyModule_Create(&definition);
  // When the source fails, the module is released and the pointer set to null, so the caller gets
  // null with the Python error still pending.
  if (module && !run_source(module, definition.m_name, source)) Py_CLEAR(module);
  return module;
}

// The size of -1 declares that the module keeps global state and does not support
// sub-interpreters. Functions are absent here because the source text defines them.
PyModuleDef pywintypes_definition = {PyModuleDef_HEAD_INIT, "pywintypes", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef pythoncom_definition = {PyModuleDef_HEAD_INIT, "pythoncom", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef win32com_definition = {PyModuleDef_HEAD_INIT, "win32com", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* init_pywintypes() { return source_module(pywintypes_definition, PYWINTYPES_SOURCE); }
PyObject* init_pythoncom() { return source_module(pythoncom_definition, PYTHONCOM_SOURCE); }

// A submodule of win32com, registered in sys.modules before its code runs
// (as the import system does) and set as its parent's attribute.
bool add_submodule(PyObject* parent, const char* name, const char* attribute, const char* source) {
  PyObject* module = PyImport_AddModule(name);  // borrowed; now in sys.modules
  if (!module || !run_source(module, name, source)) return false;
  return PyObject_SetAttrString(parent, attribute, module) == 0;
}

// Makes `module` a package, so that its submodules can be imported.
bool set_empty_path(PyObject* module) {
  // The import system treats a module with a __path__ as a package. An empty list gives it no
  // folder to search, so the submodules are found through their entries in sys.modules.
  PyObject* path = PyList_New(0);
  bool ok = path && PyObject_SetAttrString(module, "__path__", path) == 0;
  Py_XDECREF(path);
  return ok;
}

// The order matters: gencache's source imports from win32com.client, so the client must be
// registered and have run first. If a step fails, the package is released and null is returned.
PyObject* init_win32com() {
  PyObject* package = source_module(win32com_definition, WIN32COM_SOURCE);
  if (!package) return nullptr;
  bool ok = set_empty_path(package) && add_submodule(package, "win32com.client", "client", WIN32COM_CLIENT_SOURCE);
  PyObject* client = ok ? PyImport_AddModule("win32com.client") : nullptr;  // borrowed
  ok = ok && client && set_empty_path(client) && add_submodule(client, "win32com.client.gencache", "gencache", WIN32COM_GENCACHE_SOURCE);
  if (!ok) Py_CLEAR(package);
  return package;
}

}  // namespace

bool register_python_modules() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    // Python's table of built-in modules can only be extended before the interpreter starts. A
    // call that comes too late also uses up the once flag, so later calls keep returning false.
    if (com_client_missing() || Py_IsInitialized()) return;
    registered = PyImport_AppendInittab("_zuraza_com", init_native) == 0 &&
                 PyImport_AppendInittab("pywintypes", init_pywintypes) == 0 &&
                 PyImport_AppendInittab("pythoncom", init_pythoncom) == 0 &&
                 PyImport_AppendInittab("win32com", init_win32com) == 0;
  });
  return registered;
}

std::optional<Dispatch> dispatch_from_python(PyObject* object) {
  py::object value = py::reinterpret_borrow<py::object>(object);
  // Both wrapper classes keep their native reference in this attribute. A bare native reference
  // lacks it and goes straight to the type check.
  if (py::hasattr(value, "_oleobj_")) value = value.attr("_oleobj_");
  if (!py::isinstance<Dispatch>(value)) return std::nullopt;
  return value.cast<Dispatch>();
}

}  // namespace runner_service::com
