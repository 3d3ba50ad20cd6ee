/*
 * Runs `ast.parse` on the decoded text and copies the Python tree into nodes that hold no Python
 * objects, so the result outlives the GIL. parse_script sorts the errors: those of decoding and
 * parsing that is_parse_failure accepts come back as a ParseFailure built by failure_from, while
 * other Python errors, and those raised during the copy, are thrown as std::runtime_error.
 * Converter copies through a queue: add() makes an empty node and queues it with its Python
 * object, and fill() later copies that object's fields and adds its child nodes, until the queue
 * is empty.
 */
#include <pybind11/pybind11.h>

#include "serve/python/script_parser.h"

#include "serve/python/interpreter.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace py = pybind11;

namespace serve::python {

namespace {

// A Python str as UTF-8; lone surrogates are kept (surrogatepass) instead of
// failing the parse.
std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  // The size is passed along because a string may hold NUL characters: "a\0b" must come out as 3
  // bytes, not 1. The buffer belongs to the str object, hence the copy.
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();  // a lone surrogate: no strict UTF-8 form
  auto bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  char* data = nullptr;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// type(value).__name__ of a built-in type: its name after the module's.
std::string builtin_type_name(py::handle value) {
  const char* name = Py_TYPE(value.ptr())->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

std::string type_name(py::handle value) {
  return py::cast<std::string>(py::type::handle_of(value).attr("__name__"));
}

std::optional<int> optional_int(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return py::cast<int>(value);
}

// The attribute `name` of `object`, None when it has none (or reading it fails).
py::object attribute_or_none(py::handle object, const py::str& name) {
  if (PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr())) return py::reinterpret_steal<py::object>(value);
  // A pending error left set would surface in a later, unrelated Python call.
  PyErr_Clear();
  return py::none();
}

PyConstant read_constant(py::handle value) {
  PyConstant c;
  PyObject* v = value.ptr();
  if (v == Py_None) {
    // Must come before the int test: bool is a subclass of int, so PyLong_Check also accepts True
    // and False.
    c.kind = PyConstant::Kind::None;
  } else if (PyBool_Check(v)) {
    c.kind = PyConstant::Kind::Bool;
    c.boolean = v == Py_True;
    c.integer = c.boolean ? 1 : 0;
  } else if (PyLong_Check(v)) {
    c.kind = PyConstant::Kind::Int;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    // An int outside 64 bits, such as 9223372036854775808 (2 to the 63rd), sets overflow and
    // leaves `integer` empty; its value then survives only in `text` and `repr`.
    if (overflow == 0) c.integer = n;
  } else if (PyFloat_Check(v)) {
    c.kind = PyConstant::Kind::Float;
    c.number = PyFloat_AsDouble(v);
  } else if (PyComplex_Check(v)) {
    c.kind = PyConstant::Kind::Complex;
  } else if (PyUnicode_Check(v)) {
    c.kind = PyConstant::Kind::Str;
  } else if (PyBytes_Check(v)) {
    c.kind = PyConstant::Kind::Bytes;
  } else if (v == Py_Ellipsis) {
    c.kind = PyConstant::Kind::Ellipsis;
  } else {
    throw std::runtime_error("unexpected constant of type " + type_name(value));
  }
  c.text = utf8(py::str(value));
  c.repr = utf8(py::repr(value));
  c.type_name = builtin_type_name(value);
  return c;
}

// A position attribute the tree keeps.
enum class Position { lineno, col_offset, end_lineno, end_col_offset };

// What the conversion needs of one node class, read once per class; names
// are kept as Python strings, so reading a field builds none.
struct NodeClass {
  std::string name;
  std::vector<std::pair<std::string, py::str>> fields;
  std::vector<std::pair<Position, py::str>> positions;
  bool holds_constant = false;  // its "value" field is a literal
};

std::optional<Position> position_named(std::string_view name) {
  if (name == "lineno") return Position::lineno;
  if (name == "col_offset") return Position::col_offset;
  if (name == "end_lineno") return Position::end_lineno;
  if (name == "end_col_offset") return Position::end_col_offset;
  return std::nullopt;
}

// Turns a Python `ast` tree into PyNodes without recursion, so arbitrarily
// deep trees convert on any thread's stack.
class Converter {
 public:
  // ast_node_type_ is a borrowed view of ast_node_class_, which keeps the class alive. Members
  // initialise in declaration order, so ast_node_class_ must stay declared first.
  Converter()
      : ast_node_class_(py::module_::import("ast").attr("AST")),
        ast_node_type_(reinterpret_cast<PyTypeObject*>(ast_node_class_.ptr())) {}

  SyntaxTree convert(py::handle root) {
    auto nodes = std::make_unique<std::deque<PyNode>>();
    // Points into the deque that `nodes` owns; moving the unique_ptr into the SyntaxTree does not
    // move the deque, so node addresses survive.
    nodes_ = nodes.get();
    add(root);
    while (!pending_.empty()) {
      // The entry is moved out before fill() runs, since fill() appends to the same queue.
      // `object` holds its own reference to the Python node meanwhile.
      auto [node, object] = std::move(pending_.front());
      pending_.pop_front();
      fill(*node, object);
    }
    return SyntaxTree(std::move(nodes));
  }

 private:
  // isinstance(value, ast.AST): its class has no instance check of its own.
  bool is_node(py::handle value) const { return PyType_IsSubtype(Py_TYPE(value.ptr()), ast_node_type_) != 0; }

  // Looks up the exact Python type, and reads its names only the first time this conversion meets
  // it. The returned reference stays valid when more classes are added, because unordered_map
  // never relocates its elements.
  const NodeClass& class_of(py::handle object) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()));
    auto found = classes_.find(type);
    if (found != classes_.end()) return found->second;
    py::handle cls(type);
    NodeClass info;
    info.name = py::cast<std::string>(cls.attr("__name__"));
    for (auto name : cls.attr("_fields")) info.fields.emplace_back(py::cast<std::string>(name), py::str(name));
    // Classes without positions, such as Load, list no attributes here, so their nodes keep all
    // four positions empty.
    for (auto name : cls.attr("_attributes")) {
      if (auto position = position_named(py::cast<std::string>(name))) info.positions.emplace_back(*position, py::str(name));
    }
    info.holds_constant = info.name == "Constant" || info.name == "MatchSingleton";
    return classes_.emplace(type, std::move(info)).first->second;
  }

  // Returns the address of a node that is still empty, so a parent can link to it at once. That
  // relies on std::deque keeping references valid when it grows at the back; a vector would leave
  // links dangling. The first call makes the root, which SyntaxTree expects at the front.
  const PyNode* add(py::handle object) {
    PyNode& node = nodes_->emplace_back();
    pending_.emplace_back(&node, py::reinterpret_borrow<py::object>(object));
    return &node;
  }

  void fill(PyNode& node, py::handle object) {
    const NodeClass& cls = class_of(object);
    node.type = cls.name;
    for (const auto& [position, name] : cls.positions) {
      const std::optional<int> value = optional_int(attribute_or_none(object, name));
      switch (position) {
        case Position::lineno: node.lineno = value; break;
        case Position::col_offset: node.col_offset = value; break;
        case Position::end_lineno: node.end_lineno = value; break;
        case Position::end_col_offset: node.end_col_offset = value; break;
      }
    }
    node.fields.reserve(cls.fields.size());
    for (const auto& [name, python_name] : cls.fields) {
      PyField& field = node.fields.emplace_back();
      field.name = name;
      fill_field(node, field, attribute_or_none(object, python_name), cls.holds_constant && name == "value");
    }
  }

  void fill_field(PyNode& node, PyField& field, py::handle value, bool literal) {
    using Kind = PyField::Kind;
    // Tested first because a literal's value would otherwise match a later branch: the None in `x
    // = None` would become an absent field, and the string in `x = 'a'` an identifier.
    if (literal) {
      field.kind = Kind::Constant;
      field.constant = read_constant(value);
    } else if (value.is_none()) {
      field.kind = Kind::Null;
    } else if (is_node(value)) {
      field.kind = Kind::Node;
      field.nodes.push_back(add(value));
      // `children` repeats the link in field order, which breadth_first relies on.
      node.children.push_back(field.nodes.back());
    } else if (PyList_Check(value.ptr())) {
      fill_list(node, field, py::reinterpret_borrow<py::list>(value));
    } else if (PyUnicode_Check(value.ptr())) {
      field.kind = Kind::Text;
      field.texts.push_back(utf8(value));
    } else if (PyLong_Check(value.ptr())) {
      field.kind = Kind::Integer;
      field.integer = py::cast<std::int64_t>(value);
    } else {
      throw std::runtime_error("unexpected value of type " + type_name(value) + " in field " +
                               node.type + "." + field.name);
    }
  }

  // The first item that is not None decides the kind for the whole list; an empty or all-None list
  // counts as a node list.
  void fill_list(PyNode& node, PyField& field, const py::list& items) {
    bool texts = false;
    for (auto item : items) {
      if (!item.is_none()) {
        texts = PyUnicode_Check(item.ptr());
        break;
      }
    }
    field.kind = texts ? PyField::Kind::TextList : PyField::Kind::NodeList;
    for (auto item : items) {
      if (texts) {
        field.texts.push_back(utf8(item));
      } else if (item.is_none()) {
        // The gap is kept so that positions still match a parallel list: `{1: 2, **a}` has keys
        // [1, None] and two values. `children` gets no entry for it.
        field.nodes.push_back(nullptr);
      } else if (is_node(item)) {
        field.nodes.push_back(add(item));
        node.children.push_back(field.nodes.back());
      } else {
        throw std::runtime_error("unexpected list item of type " + type_name(item) +
                                 " in field " + node.type + "." + field.name);
      }
    }
  }

  py::object ast_node_class_;
  PyTypeObject* ast_node_type_;
  std::deque<PyNode>* nodes_ = nullptr;
  std::deque<std::pair<PyNode*, py::object>> pending_;
  std::unordered_map<PyObject*, NodeClass> classes_;
};

ParseFailure failure_from(const py::error_already_set& error) {
  py::handle exc = error.value();
  ParseFailure failure;
  failure.error_type = type_name(exc);
  if (PyObject_IsInstance(exc.ptr(), PyExc_SyntaxError) == 1) {
    // Reads `msg` rather than str(exc), which would append the file name and line to the text.
    failure.message = utf8(py::str(py::getattr(exc, "msg", py::str(""))));
    failure.line = optional_int(py::getattr(exc, "lineno", py::none()));
    failure.column = optional_int(py::getattr(exc, "offset", py::none()));
  } else if (error.matches(PyExc_MemoryError) || error.matches(PyExc_RecursionError)) {
    // The parser's stack overflow says nothing (MemoryError with no text).
    failure.message = TOO_DEEPLY_NESTED;
  } else {
    failure.message = utf8(py::str(exc));
  }
  // Keeps the promise that a message is never empty, for exceptions raised without text.
  if (failure.message.empty()) failure.message = failure.error_type;
  return failure;
}

// Errors of decoding and ast.parse that mean "this text is no module the
// interpreter can build": bad syntax, a NUL character or text that is not
// UTF-8 (ValueError), nesting too deep to build.
bool is_parse_failure(const py::error_already_set& error) {
  // Subclasses match too: IndentationError and TabError as SyntaxError, UnicodeDecodeError as
  // ValueError. RecursionError derives from RuntimeError, so it needs its own test.
  return error.matches(PyExc_SyntaxError) || error.matches(PyExc_ValueError) ||
         error.matches(PyExc_RecursionError) || error.matches(PyExc_MemoryError);
}

}  // namespace

ParseResult parse_script(std::string_view code) {
  // Declared before every Python object here, so it is destroyed last and their references are
  // dropped while the GIL is still held.
  GilLock gil;
  py::object tree;
  try {
    auto source = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(code.data(), static_cast<Py_ssize_t>(code.size()), "strict"));
    // The C API reports failure as null plus a pending error; throwing it sends bad UTF-8 through
    // the same handler as a syntax error.
    if (!source) throw py::error_already_set();
    tree = py::module_::import("ast").attr("parse")(source);
  } catch (const py::error_already_set& error) {
    if (is_parse_failure(error)) return failure_from(error);
    throw std::runtime_error(std::string("parsing a script failed: ") + error.what());
  }
  try {
    // Kept out of the first try block so that an error in the copy, even a MemoryError, is thrown
    // and not reported as a fault of the script.
    return Converter().convert(tree);
  } catch (const py::error_already_set& error) {
    throw std::runtime_error(std::string("reading a syntax tree failed: ") + error.what());
  }
}

}  // namespace serve::python
