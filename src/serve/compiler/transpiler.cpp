/*
 * Renders the `run` function of a Python script as the C# class `Probe`, so that a compiler can
 * check the script's use of interface members against stubs. translate resets the state of the
 * previous run and sends the statements through stmt, which renders expressions through value.
 * value has three outcomes: C# text, nullopt for a part that is left out, or a thrown Unsupported,
 * which ends the translation unless receiver or check_part catches it. Checkable pieces of a
 * left-out part wait in checks_ and are written by emit ahead of the line being built. Types come
 * from env, declarations_ and the member entries, scoping from parents_ and open_blocks_.
 */
#include "serve/compiler/transpiler.h"

#include "serve/compiler/stub_types.h"
#include "serve/index/kb_file.h"
#include "serve/python/script_parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace serve::compiler_check {

namespace {

namespace kb = serve::kb;
using serve::python::PyConstant;

// Callers must allow for True and False here: _call_arg still tests for the Bool kind after this
// has returned true.
bool is_int_constant(const PyNode& node) {
  const PyConstant* value = node.constant();
  return node.is("Constant") && value && value->is_integer();
}

// Matches on the last name alone, so a cast function reached through a module attribute counts the
// same as one called by its bare name.
bool is_cast_call(const PyNode& node) {
  if (!node.is("Call")) return false;
  auto name = callee_name(node);
  return name && is_cast_fn(*name);
}

// The cast target of `cast(x, 'IName')`: the second argument's value as text.
std::optional<std::string> literal_cast_target(const PyNode& call) {
  if (!is_cast_call(call)) return std::nullopt;
  auto args = call.list("args");
  // A target held in a variable gives nullopt, and _infer then falls back on the callee.
  if (args.size() < 2 || !args[1] || !args[1]->is("Constant")) return std::nullopt;
  return args[1]->constant()->text;
}

// A missing or non-array parameter list counts as zero. Callers index into the list only after
// comparing with this count.
std::size_t parameter_count(const verify::Node& node) {
  const kb::Json& params = kb::field(node, "parameters");
  return params.is_array() ? params.size() : 0;
}

bool is_enum_type(const kb::Json& type) { return kb::text_field(type, "typekind") == "enum"; }

// The API name wins over the plain name. The result is empty when the type has neither, which
// callers test before they write a cast.
std::string enum_name(const kb::Json& type) {
  std::string name = kb::text_field(type, "api_type");
  return name.empty() ? kb::text_field(type, "name") : name;
}

bool is_float_constant(const PyNode& node) {
  const PyConstant* value = node.constant();
  return node.is("Constant") && value && value->kind == PyConstant::Kind::Float;
}

// The order of C#'s implicit numeric conversions: a value converts
// implicitly to every type of the same or a higher rank. 0 for other types.
int numeric_rank(std::string_view cs_type) {
  constexpr std::array<std::string_view, 6> ORDER = {"byte", "short", "int", "long", "float", "double"};
  // Ranks start at 1 so that 0 can mean "not numeric" and be tested as false: "short" gives 2,
  // "double" 6, "string" 0.
  auto found = std::find(ORDER.begin(), ORDER.end(), cs_type);
  return found == ORDER.end() ? 0 : static_cast<int>(found - ORDER.begin()) + 1;
}

// Relies on the four integral types standing first in ORDER; a type added there moves the upper
// bound.
bool is_integral(std::string_view cs_type) { return numeric_rank(cs_type) >= 1 && numeric_rank(cs_type) <= 4; }

// A float literal with an integral value as integer text, or nullopt.
std::optional<std::string> integral_text(const PyConstant& value) {
  const double number = value.number;
  // The bound lies just under 2^63, about 9.22e18, because converting a double outside the int64
  // range is undefined behaviour. So 3.0 gives "3", while 3.5, infinity and 1e19 give nullopt.
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 9.2e18) return std::nullopt;
  return std::to_string(static_cast<std::int64_t>(number));
}

// A float literal as a value of enumeration `name`: only an integral one has a faithful form.
std::string float_as_enum(const PyConstant& value, const std::string& name) {
  auto integer = integral_text(value);
  if (!integer) throw Unsupported("non-integral enumeration value");
  // The inner parentheses matter for negative values: C# reads `(Name)-1` as a subtraction. For
  // the value 2.0 and a type Color the result is `((Color)(2))`.
  return "((" + name + ")(" + *integer + "))";
}

void append_utf16_escape(std::string& out, unsigned code_point) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04X", code_point);
  out += buffer;
}

}  // namespace

bool is_cast_fn(std::string_view name) { return std::find(CAST_FNS.begin(), CAST_FNS.end(), name) != CAST_FNS.end(); }

// For `a.b.c(x)` this is `c`, without the path before it. A callee that is itself a call or a
// subscript, as in `f()(x)`, has no name.
std::optional<std::string_view> callee_name(const PyNode& call) {
  const PyNode* func = call.child("func");
  if (!func) return std::nullopt;
  if (func->is("Name")) return func->text("id");
  if (func->is("Attribute")) return func->text("attr");
  return std::nullopt;
}

const PyNode* find_run(const PyNode& root) {
  // Breadth-first order makes an outer `run` win over one nested in another function or a class.
  // An async function has a different node type and is not found.
  for (const PyNode* node : serve::python::breadth_first(root)) {
    if (node->is("FunctionDef") && node->text("name") == "run") return node;
  }
  return nullptr;
}

std::optional<std::string> first_positional_parameter(const PyNode& function) {
  const PyNode* arguments = function.child("args");
  if (!arguments) return std::nullopt;
  // A keyword-only parameter is not in this list, so `def run(*, app)` gives nullopt and translate
  // returns an empty Translation.
  auto positional = arguments->list("args");
  if (positional.empty() || !positional[0]) return std::nullopt;
  auto name = positional[0]->text("arg");
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

std::string cs_string_literal(std::string_view utf8) {
  std::string out = "\"";
  // Each branch moves i on itself, by the length of the sequence it consumed: one, two or three
  // bytes.
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // C# has no octal escapes, so a digit that follows \0 remains a character of its own.
        case '\0': out += "\\0"; break;
        default:
          // The remaining control characters, DEL among them, go out as escapes, which keeps the
          // literal on one line and readable.
          if (c < 0x20 || c == 0x7f) {
            append_utf16_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Two- and three-byte sequences that C# reads as line breaks, and the
    // surrogate code points that a lone surrogate of the script encodes.
    if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x85) {
      append_utf16_escape(out, 0x85);
      i += 2;
      continue;
    }
    if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 || static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
      // The last byte supplies the low bits: A8 gives 0x2000 | 0x28 = 0x2028, the line separator,
      // and A9 gives 0x2029, the paragraph separator.
      append_utf16_escape(out, 0x2000u | (static_cast<unsigned char>(utf8[i + 2]) - 0x80u));
      i += 3;
      continue;
    }
    if (c == 0xED && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0xA0) {
      // Plain three-byte UTF-8 decoding. ED A0 80 gives 0xD000 | 0x800 | 0 = 0xD800, the first
      // surrogate. A second byte below A0 belongs to an ordinary character and is not caught here.
      const unsigned code_point = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 6) |
                                  (static_cast<unsigned char>(utf8[i + 2]) & 0x3F);
      append_utf16_escape(out, code_point);
      i += 3;
      continue;
    }
    // Other non-ASCII bytes are copied one at a time, so a multi-byte character passes through
    // unchanged over several turns of the loop.
    out += static_cast<char>(c);
    ++i;
  }
  return out + "\"";
}

// --- type inference ---------------------------------------------------------

std::optional<std::string> _Transpiler::_infer(const PyNode* node) const {
  // Follows a chain from its root: for `app.A.B` it looks up `app` in env, takes the type that A
  // returns, and then looks B up on that type. One unknown link makes the whole chain unknown.
  if (!node) return std::nullopt;
  if (node->is("Name")) {
    auto found = env.find(node->text("id").value_or(""));
    return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  if (node->is("Attribute")) {
    auto base = _infer(node->child("value"));
    if (!base || base->empty()) return std::nullopt;
    return _ret_type(*base, node->text("attr").value_or(""));
  }
  if (node->is("Call")) {
    // A cast to a literal name has the type it names. Any other call has the type its callee
    // member returns, so `x.Open(1)` and `x.Open` infer alike.
    if (auto target = literal_cast_target(*node)) return target;
    return _infer(node->child("func"));
  }
  return std::nullopt;
}

std::optional<std::string> _Transpiler::_ret_type(std::string_view iface, std::string_view attr) const {
  const auto& nodes = ix.member_nodes(iface, attr);
  if (nodes.empty()) return std::nullopt;
  // The first entry of the member decides, even where several entries share the name. A return
  // type without an API name counts as unknown.
  std::string type = kb::text_field(kb::field(nodes.front(), "return_type"), "api_type");
  return type.empty() ? std::nullopt : std::optional<std::string>(type);
}

bool _Transpiler::_is_property_get(std::string_view owner, std::string_view attr) const {
  const auto& nodes = ix.member_nodes(owner, attr);
  // all_of is true for an empty range, so an unknown member has to be ruled out first.
  return !nodes.empty() && std::all_of(nodes.begin(), nodes.end(), [](const verify::Node& node) {
    return kb::text_field(node, "member_kind") == "property_get";
  });
}

// True for a member whose getters all take parameters and which has no method entry. Setters do
// not count either way: a getter with one parameter plus a setter gives true, and adding a getter
// without parameters gives false.
bool _Transpiler::reads_only_with_parameters(std::string_view owner, std::string_view attr) const {
  bool with_parameters = false;
  for (const verify::Node& node : ix.member_nodes(owner, attr)) {
    const std::string kind = kb::text_field(node, "member_kind");
    if (kind == "method" || (kind == "property_get" && parameter_count(node) == 0)) return false;
    if (kind == "property_get") with_parameters = true;
  }
  return with_parameters;
}

std::string _Transpiler::_call_arg(const std::optional<std::string>& owner, std::string_view attr, std::size_t idx,
                                   const PyNode& node) {
  const std::optional<std::string> left = value(node);
  // A left-out argument still needs something in its place, or the argument count would change and
  // the compiler would report the wrong thing. The first entry that has a parameter at this
  // position supplies the type of the default; without one it is null.
  if (!left) {
    if (!owner) return default_for(nullptr);
    for (const verify::Node& candidate : ix.member_nodes(*owner, attr)) {
      if (parameter_count(candidate) > idx) return default_for(&kb::field(kb::field(candidate, "parameters")[idx], "type"));
    }
    return default_for(nullptr);
  }
  std::string rendered = *left;
  if (!owner || owner->empty()) return rendered;
  for (const verify::Node& candidate : ix.member_nodes(*owner, attr)) {
    // Entries too short for this position are passed over. The first that reaches it settles the
    // conversion, and later overloads are not consulted.
    if (parameter_count(candidate) <= idx) continue;
    const kb::Json& type = kb::field(kb::field(candidate, "parameters")[idx], "type");
    const std::string name = enum_name(type);
    if (is_enum_type(type) && !name.empty() && is_int_constant(node)) {
      // C# has no conversion from bool to an enumeration; True counts as 1.
      if (node.constant()->kind == PyConstant::Kind::Bool) rendered = "(" + rendered + " ? 1 : 0)";
      // For a slot of type Color, 2 becomes `((Color)(2))` and True becomes `((Color)((true ? 1 :
      // 0)))`.
      return "((" + name + ")(" + rendered + "))";
    }
    return convert_for_slot(node, std::move(rendered), type);
  }
  return rendered;
}

// Renders the arguments from left to right, each against the parameter at its own position. The
// list may be empty, which gives an empty string.
std::string _Transpiler::_call_args(const std::optional<std::string>& owner, std::string_view attr,
                                    std::span<const PyNode* const> nodes) {
  std::string args;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) throw Unsupported("argument");
    if (i) args += ", ";
    args += _call_arg(owner, attr, i, *nodes[i]);
  }
  return args;
}

const kb::Json* _Transpiler::value_type_object(const PyNode& node) const {
  const PyNode* member = &node;
  if (node.is("Call")) {
    // A cast takes its type from its target and not from a member entry, so there is no type
    // object to return; callers that need the type of a cast ask _infer.
    if (is_cast_call(node)) return nullptr;
    member = node.child("func");
  }
  if (!member || !member->is("Attribute")) return nullptr;
  auto owner = _infer(member->child("value"));
  if (!owner) return nullptr;
  const auto& nodes = ix.member_nodes(*owner, member->text("attr").value_or(""));
  if (nodes.empty()) return nullptr;
  const kb::Json& type = kb::field(nodes.front(), "return_type");
  // An absent or malformed return type is turned into nullptr, so callers can read fields of the
  // result after one null test.
  return type.is_object() ? &type : nullptr;
}

std::optional<std::string> _Transpiler::enum_type_of(const PyNode& node) const {
  if (node.is("Name")) {
    auto type = _infer(&node);
    // A local carries just the name of its type, so whether that is an enumeration has to be
    // looked up by name.
    const verify::Node* type_node = type ? ix.type_node(*type) : nullptr;
    if (type_node && kb::text_field(*type_node, "typekind") == "enum") return type;
    return std::nullopt;
  }
  if (node.is("Attribute")) {
    // A property: the getter's result or the setter's value parameter.
    auto owner = _infer(node.child("value"));
    if (!owner) return std::nullopt;
    for (const verify::Node& member : ix.member_nodes(*owner, node.text("attr").value_or(""))) {
      const std::string kind = kb::text_field(member, "member_kind");
      const kb::Json* type = nullptr;
      if (kind == "property_get") {
        type = &kb::field(member, "return_type");
      } else if (kind == "property_put" && parameter_count(member) > 0) {
        // The value being assigned is the last parameter of a setter; the ones before it are the
        // property's own arguments.
        type = &kb::field(kb::field(member, "parameters").back(), "type");
      }
      if (type && is_enum_type(*type) && !enum_name(*type).empty()) return enum_name(*type);
    }
    return std::nullopt;
  }
  // Calls end up here. A cast yields no type object and so no enumeration.
  const kb::Json* type = value_type_object(node);
  if (type && is_enum_type(*type) && !enum_name(*type).empty()) return enum_name(*type);
  return std::nullopt;
}

std::optional<std::string> _Transpiler::numeric_type_of(const PyNode& node) const {
  if (node.is("Constant")) {
    const PyConstant& value = *node.constant();
    if (value.kind == PyConstant::Kind::Bool) return "bool";
    if (value.kind == PyConstant::Kind::Int && value.integer) {
      // 2147483647 counts as int and 2147483648 as long. An integer whose value is not held gives
      // no type at all; value refuses to render such a literal.
      return *value.integer >= INT32_MIN && *value.integer <= INT32_MAX ? "int" : "long";
    }
    if (value.kind == PyConstant::Kind::Float) return "double";
    return std::nullopt;
  }
  if (node.is("Name")) {
    // Uses the type recorded when the local was declared, because the expression it was set from
    // is no longer at hand.
    const Declaration* declared = visible_declaration(node.text("id").value_or(""));
    return declared ? declared->numeric : std::nullopt;
  }
  const kb::Json* type = nullptr;
  if (node.is("Attribute")) {
    // The getter's result, wherever the getter stands among the members.
    if (auto owner = _infer(node.child("value"))) {
      for (const verify::Node& member : ix.member_nodes(*owner, node.text("attr").value_or(""))) {
        if (kb::text_field(member, "member_kind") == "property_get") {
          type = &kb::field(member, "return_type");
          break;
        }
      }
    }
  }
  // Covers calls, and attributes for which no getter was found; for both the first entry's return
  // type is used.
  if (!type) type = value_type_object(node);
  // Enumerations are kept out of the numbers because C# does not convert between them implicitly.
  // enum_type_of answers for them.
  if (!type || !type->is_object() || is_enum_type(*type)) return std::nullopt;
  std::string cs_type = stub_cs_type(*type);
  if (cs_type == "bool" || numeric_rank(cs_type)) return cs_type;
  return std::nullopt;
}

// The type an assignment to the property must have. A setter's value parameter takes precedence
// wherever it stands; the first getter's result serves when no setter with a parameter exists.
// Gives nullptr when the owner's type or the member is unknown.
const kb::Json* _Transpiler::property_slot_type(const PyNode& target) const {
  auto owner = _infer(target.child("value"));
  if (!owner) return nullptr;
  const kb::Json* getter = nullptr;
  for (const verify::Node& member : ix.member_nodes(*owner, target.text("attr").value_or(""))) {
    const std::string kind = kb::text_field(member, "member_kind");
    if (kind == "property_put" && parameter_count(member) > 0) {
      return &kb::field(kb::field(member, "parameters").back(), "type");
    }
    if (kind == "property_get" && !getter) getter = &kb::field(member, "return_type");
  }
  return getter;
}

// Bridges the gap between COM, which coerces numbers at run time, and C#, which needs the
// conversion spelled out. The order of the tests matters: enumeration, object and bool slots are
// settled before ranks are compared, since those types have no rank.
std::string _Transpiler::convert_for_slot(const PyNode& value, std::string rendered, const kb::Json& slot) const {
  const auto from = numeric_type_of(value);
  // A value not known to be a bool or a number goes through unchanged, which leaves any mismatch
  // to the compiler.
  if (!from) return rendered;
  const bool literal = value.is("Constant");
  if (is_enum_type(slot)) {
    // Integers take the enumeration's cast elsewhere; a float only when integral.
    const std::string name = enum_name(slot);
    return name.empty() || !is_float_constant(value) ? rendered : float_as_enum(*value.constant(), name);
  }
  const std::string to = stub_cs_type(slot);
  if (to == "object" || to == *from) return rendered;
  if (to == "bool") return "(" + rendered + " != 0)";
  // A number for a string or interface slot is refused here and does not become a compiler error.
  if (!numeric_rank(to)) throw Unsupported("number for a " + to + " slot");
  if (*from == "bool") {
    const std::string number = "(" + rendered + " ? 1 : 0)";
    // The conditional has type int, which widens by itself but does not narrow: a bool local b
    // becomes `(b ? 1 : 0)` for a double slot and `((short)(b ? 1 : 0))` for a short one.
    return numeric_rank(to) < numeric_rank("int") ? "((" + to + ")" + number + ")" : number;
  }
  // Widening needs no cast: int (3) into double (6) stays as it is, whereas long (4) into short
  // (2) goes on to the next test.
  if (numeric_rank(*from) <= numeric_rank(to)) return rendered;
  if (is_integral(*from)) {
    // An integer literal converts as a constant; C# rejects it out of range as COM does.
    return literal ? rendered : "((" + to + ")(" + rendered + "))";
  }
  if (is_integral(to)) {
    // COM rounds a float to the nearest integer; C# truncates.
    auto integer = literal ? integral_text(*value.constant()) : std::nullopt;
    // The literal 3.0 becomes 3 in an int slot. The literal 2.5, and a float that is not a
    // literal, are refused, because a C# cast could give another value than COM does.
    if (!integer) throw Unsupported("float for an integer slot");
    return *integer;
  }
  // What remains is a double for a float slot, which C# accepts only with an explicit cast.
  return "((" + to + ")(" + rendered + "))";
}

// True for None and for a call whose entries are all methods with no result, void or HRESULT. One
// overload that returns a value makes it false, and so does an unknown member. assign_name,
// queue_check and the return statement rely on it to avoid using such a call as a C# value.
bool _Transpiler::returns_nothing(const PyNode& node) const {
  if (node.is("Constant")) return node.constant()->kind == PyConstant::Kind::None;
  if (!node.is("Call") || is_cast_call(node)) return false;
  const PyNode* callee = node.child("func");
  if (!callee || !callee->is("Attribute")) return false;
  auto owner = _infer(callee->child("value"));
  if (!owner) return false;
  const auto& nodes = ix.member_nodes(*owner, callee->text("attr").value_or(""));
  return !nodes.empty() && std::all_of(nodes.begin(), nodes.end(), [](const verify::Node& member) {
    const kb::Json& type = kb::field(member, "return_type");
    const std::string name = type_display_name(type);
    return kb::text_field(member, "member_kind") == "method" &&
           (!type.is_object() || name == "void" || name == "HRESULT");
  });
}

std::string _Transpiler::name_text(std::string_view name) const {
  // Python allows names that are reserved in C#: a local called `object` is written `@object`,
  // which C# treats as the same identifier without its special meaning.
  return is_cs_keyword(name) ? "@" + std::string(name) : std::string(name);
}

// --- locals and blocks ------------------------------------------------------

bool _Transpiler::block_encloses(int outer, int inner) const {
  // Climbs from the inner block through its parents until the -1 above the outermost one. A block
  // encloses itself. With parents_ {-1, 0, 1}, block 0 encloses block 2, but 2 does not enclose 0.
  for (int block = inner; block >= 0; block = parents_[block]) {
    if (block == outer) return true;
  }
  return false;
}

// Searches the newest declaration first and skips those whose block has been closed. The pointer
// leads into the name's vector, so it must not be used after another declaration has been added
// there.
const _Transpiler::Declaration* _Transpiler::visible_declaration(std::string_view name) const {
  auto found = declarations_.find(name);
  if (found == declarations_.end()) return nullptr;
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
    if (std::find(open_blocks_.begin(), open_blocks_.end(), it->block) != open_blocks_.end()) return &*it;
  }
  return nullptr;
}

void _Transpiler::assign_name(const PyNode& node, std::string_view name, std::vector<std::string>& out,
                              const std::string& pad) {
  const PyNode* value = node.child("value");
  if (!value) throw Unsupported("assign value");
  // The value is rendered before the name is declared or marked, so in `doc = doc.Parent` the
  // right side still sees the old `doc`.
  const std::optional<std::string> left = this->value(*value);
  if (!left) {
    hold_left_out(name);
    return;
  }
  const std::string& rhs = *left;
  const auto type = _infer(value);
  // A local needs a C# type: neither None nor a call that returns nothing.
  if (returns_nothing(*value)) throw Unsupported("untyped local");

  if (const Declaration* declared = visible_declaration(name)) {
    // A name that held a left-out value stays left out; its value is checked.
    if (declared->left_out) {
      queue_check(*value, rhs);
      return;
    }
    // Reassigning keeps the local's C# type only when the value has the same.
    if (!declared->type || !type || *declared->type != *type) throw Unsupported("reassigned local");
    emit(out, pad, name_text(name) + " = " + rhs + ";");
    return;
  }
  const int block = open_blocks_.back();
  auto& declared = declarations_[std::string(name)];
  // A declaration in a block that encloses an earlier one clashes with it.
  for (const Declaration& earlier : declared) {
    // A name first declared in an if body (block 1) and then again at the top level (block 0) is
    // refused, as C# would refuse it. Two sibling blocks may each declare the name.
    if (!earlier.left_out && block_encloses(block, earlier.block)) throw Unsupported("redeclared local");
  }
  // The numeric and Python types are worked out now, because later uses of the name can consult
  // just this entry and not the value.
  declared.push_back({block, type, numeric_type_of(*value), python_type(*value)});
  if (type && !type->empty()) env[std::string(name)] = *type;
  emit(out, pad, "var " + name_text(name) + " = " + rhs + ";");
}

// Marks a name as holding something the C# cannot express. With a visible declaration, all entries
// of the name are flagged, those of closed blocks included. Otherwise a flagged entry is added to
// the innermost open block, so that later reads there give nullopt and do not throw for an unknown
// name.
void _Transpiler::hold_left_out(std::string_view name) {
  // Python reads the name's new value wherever the old one was declared.
  if (auto found = env.find(name); found != env.end()) env.erase(found);
  auto& declared = declarations_[std::string(name)];
  if (visible_declaration(name)) {
    for (Declaration& declaration : declared) declaration.left_out = true;
    return;
  }
  declared.push_back({open_blocks_.back(), std::nullopt, std::nullopt, std::nullopt, true});
}

// Runs statements in a block of their own. Block numbers come from the growing parents_ and are
// not reused within a translation, so a closed block cannot become visible again. A local declared
// in the block is out of reach after it. If a statement throws, the block stays open, which has no
// effect because translate gives up and resets the lists when it next starts.
void _Transpiler::body(std::span<const PyNode* const> statements, std::vector<std::string>& out, int indent) {
  const int block = static_cast<int>(parents_.size());
  parents_.push_back(open_blocks_.back());
  open_blocks_.push_back(block);
  for (const PyNode* statement : statements) {
    if (statement) stmt(*statement, out, indent);
  }
  open_blocks_.pop_back();
}

// --- expressions ------------------------------------------------------------

std::optional<std::string> _Transpiler::compare(const PyNode& node) {
  auto ops = node.list("ops");
  auto comparators = node.list("comparators");
  // A chained comparison such as `a == b == c` has two operators and is refused as a whole.
  if (ops.size() != 1 || !ops[0] || comparators.size() != 1 || !comparators[0]) throw Unsupported("compare op");
  std::string op;
  // Identity and equality are written alike: `x is None` and `x == None` both become `(x ==
  // null)`.
  if (ops[0]->is("Is") || ops[0]->is("Eq")) {
    op = " == ";
  } else if (ops[0]->is("IsNot") || ops[0]->is("NotEq")) {
    op = " != ";
  } else {
    throw Unsupported("compare op");
  }
  const PyNode* left = node.child("left");
  const PyNode* right = comparators[0];
  if (!left) throw Unsupported("compare op");
  const auto left_value = value(*left);
  const auto right_value = value(*right);
  // A comparison with a left-out operand is left out with it.
  if (!left_value || !right_value) {
    // The side that did render is still worth checking on its own, so it is queued before the
    // comparison is dropped.
    if (left_value) queue_check(*left, *left_value);
    if (right_value) queue_check(*right, *right_value);
    return std::nullopt;
  }
  std::string left_text = *left_value;
  std::string right_text = *right_value;
  // An integer compared with an enumeration-typed value is that enumeration's value.
  if (is_int_constant(*right)) {
    // With an enumeration Color, `x.Kind == 2` becomes `(x.Kind == ((Color)(2)))`. If the other
    // side is no enumeration, control falls through to the numeric rules below.
    if (auto type = enum_type_of(*left)) return "(" + left_text + op + "((" + *type + ")(" + right_text + ")))";
  } else if (is_int_constant(*left)) {
    if (auto type = enum_type_of(*right)) return "(((" + *type + ")(" + left_text + "))" + op + right_text + ")";
  }
  // A float against an enumeration, and a bool against a number, compare as numbers.
  if (is_float_constant(*right)) {
    if (auto type = enum_type_of(*left)) right_text = float_as_enum(*right->constant(), *type);
  } else if (is_float_constant(*left)) {
    if (auto type = enum_type_of(*right)) left_text = float_as_enum(*left->constant(), *type);
  }
  const auto left_type = numeric_type_of(*left), right_type = numeric_type_of(*right);
  // Applies when both types are known and exactly one is bool: `flag == 1` becomes `((flag ? 1 :
  // 0) == 1)`. Two bools are compared directly.
  if (left_type && right_type && (*left_type == "bool") != (*right_type == "bool")) {
    std::string& as_number = *left_type == "bool" ? left_text : right_text;
    as_number = "(" + as_number + " ? 1 : 0)";
  }
  return "(" + left_text + op + right_text + ")";
}

std::optional<std::string> _Transpiler::member_call(const PyNode& call, const PyNode& callee) {
  const PyNode* object = callee.child("value");
  if (!object) throw Unsupported("call func");
  const std::string member(callee.text("attr").value_or(""));
  auto args = call.list("args");
  Receiver receiver = this->receiver(*object);
  // Without an interface there is no stub to check the call against, but its pieces may hold
  // member accesses of their own. They are checked separately, in the order receiver, arguments,
  // keyword values.
  if (!receiver.iface) {
    if (receiver.text) queue_check(*object, *receiver.text);
    for (const PyNode* arg : args) check_part(arg);
    for (const PyNode* keyword : call.list("keywords")) check_part(keyword ? keyword->child("value") : nullptr);
    // The receiver has already been recorded as left out. A second record for the same chain would
    // repeat the gap.
    if (receiver.chained) return std::nullopt;
    return leave_out(call, "a method of " + receiver.kind);
  }
  // Keyword arguments cannot be placed without parameter names.
  if (!call.list("keywords").empty()) throw Unsupported("keyword arguments");
  // receiver sets the interface only after it has text, so the text can be read here without a
  // test.
  const std::string base = *receiver.text;
  const std::optional<std::string> owner = receiver.iface;

  if (owner) {
    // Optional (or out) parameters left out: the stubs declare every
    // parameter, so such a call cannot be checked by count.
    const auto& nodes = ix.member_nodes(*owner, member);
    const std::size_t given = args.size();
    bool exact = false, relies_on_optional = false;
    for (const verify::Node& node : nodes) {
      const std::size_t count = parameter_count(node);
      const kb::Json& required = kb::field(node, "required_param_count");
      if (count == given) exact = true;
      // For an entry with three parameters of which one is required, two arguments rely on
      // optional ones. If another entry takes exactly two, the call goes ahead. A count that fits
      // neither way is written out for the compiler to reject.
      if (required.is_number_integer() && required.get<std::int64_t>() <= static_cast<std::int64_t>(given) &&
          given < count) {
        relies_on_optional = true;
      }
    }
    if (!exact && relies_on_optional) throw Unsupported("optional arguments");
  }

  const std::string arg_text = _call_args(owner, member, args);
  // A parameterised getter is declared in the stubs as an accessor method, so `x.Item(3)` becomes
  // `x.get_Item(3)`. The prefix also makes keyword escaping needless.
  if (!args.empty() && owner && !owner->empty() && _is_property_get(*owner, member)) {
    return base + ".get_" + member + "(" + arg_text + ")";
  }
  return base + "." + name_text(member) + "(" + arg_text + ")";
}

// For places that need some C# text whatever happens. Callers that must react to a left-out value
// use value instead, since null here hides the difference.
std::string _Transpiler::expr(const PyNode& node) { return value(node).value_or("null"); }

// Rendering has side effects: it can add to left_out_ and checks_. Render a node once and keep the
// text, or its gaps and checks appear twice.
std::optional<std::string> _Transpiler::value(const PyNode& node) {
  if (node.is("Name")) {
    const std::string name(node.text("id").value_or(""));
    // Only run's parameter and its own locals exist in the C# method.
    const Declaration* declared = visible_declaration(name);
    if (!declared) throw Unsupported("name " + name);
    if (declared->left_out) return std::nullopt;
    return name_text(name);
  }
  if (node.is("Constant")) {
    const PyConstant& value = *node.constant();
    switch (value.kind) {
      case PyConstant::Kind::None: return "null";
      case PyConstant::Kind::Bool: return value.boolean ? "true" : "false";
      case PyConstant::Kind::Str: return cs_string_literal(value.text);
      case PyConstant::Kind::Int:
        if (!value.integer) throw Unsupported("const int");
        return value.repr;
      case PyConstant::Kind::Float:
        // The letters i and n occur in the Python forms of infinity and NaN, which are no C#
        // literals, but not in those of finite floats, such as 1e+16.
        if (value.repr.find_first_of("in") != std::string::npos) throw Unsupported("const float");
        return value.repr;
      default: throw Unsupported("const " + value.type_name);
    }
  }
  if (node.is("Attribute")) return member_read(node);
  if (node.is("Compare")) return compare(node);
  if (node.is("Call")) {
    auto name = callee_name(node);
    if (name && is_cast_fn(*name)) {
      auto args = node.list("args");
      if (args.size() < 2 || !args[0] || !args[1] || !args[1]->is("Constant")) throw Unsupported("cast form");
      // A left-out operand becomes null under the cast, so the result keeps its target type and
      // the members read from it can still be checked.
      return "((" + args[1]->constant()->text + ")(" + value(*args[0]).value_or("null") + "))";
    }
    const PyNode* callee = node.child("func");
    if (callee && callee->is("Attribute")) return member_call(node, *callee);
    // A builtin or a function of the script: only its arguments are checked.
    for (const PyNode* arg : node.list("args")) check_part(arg);
    for (const PyNode* keyword : node.list("keywords")) check_part(keyword ? keyword->child("value") : nullptr);
    // The call itself is recorded even when all its arguments rendered, because its result has no
    // C# form.
    if (name) return leave_out(node, "a call of " + std::string(*name));
    return leave_out(node, describe_unsupported("call func"));
  }
  return left_out_expression(node);
}

std::optional<std::string> _Transpiler::left_out_expression(const PyNode& node) {
  // The sub-expressions of each kind that the C# can still check; a
  // comprehension's own variables exist only inside it, so only its first
  // iterable is checked, and a lambda's body not at all.
  static constexpr std::array<std::pair<std::string_view, std::array<std::string_view, 3>>, 15> PARTS = {{
      {"BinOp", {"left", "right"}},     {"UnaryOp", {"operand"}},      {"BoolOp", {"values"}},
      {"Subscript", {"value", "slice"}}, {"List", {"elts"}},           {"Tuple", {"elts"}},
      {"Set", {"elts"}},                 {"Dict", {"keys", "values"}}, {"IfExp", {"test", "body", "orelse"}},
      {"JoinedStr", {}},                 {"ListComp", {}},             {"SetComp", {}},
      {"DictComp", {}},                  {"GeneratorExp", {}},         {"Lambda", {}},
  }};
  const auto kind = std::find_if(PARTS.begin(), PARTS.end(), [&](const auto& row) { return node.is(row.first); });
  // Kinds outside the table, such as an assignment expression, are not taken apart; they raise
  // Unsupported like an unknown statement.
  if (kind == PARTS.end()) throw Unsupported("expr " + node.type);
  for (std::string_view field : kind->second) {
    // Rows shorter than three fields are padded with empty names.
    if (field.empty()) continue;
    // A field holds either a list of nodes or a single one. Both are tried, so the table need not
    // say which.
    for (const PyNode* part : node.list(field)) check_part(part);
    check_part(node.child(field));
  }
  if (node.is("JoinedStr")) {
    for (const PyNode* piece : node.list("values")) {
      // The literal pieces between the braces hold nothing to check.
      if (piece && piece->is("FormattedValue")) check_part(piece->child("value"));
    }
  }
  if (auto generators = node.list("generators"); !generators.empty() && generators[0]) {
    check_part(generators[0]->child("iter"));
  }
  return leave_out(node, describe_unsupported("expr " + node.type));
}

std::optional<std::string> _Transpiler::member_read(const PyNode& node) {
  const PyNode* object = node.child("value");
  if (!object) throw Unsupported("expr Attribute");
  const std::string member(node.text("attr").value_or(""));
  Receiver receiver = this->receiver(*object);
  // A receiver that rendered but is no interface, such as a string property, is still checked as a
  // read of its own. Then the attribute is recorded, unless the chain already has a record.
  if (!receiver.iface) {
    if (receiver.text) queue_check(*object, *receiver.text);
    if (receiver.chained) return std::nullopt;
    return leave_out(node, "an attribute of " + receiver.kind);
  }
  // Late binding reads a property with parameters without arguments; the
  // stubs declare it only as get_<Name>(...), which C# cannot call so.
  if (reads_only_with_parameters(*receiver.iface, member)) {
    throw Unsupported("property with parameters read without arguments");
  }
  return *receiver.text + "." + name_text(member);
}

// --- what the C# leaves out ------------------------------------------------

_Transpiler::Receiver _Transpiler::receiver(const PyNode& object) {
  // Words the receiver for the report, with its article: "an int value", "a str value".
  const auto kind_of = [this](const PyNode& node) {
    const auto type = python_type(node);
    if (!type) return std::string("a value whose type is not known");
    return (type->starts_with("i") ? "an " : "a ") + *type + " value";
  };
  Receiver receiver;
  // A module-level name, an import or a builtin: nothing the C# method has.
  if (object.is("Name") && !visible_declaration(object.text("id").value_or(""))) {
    receiver.kind = kind_of(object);
    return receiver;
  }
  try {
    receiver.text = value(object);
  } catch (const Unsupported&) {
    // Not rendered (a subscript, an f-string, ...): not an interface either.
    receiver.kind = kind_of(object);
    return receiver;
  }
  // An expression that was left out has made its own record while being rendered. A name that
  // holds a left-out value makes none when read, so it is excluded and the caller records the use.
  receiver.chained = !receiver.text && !object.is("Name");
  const auto type = receiver.text ? _infer(&object) : std::nullopt;
  // Callers rely on this pairing: an interface is reported only together with text, and in the
  // other cases kind says what the value is.
  if (type && is_interface(*type)) {
    receiver.iface = type;
  } else {
    receiver.kind = kind_of(object);
  }
  return receiver;
}

bool _Transpiler::is_interface(std::string_view type) const {
  if (stub_primitive(type) || !is_plain_identifier(type) || is_cs_keyword(type)) return false;
  // A name the graph does not know is left to the compiler, which flags it.
  const verify::Node* node = ix.type_node(type);
  if (!node) return true;
  const std::string kind = kb::text_field(*node, "typekind");
  // Enumerations, records and other known kinds fail here, so their members are left out and not
  // checked.
  return kind == "dispatch" || kind == "interface" || kind == "coclass";
}

// The type Python sees at run time, used to word the reports. It is nullopt for interfaces and
// other types without a plain Python counterpart.
std::optional<std::string> _Transpiler::python_type(const PyNode& node) const {
  if (node.is("Constant")) return node.constant()->type_name;
  if (node.is("JoinedStr")) return "str";
  if (node.is("Name")) {
    const Declaration* declared = visible_declaration(node.text("id").value_or(""));
    return declared ? declared->py_type : std::nullopt;
  }
  std::optional<std::string> cs_type;
  if (const auto type = _infer(&node)) {
    // The enumeration test follows the primitive one and overrides it; the numeric lookup below
    // runs only when neither gave an answer.
    if (auto primitive = stub_primitive(*type)) cs_type = std::string(*primitive);
    const verify::Node* type_node = ix.type_node(*type);
    if (type_node && kb::text_field(*type_node, "typekind") == "enum") return "int";  // COM hands enumerations over as int
  }
  if (!cs_type) cs_type = numeric_type_of(node);
  if (!cs_type) return std::nullopt;
  if (*cs_type == "string") return "str";
  if (*cs_type == "bool") return "bool";
  if (*cs_type == "double" || *cs_type == "float") return "float";
  if (is_integral(*cs_type)) return "int";
  return std::nullopt;
}

// Returns nullopt so that a renderer can record the gap and give up its text in one return
// statement.
std::nullopt_t _Transpiler::leave_out(const PyNode& node, std::string construct) {
  left_out_.push_back({std::move(construct), node.lineno});
  return std::nullopt;
}

void _Transpiler::check_part(const PyNode* part) {
  if (!part) return;
  // Catching here keeps a gap inside a part local: it is added to the report, while the statements
  // around it are still translated. Checks queued before the throw stay queued.
  try {
    if (auto text = value(*part)) queue_check(*part, *text);
  } catch (const Unsupported& gap) {
    left_out_.push_back({describe_unsupported(gap.what()), part->lineno});
  }
}

void _Transpiler::queue_check(const PyNode& part, const std::string& text) {
  // Names and literals hold nothing the compiler could find wrong.
  if (!part.is("Attribute") && !part.is("Call")) return;
  // A void call cannot initialise a variable, so it stands as a statement. Other reads need a
  // variable, because C# does not accept a property read or a cast as a statement.
  if (part.is("Call") && returns_nothing(part)) {
    checks_.push_back(text + ";");
    return;
  }
  checks_.push_back("object " + fresh_local() + " = " + text + ";");
}

// `default(T)` is used because null would not fit an int, bool or enumeration slot, and because it
// keeps the type the overload is chosen by. Without a slot null is all that can be written.
std::string _Transpiler::default_for(const kb::Json* slot) const {
  return slot ? "default(" + stub_cs_type(*slot) + ")" : std::string("null");
}

// Yields __brv_bare1, __brv_bare2 and so on, skipping a number whose name the script has already
// declared. The entry made for it marks the name as taken.
std::string _Transpiler::fresh_local() {
  std::string local;
  do {
    local = "__brv_bare" + std::to_string(++bare_counter_);
  } while (declarations_.count(local));
  declarations_[local].push_back({open_blocks_.back(), std::nullopt, std::nullopt});
  return local;
}

void _Transpiler::emit(std::vector<std::string>& out, const std::string& pad, std::string line) {
  // Checks collected while the line was rendered must come first. For an `if` they thus land
  // before the test and not inside its block. The line must therefore be rendered before emit is
  // called.
  flush_checks(out, pad);
  out.push_back(pad + std::move(line));
}

void _Transpiler::flush_checks(std::vector<std::string>& out, const std::string& pad) {
  for (std::string& check : checks_) out.push_back(pad + std::move(check));
  // The strings have been moved out; clearing also prevents them from being written again by the
  // flush at the end of the statement.
  checks_.clear();
}

// An if test is a C# bool: comparisons and bool values as they are, an
// interface value as a test against null.
std::string _Transpiler::if_test(const PyNode& test) {
  // A left-out test is some bool to the compiler.
  if (test.is("Compare")) return compare(test).value_or("default(bool)");
  // A constant has no member entry and no cast to take a type from, so without this line `if True`
  // would fail the type test below.
  if (test.is("Constant") && test.constant()->kind == PyConstant::Kind::Bool) return expr(test);
  const std::optional<std::string> rendered = value(test);
  if (!rendered) return "default(bool)";
  std::optional<std::string> type_name;
  bool enum_typed = false;
  if (test.is("Name")) {
    type_name = _infer(&test);
    const verify::Node* type_node = type_name ? ix.type_node(*type_name) : nullptr;
    enum_typed = type_node && kb::text_field(*type_node, "typekind") == "enum";
  } else if (const kb::Json* type = value_type_object(test)) {
    type_name = type_display_name(*type);
    enum_typed = is_enum_type(*type);
  } else if (is_cast_call(test)) {
    type_name = _infer(&test);
  }
  // An enumeration is refused because C# neither treats it as a bool nor tests it against null in
  // a way that matches Python, where the value 0 is false.
  if (!type_name || type_name->empty() || enum_typed) throw Unsupported("truth test");
  if (auto primitive = stub_primitive(*type_name)) {
    if (*primitive == "bool") return *rendered;
    // Numbers and strings are refused for the same reason: Python takes 0 and the empty string as
    // false, which a null test would not express.
    throw Unsupported("truth test");
  }
  return "(" + *rendered + " != null)";
}

// --- statements -------------------------------------------------------------

void _Transpiler::stmt(const PyNode& node, std::vector<std::string>& out, int indent) {
  try {
    statement_lines(node, out, indent);
    // Some statements queue checks without writing a line, an augmented assignment for one.
    // Flushing here puts those checks in the block they belong to.
    flush_checks(out, std::string(static_cast<std::size_t>(indent) * 4, ' '));
  } catch (Unsupported& gap) {
    // Set only when still empty, so the innermost statement names the line: a gap inside an if
    // body keeps its own line as it passes through the enclosing if. The bare throw passes on the
    // same, modified object.
    if (!gap.line) gap.line = node.lineno;
    throw;
  }
}

void _Transpiler::statement_lines(const PyNode& node, std::vector<std::string>& out, int indent) {
  const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  if (node.is("Assign")) {
    assignment(node, out, pad);
    return;
  }
  if (node.is("Expr")) {
    expression_statement(node, out, pad);
    return;
  }
  if (node.is("Return")) {
    const PyNode* value = node.child("value");
    if (!value) {
      emit(out, pad, "return null;");
      return;
    }
    // `return None` is allowed and becomes `return null;`. Only a call without a result is
    // refused, since C# cannot return it.
    if (value->is("Call") && returns_nothing(*value)) throw Unsupported("return of nothing");
    emit(out, pad, "return " + expr(*value) + ";");
    return;
  }
  if (node.is("If")) {
    const PyNode* test = node.child("test");
    if (!test) throw Unsupported("stmt If");
    emit(out, pad, "if (" + if_test(*test) + ") {");
    body(node.list("body"), out, indent + 1);
    emit(out, pad, "}");
    // An elif arrives as a single If inside this list, so it comes out as an if nested in the else
    // block.
    auto orelse = node.list("orelse");
    if (!orelse.empty()) {
      emit(out, pad, "else {");
      body(orelse, out, indent + 1);
      emit(out, pad, "}");
    }
    return;
  }
  if (node.is("Pass")) return;
  // A block of its own in C#, where a break or continue has nothing to leave.
  if (node.is("Break") || node.is("Continue")) return;
  // These become plain blocks: for type checking it is enough that each statement appears once.
  if (node.is("For") || node.is("While") || node.is("With") || node.is("Try")) {
    compound(node, out, indent);
    return;
  }
  if (node.is("AugAssign")) {
    augmented_assignment(node);
    return;
  }
  // Anything else, such as a nested function or a raise, ends the translation.
  throw Unsupported("stmt " + node.type);
}

void _Transpiler::assignment(const PyNode& node, std::vector<std::string>& out, const std::string& pad) {
  auto targets = node.list("targets");
  const PyNode* value = node.child("value");
  // `a = b = 1` has two targets and is refused.
  if (targets.size() != 1 || !targets[0] || !value) throw Unsupported("assign target");
  const PyNode& target = *targets[0];
  if (target.is("Name")) {
    assign_name(node, target.text("id").value_or(""), out, pad);
    return;
  }
  if (!target.is("Attribute")) throw Unsupported("assign target");
  const auto target_left = this->value(target);
  const auto value_left = this->value(*value);
  // A property of something that is no interface: only the value is checked.
  if (!target_left) {
    if (value_left) queue_check(*value, *value_left);
    return;
  }
  const std::string& target_text = *target_left;
  if (!value_left) {
    // The assignment is kept with a default of the property's type, so the compiler still checks
    // that the property exists and can be set.
    emit(out, pad, target_text + " = " + default_for(property_slot_type(target)) + ";");
    return;
  }
  std::string value_text = *value_left;
  // Integer literals for an enumeration are handled here because convert_for_slot leaves them
  // unchanged. All other values go through it.
  auto enum_type = is_int_constant(*value) ? enum_type_of(target) : std::nullopt;
  if (enum_type) {
    value_text = "((" + *enum_type + ")(" + value_text + "))";
  } else if (const kb::Json* slot = property_slot_type(target)) {
    value_text = convert_for_slot(*value, std::move(value_text), *slot);
  }
  emit(out, pad, target_text + " = " + value_text + ";");
}

void _Transpiler::expression_statement(const PyNode& node, std::vector<std::string>& out, const std::string& pad) {
  const PyNode* value = node.child("value");
  // Docstrings and other lone constants have no effect and are dropped.
  if (!value || value->is("Constant")) return;
  if (value->is("Call") && !is_cast_call(*value)) {
    if (auto call = this->value(*value)) emit(out, pad, *call + ";");
    return;
  }
  // A cast on its own line ends up here too, as it is a call and not an attribute.
  if (!value->is("Attribute")) throw Unsupported("bare expression");
  // A bare property read: C# takes it only as a value, so keep it in an
  // unused local; a method or a read with parameters cannot be written so.
  auto owner = _infer(value->child("value"));
  if (!owner || !is_interface(*owner)) {
    if (auto read = this->value(*value)) queue_check(*value, *read);
    return;
  }
  // A member without entries passes this loop and is written out, so the compiler gets to report
  // it as unknown.
  for (const verify::Node& member : ix.member_nodes(*owner, value->text("attr").value_or(""))) {
    if (kb::text_field(member, "member_kind") != "property_get" || parameter_count(member) > 0) {
      throw Unsupported("bare attribute");
    }
  }
  const std::string text = expr(*value);
  emit(out, pad, "object " + fresh_local() + " = " + text + ";");
}

void _Transpiler::augmented_assignment(const PyNode& node) {
  const PyNode* target = node.child("target");
  // The value is checked before the name is marked, so that in `x += x.Count` the right side still
  // knows the type of `x`. The result has no C# type, hence the mark on the name.
  check_part(node.child("value"));
  if (target && target->is("Name")) {
    hold_left_out(target->text("id").value_or(""));
  } else {
    check_part(target);
  }
}

void _Transpiler::compound(const PyNode& node, std::vector<std::string>& out, int indent) {
  const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  if (node.is("For")) {
    // The iterable is checked before the loop variable is bound: in `for doc in doc.Items` it must
    // still see the old `doc`. The with items below keep the same order.
    check_part(node.child("iter"));
    // The names are bound in the surrounding block and not in the body's, so they count as left
    // out after the loop as well, where Python still has them.
    bind_left_out(node.child("target"));
  } else if (node.is("While")) {
    check_part(node.child("test"));
  } else if (node.is("With")) {
    for (const PyNode* item : node.list("items")) {
      if (!item) continue;
      check_part(item->child("context_expr"));
      bind_left_out(item->child("optional_vars"));
    }
  }
  const auto block = [&](std::span<const PyNode* const> statements) {
    // An absent part, such as a missing else or finally, writes no empty braces.
    if (statements.empty()) return;
    emit(out, pad, "{");
    body(statements, out, indent + 1);
    emit(out, pad, "}");
  };
  block(node.list("body"));
  for (const PyNode* handler : node.list("handlers")) {
    if (!handler) continue;
    // The exception variable must be known before the handler's statements run, or a read of it
    // would throw for an unknown name.
    if (auto name = handler->text("name")) hold_left_out(*name);
    block(handler->list("body"));
  }
  block(node.list("orelse"));
  block(node.list("finalbody"));
}

// Walks nested patterns down to their names: `a, (b, *c)` marks a, b and c. An attribute or
// subscript as target is refused.
void _Transpiler::bind_left_out(const PyNode* target) {
  if (!target) return;
  if (target->is("Name")) {
    hold_left_out(target->text("id").value_or(""));
  } else if (target->is("Tuple") || target->is("List")) {
    for (const PyNode* element : target->list("elts")) bind_left_out(element);
  } else if (target->is("Starred")) {
    bind_left_out(target->child("value"));
  } else {
    throw Unsupported("assign target");
  }
}

// Keeps the source alone; a caller that wants the reason for a failure or the left-out parts needs
// translate.
std::optional<std::string> _Transpiler::transpile(std::string_view code) { return translate(code).csharp; }

Translation _Transpiler::translate(std::string_view code) {
  auto parsed = serve::python::parse_script(code);
  const auto* tree = std::get_if<serve::python::SyntaxTree>(&parsed);
  // A script that does not parse gives an empty Translation, with neither source nor gap, and so
  // does one without a usable `run`.
  return tree ? translate(*tree) : Translation{};
}

Translation _Transpiler::translate(const serve::python::SyntaxTree& tree) {
  const PyNode* run = find_run(tree.root());
  if (!run) return {};
  const auto param = first_positional_parameter(*run);
  if (!param) return {};

  // The parameter of `run` is taken to be the application object, the root from which the other
  // interface types are inferred. Resetting env and the fields below lets the same object
  // translate again.
  env = TypeEnv{{*param, "IApplication"}};
  declarations_.clear();
  declarations_[*param].push_back({0, std::string("IApplication"), std::nullopt});
  // Block 0 is the body of `run`. Its parent -1 ends the climb in block_encloses.
  parents_ = {-1};
  open_blocks_ = {0};
  bare_counter_ = 0;
  checks_.clear();
  left_out_.clear();

  std::vector<std::string> lines;
  try {
    for (const PyNode* statement : run->list("body")) {
      // Indent 2 makes eight spaces, the depth of a method body inside the class.
      if (statement) stmt(*statement, lines, 2);
    }
  } catch (const Unsupported& gap) {
    // The lines produced so far are discarded and the left-out list is returned empty: a gap means
    // there is no partial result.
    return {std::nullopt, TranslationGap{describe_unsupported(gap.what()), gap.line}, {}};
  }

  std::string source;
  for (std::string_view ns : _USINGS) {
    if (!source.empty()) source += '\n';
    source += "using " + std::string(ns) + ";";
  }
  std::string body_src;
  for (const std::string& line : lines) {
    if (!body_src.empty()) body_src += '\n';
    body_src += line;
  }
  if (lines.empty()) body_src = "        return null;";
  // The closing `return null` matches Python's implicit None and keeps C# from rejecting a path
  // that reaches the end of the method.
  source += "\npublic class Probe {\n    public static object Run(IApplication " + name_text(*param) + ") {\n" +
            body_src + "\n        return null;\n    }\n}\n";
  return {std::move(source), std::nullopt, std::move(left_out_)};
}

std::optional<std::string> transpile_to_csharp(const Index& ix, std::string_view code) {
  return _Transpiler(ix).transpile(code);
}

// Each call builds its own _Transpiler, so no locals, counters or queued checks carry over between
// scripts.
Translation translate_script(const Index& ix, std::string_view code) { return _Transpiler(ix).translate(code); }

Translation translate_script(const Index& ix, const serve::python::SyntaxTree& tree) {
  return _Transpiler(ix).translate(tree);
}

// Turns the reason text of an Unsupported into words for a report. The keys must match the thrown
// strings exactly, so a reworded reason needs its row changed too.
std::string describe_unsupported(std::string_view reason) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 44> WORDS = {{
      {"stmt For", "a for loop"},
      {"stmt AsyncFor", "an async for loop"},
      {"stmt While", "a while loop"},
      {"stmt Try", "a try statement"},
      {"stmt TryStar", "a try statement"},
      {"stmt With", "a with statement"},
      {"stmt AsyncWith", "an async with statement"},
      {"stmt Import", "an import"},
      {"stmt ImportFrom", "an import"},
      {"stmt AugAssign", "an augmented assignment (such as +=)"},
      {"stmt AnnAssign", "an annotated assignment"},
      {"stmt FunctionDef", "a nested function"},
      {"stmt AsyncFunctionDef", "a nested function"},
      {"stmt ClassDef", "a class definition"},
      {"stmt Raise", "a raise statement"},
      {"stmt Assert", "an assert statement"},
      {"stmt Delete", "a del statement"},
      {"stmt Global", "a global statement"},
      {"stmt Nonlocal", "a nonlocal statement"},
      {"stmt Match", "a match statement"},
      {"stmt Break", "a break statement"},
      {"stmt Continue", "a continue statement"},
      {"expr Dict", "a dict literal"},
      {"expr List", "a list literal"},
      {"expr Tuple", "a tuple"},
      {"expr Set", "a set literal"},
      {"expr ListComp", "a list comprehension"},
      {"expr SetComp", "a set comprehension"},
      {"expr DictComp", "a dict comprehension"},
      {"expr GeneratorExp", "a generator expression"},
      {"expr BinOp", "an arithmetic operator"},
      {"expr UnaryOp", "a unary operator"},
      {"expr BoolOp", "and/or"},
      {"expr Subscript", "a subscript"},
      {"expr JoinedStr", "an f-string"},
      {"expr Lambda", "a lambda"},
      {"expr IfExp", "a conditional expression"},
      {"expr NamedExpr", "an assignment expression (:=)"},
      {"expr Starred", "a starred expression"},
      {"compare op", "a comparison other than ==, !=, is and is not"},
      {"call func", "a call of something other than a member or a cast (such as print)"},
      {"keyword arguments", "keyword arguments"},
      {"assign target", "an assignment to a target other than one name or one attribute"},
      {"truth test", "a truth test of a value whose type is not known"},
  }};
  for (const auto& [key, words] : WORDS) {
    if (key == reason) return std::string(words);
  }
  // The name after the five characters of the prefix is shown: "name foo" becomes "the name foo,
  // which is not a local of run".
  if (reason.starts_with("name ")) return "the name " + std::string(reason.substr(5)) + ", which is not a local of run";
  // Reasons without a row keep their raw text in parentheses, as in "an untranslated construct
  // (reassigned local)".
  return "an untranslated construct (" + std::string(reason) + ")";
}

}  // namespace serve::compiler_check
