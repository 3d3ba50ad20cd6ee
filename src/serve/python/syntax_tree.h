// A C++ mirror of a Python syntax tree (the `ast` module's nodes), built once
// per parse so that checks written in C++ never touch Python objects.
//
// Every node keeps its type name ("Module", "Name", "Load", "Eq", ...), its
// fields in the order of the node type's `_fields`, its position when the
// node type has one, and its child nodes in the order `ast.iter_child_nodes`
// yields them. breadth_first() visits a tree exactly as `ast.walk` does.
//
//   for (const PyNode* n : breadth_first(tree.root()))
//     if (n->is("Name") && n->child("ctx")->is("Load")) use(*n->text("id"));
//
// A SyntaxTree owns all its nodes; node pointers stay valid while the tree
// lives (also when the tree is moved). A finished tree is immutable and may be
// read from several threads at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace serve::python {

// The value of a `Constant` node (or of `MatchSingleton`), read once at parse
// time. Text is UTF-8; a lone surrogate in a string literal is kept in its
// surrogate-escaped UTF-8 form.
struct PyConstant {
  enum class Kind { None, Bool, Int, Float, Complex, Str, Bytes, Ellipsis };
  Kind kind = Kind::None;
  bool boolean = false;                 // Bool: the value
  std::optional<std::int64_t> integer;  // Int when it fits in 64 bits; Bool as 0 or 1
  double number = 0.0;                  // Float: the value
  std::string text;                     // str(value): the text itself for Str
  std::string repr;                     // repr(value), e.g. "1e+16", "'a'", "b'x'"
  std::string type_name;                // type(value).__name__: "int", "str", "ellipsis", ...

  // isinstance(value, int): true for integers and Booleans.
  bool is_integer() const { return kind == Kind::Int || kind == Kind::Bool; }
};

struct PyNode;

// One field of a node, as the node type's `_fields` names it.
struct PyField {
  enum class Kind {
    Null,        // the field holds None (an absent optional child or name)
    Node,        // one child node: nodes[0]
    NodeList,    // a list of child nodes, nullptr where it holds None (Dict.keys);
                 // also every empty list
    Text,        // an identifier or string: texts[0]
    TextList,    // a list of identifiers (Global.names, MatchClass.kwd_attrs)
    Integer,     // an int field (ImportFrom.level, AnnAssign.simple, ...)
    Constant,    // Constant.value, MatchSingleton.value
  };
  std::string name;
  Kind kind = Kind::Null;
  std::vector<const PyNode*> nodes;
  std::vector<std::string> texts;
  std::int64_t integer = 0;
  PyConstant constant;
};

struct PyNode {
  std::string type;                   // the node class name, e.g. "FunctionDef"
  std::optional<int> lineno;          // 1-based; absent for node types without positions
  std::optional<int> col_offset;      // 0-based, in UTF-8 bytes from the line start
  std::optional<int> end_lineno;
  std::optional<int> end_col_offset;
  std::vector<PyField> fields;        // in `_fields` order
  std::vector<const PyNode*> children;  // child nodes in field order, None entries skipped

  bool is(std::string_view type_name) const { return type == type_name; }

  // The field of that name, or nullptr when the node type has none.
  const PyField* field(std::string_view name) const;
  // A single-node field's child; nullptr when the field holds None, is no
  // node field, or does not exist.
  const PyNode* child(std::string_view name) const;
  // A node-list field's elements (nullptr entries where the list holds None);
  // empty for any other field.
  std::span<const PyNode* const> list(std::string_view name) const;
  // A text field's value; nullopt when it holds None or is no text field.
  std::optional<std::string_view> text(std::string_view name) const;
  // A text-list field's values; empty for any other field.
  std::span<const std::string> texts(std::string_view name) const;
  // An int field's value; nullopt when it holds None or is no int field.
  std::optional<std::int64_t> integer(std::string_view name) const;
  // The literal of a Constant or MatchSingleton node; nullptr for other nodes.
  const PyConstant* constant() const;
};

// The nodes of one parsed script. Movable, not copyable.
class SyntaxTree {
 public:
  // Takes the nodes of a finished tree; the first node is the root.
  explicit SyntaxTree(std::unique_ptr<std::deque<PyNode>> nodes);

  const PyNode& root() const { return nodes_->front(); }
  std::size_t size() const { return nodes_->size(); }

 private:
  std::unique_ptr<std::deque<PyNode>> nodes_;
};

// Every node under `start`, `start` first, in the order of `ast.walk`: a
// first-in first-out queue to which each visited node's children are appended.
std::vector<const PyNode*> breadth_first(const PyNode& start);

}  // namespace serve::python
