#include "runner_service/guard/template_methods.h"

#include "runner_service/guard/refusal.h"
#include "serve/python/format_template.h"
#include "serve/python/refused_attributes.h"

#include <memory>
#include <string>
#include <vector>

namespace runner_service::guard {

namespace py = pybind11;

namespace {

using serve::python::FieldPart;
using serve::python::RefusalKind;

// UTF-8 of a str, lone surrogates kept (a field name may hold one).
std::string utf8_of(const py::handle& text) {
  auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return py::cast<std::string>(bytes);
}

// One part of a field; an index ({0}, {0[1]}) is never refused.
void check_part(FieldPart part, const py::handle& name, const py::handle& field) {
  if (!PyUnicode_Check(name.ptr()) || !serve::python::refuses_field_part(part, utf8_of(name))) return;
  refuse(refusal_text("format field '{" + utf8_of(field) + "}'", RefusalKind::Attribute));
}

// The interpreter's own reader of templates (the one str.format uses),
// taken when the builtin is made: agent code cannot import it.
struct TemplateReader {
  py::object parse, split_field;

  TemplateReader() {
    const py::module_ reader = py::module_::import("_string");
    parse = reader.attr("formatter_parser");
    split_field = reader.attr("formatter_field_name_split");
  }

  // The lookups of one field name, split as str.format splits them.
  void check_field(const py::handle& field) const {
    const py::tuple split = split_field(field);
    check_part(FieldPart::Argument, split[0], field);
    for (const py::handle step : split[1]) {
      const py::tuple lookup = py::reinterpret_borrow<py::tuple>(step);
      check_part(PyObject_IsTrue(lookup[0].ptr()) ? FieldPart::Attribute : FieldPart::Item, lookup[1], field);
    }
  }

  // Format specs hold fields of their own: every template, nested ones
  // included, is read, without recursion.
  void check_template(const py::handle& text) const {
    std::vector<py::object> templates = {py::reinterpret_borrow<py::object>(text)};
    while (!templates.empty()) {
      const py::object next = std::move(templates.back());
      templates.pop_back();
      for (const py::handle entry : parse(next)) {
        const py::tuple parts = py::reinterpret_borrow<py::tuple>(entry);  // (literal, field, spec, conversion)
        if (parts[1].is_none()) continue;
        check_field(parts[1]);
        if (!parts[2].is_none()) templates.push_back(parts[2]);
      }
    }
  }
};

bool is_str_type(const py::handle& value) {
  return PyType_Check(value.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value.ptr()), &PyUnicode_Type);
}

// A string's own method: its template is checked on every call.
py::object checked_method(const std::shared_ptr<const TemplateReader>& reader, py::object method, py::object text,
                          const char* name) {
  return py::cpp_function(
      [reader, method = std::move(method), text = std::move(text)](const py::args& args, const py::kwargs& kwargs) {
        reader->check_template(text);
        return method(*args, **kwargs);
      },
      py::name(name));
}

// str.format itself: the template is its first argument.
py::object checked_function(const std::shared_ptr<const TemplateReader>& reader, py::object function,
                            const char* name) {
  return py::cpp_function(
      [reader, function = std::move(function)](const py::args& args, const py::kwargs& kwargs) {
        if (!args.empty() && PyUnicode_Check(args[0].ptr())) reader->check_template(args[0]);
        return function(*args, **kwargs);
      },
      py::name(name));
}

// The nodes of the ast module that routing looks for and builds.
struct AstNodes {
  py::module_ ast = py::module_::import("ast");
  py::object attribute = ast.attr("Attribute"), load = ast.attr("Load");

  bool reads_template_method(const py::handle& node) const {
    if (!py::isinstance(node, attribute) || !py::isinstance(node.attr("ctx"), load)) return false;
    return serve::python::is_template_method(utf8_of(node.attr("attr")));
  }

  // <builtin>(receiver, 'format') in place of receiver.format, at its position.
  py::object routed_call(const py::handle& read) const {
    py::object name = ast.attr("Name")(py::arg("id") = TEMPLATE_METHOD_BUILTIN, py::arg("ctx") = load());
    py::object method = ast.attr("Constant")(read.attr("attr"));
    py::list args;
    args.append(read.attr("value"));
    args.append(method);
    py::object call =
        ast.attr("Call")(py::arg("func") = name, py::arg("args") = args, py::arg("keywords") = py::list());
    for (const py::object& node : {call, name, method}) ast.attr("copy_location")(node, read);
    return call;
  }

  // Routes the reads among the direct children of `node`.
  void route_children(const py::handle& node) const {
    for (const py::handle field : node.attr("_fields")) {
      const py::object value = py::getattr(node, field, py::none());
      if (reads_template_method(value)) {
        py::setattr(node, field, routed_call(value));
      } else if (py::isinstance<py::list>(value)) {
        py::list items = py::reinterpret_borrow<py::list>(value);
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (reads_template_method(items[i])) items[i] = routed_call(items[i]);
        }
      }
    }
  }
};

}  // namespace

py::cpp_function template_method_builtin() {
  return py::cpp_function(
      [reader = std::make_shared<const TemplateReader>()](const py::object& receiver,
                                                          const py::str& name) -> py::object {
        py::object found = py::getattr(receiver, name);
        const char* method = utf8_of(name) == "format_map" ? "format_map" : "format";
        if (PyUnicode_Check(receiver.ptr())) return checked_method(reader, std::move(found), receiver, method);
        if (is_str_type(receiver)) return checked_function(reader, std::move(found), method);
        return found;
      },
      py::name("template_method"));
}

void route_template_methods(const py::object& tree) {
  const AstNodes nodes;
  const py::list walked(nodes.ast.attr("walk")(tree));
  // ast.walk goes breadth first; backwards, a read inside a receiver is
  // routed before the read that holds it.
  for (std::size_t i = walked.size(); i-- > 0;) nodes.route_children(walked[i]);
}

}  // namespace runner_service::guard
