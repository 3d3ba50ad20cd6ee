// Translation of an agent script's `def run(app):` body into one C# source
// (class Probe, static method Run(IApplication app)), so that a C# compiler
// run against the ZURAZA reference assemblies catches invented members,
// wrong interfaces and wrong call shapes.
//
//   auto cs = transpile_to_csharp(ix, "def run(app):\n    return app.ActiveDocument\n");
//   // "using ZurazaAPI7;\n...public class Probe {\n    public static object Run(IApplication app) {\n..."
//
// The subset: member reads and calls, casts (`cast`/`CastTo` with a text
// target), assignments, equality comparisons, if/else, return, pass and
// literals. A member call or read whose receiver is not known to be a ZURAZA
// interface (a str, a number, a value of unknown type) is left out: the C#
// keeps its receiver and arguments as checks of their own, uses the type's
// default where the value is passed on, and the script's later reads of a
// name that holds such a value are left out too; each is listed in
// `left_out`. Anything else the translation cannot render faithfully (a construct
// outside the subset, a name that is not a local of run, a local redeclared
// with another type or read outside its block, a truth test of a value of
// unknown type, a call that relies on optional parameters, a number that C#
// cannot hand to its slot as COM would) makes the whole
// translation give nullopt, so that a gap of the translation never shows up
// as a compiler error about valid code.
//
// The index is only read; a _Transpiler belongs to one thread, and
// transpile_to_csharp may run on many threads at once.
#pragma once

#include "serve/compiler/stub_types.h"
#include "serve/index/index.h"
#include "serve/python/syntax_tree.h"

#include <array>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace serve::compiler_check {

using serve::python::PyNode;
using serve::verify::Index;

inline constexpr std::array<std::string_view, 2> CAST_FNS = {"CastTo", "cast"};
// The namespaces the translated source imports, in order.
inline constexpr const auto& _USINGS = STUB_NAMESPACES;

// A construct the translation does not render; the message is the reason,
// `line` the script line of the innermost statement that holds it.
class Unsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::optional<int> line;
};

// Why a script that parsed and has a usable run was not translated.
struct TranslationGap {
  std::string construct;  // in words: "a for loop", "a dict literal", ...
  std::optional<int> line;
};

// The C# source of a script, or why there is none: `gap` is set when the
// script uses something the translation does not render; neither is set
// when the script does not parse or has no usable run.
struct Translation {
  std::optional<std::string> csharp;
  std::optional<TranslationGap> gap;
  // What the C# leaves out of a translated script, in script order.
  std::vector<TranslationGap> left_out;
};

// The construct an Unsupported reason names, in words.
std::string describe_unsupported(std::string_view reason);

// Script variable -> the ZURAZA interface it is known to hold.
using TypeEnv = std::map<std::string, std::string, std::less<>>;

bool is_cast_fn(std::string_view name);
// The identifier of a Name callee, the attribute of an Attribute callee.
std::optional<std::string_view> callee_name(const PyNode& call);
// The first plain `def run` of the tree in breadth-first order, or nullptr.
const PyNode* find_run(const PyNode& root);
// The name of the first ordinary positional parameter of a function.
std::optional<std::string> first_positional_parameter(const PyNode& function);
// A string literal as C# source: quotes, backslashes and every character a
// C# literal cannot hold as itself (line breaks, other control characters,
// U+0085, U+2028, U+2029, lone surrogates) escaped.
std::string cs_string_literal(std::string_view utf8);

class _Transpiler {
 public:
  explicit _Transpiler(const Index& ix) : ix(ix) {}

  // The C# source, or nullopt (no parse, no usable run, Unsupported).
  std::optional<std::string> transpile(std::string_view code);
  Translation translate(std::string_view code);
  Translation translate(const serve::python::SyntaxTree& tree);
  // Throws Unsupported with the line of the innermost statement it came from.
  void stmt(const PyNode& node, std::vector<std::string>& out, int indent);
  // The C# of an expression; "null" for one that is left out.
  std::string expr(const PyNode& node);

  std::optional<std::string> _infer(const PyNode* node) const;
  std::optional<std::string> _ret_type(std::string_view iface, std::string_view attr) const;
  bool _is_property_get(std::string_view owner, std::string_view attr) const;
  // True when `attr` of `owner` is readable only as a property with
  // parameters (the stubs have no plain property and no method of that name).
  bool reads_only_with_parameters(std::string_view owner, std::string_view attr) const;
  std::string _call_arg(const std::optional<std::string>& owner, std::string_view attr, std::size_t idx,
                        const PyNode& node);
  std::string _call_args(const std::optional<std::string>& owner, std::string_view attr,
                         std::span<const PyNode* const> nodes);

  const Index& ix;
  TypeEnv env;

 private:
  // One `var` declaration of a script name: its block and inferred type.
  struct Declaration {
    int block = 0;
    std::optional<std::string> type;
    std::optional<std::string> numeric;  // C# bool or number type of the value
    std::optional<std::string> py_type;  // "str", "int", ... when known
    bool left_out = false;               // holds a value the C# leaves out; no C# local
  };
  // A receiver of a member call or read: its C#, and its interface when it is one.
  struct Receiver {
    std::optional<std::string> text;   // nullopt: left out or not renderable
    std::optional<std::string> iface;  // set when a ZURAZA interface
    std::string kind;                  // otherwise, in words: "a str value", ...
    bool chained = false;              // itself a left-out member call or read
  };
  // The C# of an expression, or nullopt when it is left out (its checks
  // queued, the gap recorded).
  std::optional<std::string> value(const PyNode& node);
  Receiver receiver(const PyNode& object);
  bool is_interface(std::string_view type) const;
  std::optional<std::string> python_type(const PyNode& node) const;
  std::optional<std::string> member_read(const PyNode& node);
  // An operator, literal container, subscript, f-string, comprehension or
  // lambda: left out, its sub-expressions checked where they can be.
  std::optional<std::string> left_out_expression(const PyNode& node);
  // Records `construct` at `node` as left out; nullopt for value().
  std::nullopt_t leave_out(const PyNode& node, std::string construct);
  // Queues `part` (a sub-expression of a left-out construct) as a C# check
  // of its own; a part the translation cannot render is left out as well.
  void check_part(const PyNode* part);
  void queue_check(const PyNode& part, const std::string& text);
  // A left-out value passed where C# wants `slot`: the slot type's default.
  std::string default_for(const nlohmann::ordered_json* slot) const;
  // An unused C# local of the script's method, for a value that is only checked.
  std::string fresh_local();
  void emit(std::vector<std::string>& out, const std::string& pad, std::string line);
  void flush_checks(std::vector<std::string>& out, const std::string& pad);
  void statement_lines(const PyNode& node, std::vector<std::string>& out, int indent);
  // `target = value`: a name, or a property of an interface.
  void assignment(const PyNode& node, std::vector<std::string>& out, const std::string& pad);
  // A call or a bare property read as a statement of its own.
  void expression_statement(const PyNode& node, std::vector<std::string>& out, const std::string& pad);
  // `target op= value`: only its parts are checked; a name then holds a left-out value.
  void augmented_assignment(const PyNode& node);
  bool block_encloses(int outer, int inner) const;
  const Declaration* visible_declaration(std::string_view name) const;
  // A loop, try or with statement: each body a C# block of its own, what it
  // binds (loop variables, `as` names) holding left-out values.
  void compound(const PyNode& node, std::vector<std::string>& out, int indent);
  void bind_left_out(const PyNode* target);
  // `name` holds a value the C# leaves out, from here to the end of run.
  void hold_left_out(std::string_view name);
  void assign_name(const PyNode& node, std::string_view name, std::vector<std::string>& out, const std::string& pad);
  void body(std::span<const PyNode* const> statements, std::vector<std::string>& out, int indent);
  std::string if_test(const PyNode& test);
  std::optional<std::string> compare(const PyNode& node);
  std::optional<std::string> member_call(const PyNode& call, const PyNode& callee);
  // The type object a member read, a member call or a cast yields; null when unknown.
  const nlohmann::ordered_json* value_type_object(const PyNode& node) const;
  std::optional<std::string> enum_type_of(const PyNode& node) const;
  // The C# type of a bool or numeric value ("bool", "byte", "short", "int",
  // "long", "float", "double"), or nullopt.
  std::optional<std::string> numeric_type_of(const PyNode& node) const;
  // The type object of the value a property assignment sets; null when unknown.
  const nlohmann::ordered_json* property_slot_type(const PyNode& target) const;
  // `rendered` (the C# of `value`) converted the way COM converts it for a
  // slot of type `slot`; Unsupported where C# has no faithful form.
  std::string convert_for_slot(const PyNode& value, std::string rendered, const nlohmann::ordered_json& slot) const;
  bool returns_nothing(const PyNode& node) const;
  std::string name_text(std::string_view name) const;

  std::map<std::string, std::vector<Declaration>, std::less<>> declarations_;
  std::vector<int> parents_;      // block -> enclosing block (-1 for the method body)
  std::vector<int> open_blocks_;  // innermost last
  int bare_counter_ = 0;
  std::vector<std::string> checks_;  // C# statements due before the next line
  std::vector<TranslationGap> left_out_;
};

std::optional<std::string> transpile_to_csharp(const Index& ix, std::string_view code);
Translation translate_script(const Index& ix, std::string_view code);
Translation translate_script(const Index& ix, const serve::python::SyntaxTree& tree);

}  // namespace serve::compiler_check
