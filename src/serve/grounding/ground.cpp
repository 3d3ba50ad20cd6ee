/*
 * Checks a Python script against the interface index without running it. The script is parsed and
 * walked breadth-first, and TypeInference follows expressions from the application object through
 * members, calls, casts and assignments to interface names. The resulting Owner.Member symbols and
 * enum-like identifiers are verified against the index, while separate passes judge how members
 * are called and which interfaces casts name. An environment must be built before types are
 * inferred from it, and check_code joins the findings of all passes into one list.
 */
#include "serve/grounding/ground.h"

#include "brevane/text/pattern.h"
#include "serve/compiler/transpiler.h"
#include "serve/index/signature.h"
#include "serve/index/verify.h"
#include "serve/python/script_parser.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace serve::ground {

namespace {

using compiler_check::callee_name;
using compiler_check::is_cast_fn;  // `cast(obj, 'I...')` and the COM wrapper's `CastTo`
using python::PyNode;
using python::SyntaxTree;
using Walk = std::vector<const PyNode*>;

// ks + one upper-case Latin letter + word characters of any script.
const brevane::text::Pattern& enum_re() {
  static const brevane::text::Pattern re("^ks[A-Z][\\p{L}\\p{N}_]+$");
  return re;
}

// The tree of `code`, or nullopt for a script with a syntax error. Any other
// parser failure (a NUL character, nesting too deep to build) is an error.
std::optional<SyntaxTree> parse(std::string_view code) {
  auto result = python::parse_script(code);
  if (auto* tree = std::get_if<SyntaxTree>(&result)) return std::move(*tree);
  const auto& failure = std::get<python::ParseFailure>(result);
  // These three are the ordinary outcomes of a malformed script, so callers answer with an empty
  // result; other failures are thrown so that they cannot pass for a script without findings.
  if (failure.error_type == "SyntaxError" || failure.error_type == "IndentationError" ||
      failure.error_type == "TabError")
    return std::nullopt;
  throw std::runtime_error("script cannot be parsed: " + failure.error_type + ": " + failure.message);
}

// The literal second argument of a cast call, as str() writes it.
std::optional<std::string> cast_target(const PyNode& call) {
  const auto callee = callee_name(call);
  if (!callee || !is_cast_fn(*callee)) return std::nullopt;
  const auto args = call.list("args");
  // Both the object and the target must be given by position; with fewer than two arguments, or a
  // target that is a variable or other expression, there is no name to check.
  if (args.size() < 2 || args[1] == nullptr) return std::nullopt;
  const auto* literal = args[1]->constant();
  if (literal == nullptr) return std::nullopt;
  return literal->text;
}

// Keeps empty names out of the inference, so that "no type" has the single form nullopt and env_
// holds only non-empty interface names.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The type environment and the inference over it. With a `recorded` list,
// every member access on a typed value is appended to it.
class TypeInference {
 public:
  // Both the index and the list are kept by reference or pointer and must outlive this object; a
  // null list turns recording off.
  TypeInference(const Index& ix, std::vector<std::string>* recorded) : ix_(ix), recorded_(recorded) {
    env_["app"] = "IApplication";
  }

  // The interface a node evaluates to, when the inference can follow it.
  std::optional<std::string> infer(const PyNode& node, int depth = 0) {
    // Each attribute or call adds one level, so app.ActiveDocument reaches the name `app` at depth
    // 1. The limit bounds the recursion on long chains by throwing instead of exhausting the
    // stack.
    if (depth > MAX_INFER_DEPTH) throw InferenceDepthError("expression too deep to infer its type");
    if (node.is("Name")) {
      const auto id = node.text("id");
      if (!id) return std::nullopt;
      auto it = env_.find(std::string(*id));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    }
    if (node.is("Attribute")) {
      const PyNode* object = node.child("value");
      const auto attr = node.text("attr");
      if (object == nullptr || !attr) return std::nullopt;
      // The owner is resolved first, so a chain is recorded from left to right:
      // app.ActiveDocument.Name yields IApplication.ActiveDocument before the access to Name on
      // whatever type that returned.
      const auto owner = infer(*object, depth + 1);
      if (!owner) return std::nullopt;
      // Recorded before the member is looked up, so a member the index does not know still reaches
      // the list and can be reported as invalid.
      if (recorded_ != nullptr) recorded_->push_back(*owner + "." + std::string(*attr));
      return member_return(*owner, *attr);
    }
    if (node.is("Call")) {
      // A cast takes its type from the literal alone and does not visit the object being cast.
      // Without a usable literal the result is unknown, and the callee is not tried as an ordinary
      // function.
      if (const auto callee = callee_name(node); callee && is_cast_fn(*callee)) {
        auto target = cast_target(node);
        return target ? non_empty(std::move(*target)) : std::nullopt;
      }
      const PyNode* func = node.child("func");
      // A call has the type of its callee expression, which for a member is the member's return
      // type; app.ActiveDocument and app.ActiveDocument() therefore infer alike.
      return func == nullptr ? std::nullopt : infer(*func, depth + 1);
    }
    return std::nullopt;
  }

  // The api_type of the first node's return type.
  std::optional<std::string> member_return(std::string_view owner, std::string_view name) const {
    const auto& nodes = ix_.member_nodes(owner, name);
    if (nodes.empty()) return std::nullopt;
    return non_empty(kb::text_field(kb::field(nodes.front(), "return_type"), "api_type"));
  }

  // Binds the first ordinary parameter of every `def run(...)` to IApplication.
  void bind_run_parameters(const Walk& walk) {
    for (const PyNode* node : walk) {
      if (!node->is("FunctionDef") || node->text("name") != "run") continue;
      const PyNode* arguments = node->child("args");
      if (arguments == nullptr) continue;
      const auto params = arguments->list("args");
      if (params.empty() || params[0] == nullptr) continue;
      if (const auto name = params[0]->text("arg")) env_[std::string(*name)] = "IApplication";
    }
  }

  // Types the plain-name targets of each `Assign` in walk order.
  void bind_assignments(const Walk& walk) {
    // There is one flat environment without scopes, and a later binding of a name replaces an
    // earlier one. A value whose type is unknown leaves the previous binding in place. In `a = b =
    // app` both names are bound; tuple and attribute targets are passed over.
    for (const PyNode* node : walk) {
      if (!node->is("Assign")) continue;
      const PyNode* value = node->child("value");
      if (value == nullptr) continue;
      const auto type = infer(*value);
      if (!type) continue;
      for (const PyNode* target : node->list("targets"))
        if (target != nullptr && target->is("Name"))
          if (const auto id = target->text("id")) env_[std::string(*id)] = *type;
    }
  }

  // Builds the environment: `app`, the `run` parameters, then assignments.
  void build_environment(const Walk& walk) {
    // Parameters go first because assignments depend on them: with `def run(host)`, `doc =
    // host.ActiveDocument` can be typed only once host is IApplication.
    bind_run_parameters(walk);
    bind_assignments(walk);
  }

 private:
  const Index& ix_;
  std::vector<std::string>* recorded_;
  // Interface names by variable; every value is a non-empty text.
  std::unordered_map<std::string, std::string> env_;
};

std::set<std::string> enum_candidates_of(const Walk& walk) {
  std::set<std::string> found;
  for (const PyNode* node : walk) {
    std::optional<std::string_view> identifier;
    if (node->is("Name")) identifier = node->text("id");
    else if (node->is("Attribute")) identifier = node->text("attr");
    // For an attribute only the last name is tested, so both `ksLine` and `constants.ksLine` give
    // ksLine, held once in the sorted set.
    if (identifier && is_enum_candidate(*identifier)) found.emplace(*identifier);
  }
  return found;
}

std::vector<std::string> without_repeats(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // The insert succeeds only for a first occurrence, which keeps the original order: [A, B, A]
  // becomes [A, B].
  for (const auto& symbol : symbols)
    if (seen.insert(symbol).second) out.push_back(symbol);
  return out;
}

std::int64_t required_params(const verify::Node& node) {
  const auto& value = kb::field(node, "required_param_count");
  // A missing or non-integer count is taken as 0, so it sets no minimum when a property call is
  // judged.
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// "['method', 'property_get']": the distinct member kinds, sorted.
std::string kinds_list(const std::vector<verify::Node>& nodes) {
  std::set<std::string> kinds;
  for (const auto& node : nodes) {
    const auto& kind = kb::field(node, "member_kind");
    if (kind.is_string()) kinds.insert(kind.get<std::string>());
  }
  std::string out = "[";
  for (const auto& kind : kinds) {
    // The opening bracket alone has size 1, so the first kind gets no separator.
    if (out.size() > 1) out += ", ";
    out += "'" + kind + "'";
  }
  return out + "]";
}

// One accepting node is enough. A method passes with any number of arguments; a property_get needs
// at least one argument and no fewer than it requires. A getter requiring 2 is refused with 1 and
// accepted with 2, and a plain getter called with empty parentheses is refused. Other kinds never
// accept a call.
bool call_shape_accepted(const std::vector<verify::Node>& nodes, std::size_t arg_count) {
  bool method_ok = false;
  bool parametrized_get_ok = false;
  for (const auto& node : nodes) {
    const std::string kind = kb::text_field(node, "member_kind");
    if (kind == "method") method_ok = true;
    if (kind == "property_get" && required_params(node) <= static_cast<std::int64_t>(arg_count) && arg_count >= 1)
      parametrized_get_ok = true;
  }
  return method_ok || parametrized_get_ok;
}

Finding call_shape_record(const std::string& symbol, const std::vector<verify::Node>& nodes, std::size_t arg_count) {
  Finding record = Finding::object();
  record["symbol"] = symbol;
  record["valid"] = false;
  record["matched_as"] = "call_shape";
  record["reason"] = "member exists but is " + kinds_list(nodes) + " with " + std::to_string(arg_count) +
                     " call args; use the signature shape exactly";
  record["nearest_valid"] = Finding::array();
  record["signature"] = verify::member_signatures(nodes);
  return record;
}

Finding document3d_cast_record() {
  Finding record = Finding::object();
  record["symbol"] = "cast.IDocument3D";
  record["valid"] = false;
  record["matched_as"] = "cast_target";
  record["reason"] = "wrong COM cast target for active ZURAZA 3D document; use IZurazaDocument3D";
  record["nearest_valid"] = Finding::array({"IZurazaDocument3D"});
  record["signature"] = "cast(app.ActiveDocument, 'IZurazaDocument3D') -> IZurazaDocument3D";
  return record;
}

Finding unknown_cast_record(const std::string& target) {
  Finding record = Finding::object();
  record["symbol"] = "cast." + target;
  record["valid"] = false;
  record["matched_as"] = "cast_target";
  record["reason"] = "cast target interface is not present in the ZURAZA type-library graph";
  record["nearest_valid"] = Finding::array();
  return record;
}

void append_invalid(const Index& ix, const std::string& symbol, std::vector<Finding>& invalid) {
  // A name that verifies leaves no trace; only failures enter the list. Enum candidates pass
  // through here as bare identifiers, without an owner.
  const auto record = verify::verify_one(ix, {.symbol = symbol});
  if (!record.valid) invalid.push_back(record.to_json());
}

}  // namespace

bool is_enum_candidate(std::string_view identifier) { return enum_re().search(identifier).has_value(); }

ExtractedSymbols extract_symbols(const Index& ix, std::string_view code) {
  const auto tree = parse(code);
  if (!tree) return {};
  const Walk walk = python::breadth_first(tree->root());
  std::vector<std::string> recorded;
  TypeInference types(ix, &recorded);
  types.build_environment(walk);
  // Runs over every attribute with the finished environment, including those outside assignments.
  // Inner parts of a chain are visited again on their own, and assignments already recorded
  // theirs, so the same symbol can appear several times until without_repeats removes the extras.
  for (const PyNode* node : walk)
    if (node->is("Attribute")) types.infer(*node);
  return {without_repeats(recorded), enum_candidates_of(walk)};
}

std::vector<Finding> _cast_target_errors(const Index& ix, std::string_view code) {
  const auto tree = parse(code);
  if (!tree) return {};
  std::vector<Finding> records;
  for (const PyNode* node : python::breadth_first(tree->root())) {
    if (!node->is("Call")) continue;
    const auto target = cast_target(*node);
    if (!target) continue;
    // Compared before the index lookup, so this name gets its specific replacement hint whether or
    // not the index contains it. Repeated bad casts each give a record.
    if (*target == "IDocument3D") {
      records.push_back(document3d_cast_record());
    } else if (ix.type_node(*target) == nullptr) {
      records.push_back(unknown_cast_record(*target));
    }
  }
  return records;
}

std::vector<Finding> _call_shape_errors(const Index& ix, std::string_view code) {
  const auto tree = parse(code);
  if (!tree) return {};
  const Walk walk = python::breadth_first(tree->root());
  // Only owner types are needed here, so nothing is recorded.
  TypeInference types(ix, nullptr);
  types.build_environment(walk);
  std::vector<Finding> records;
  for (const PyNode* node : walk) {
    if (!node->is("Call")) continue;
    const PyNode* func = node->child("func");
    if (func == nullptr || !func->is("Attribute")) continue;
    const PyNode* object = func->child("value");
    const auto member = func->text("attr");
    if (object == nullptr || !member) continue;
    const auto owner = types.infer(*object);
    if (!owner) continue;
    const auto& nodes = ix.member_nodes(*owner, *member);
    // An unknown member has no shape to compare; it is left to the symbol verification in
    // check_code.
    if (nodes.empty()) continue;
    const std::size_t arg_count = node->list("args").size();
    if (call_shape_accepted(nodes, arg_count)) continue;
    records.push_back(call_shape_record(*owner + "." + std::string(*member), nodes, arg_count));
  }
  return records;
}

// Findings come in a fixed order: member symbols, enum candidates, call shapes, cast targets. Each
// helper parses the text again for itself. A script with a syntax error gives an empty list, so
// callers cannot take an empty list as proof that the script parses.
std::vector<Finding> check_code(const Index& ix, std::string_view code) {
  const auto extracted = extract_symbols(ix, code);
  std::vector<Finding> invalid;
  for (const auto& symbol : extracted.symbols) append_invalid(ix, symbol, invalid);
  for (const auto& candidate : extracted.enum_candidates) append_invalid(ix, candidate, invalid);
  for (auto& record : _call_shape_errors(ix, code)) invalid.push_back(std::move(record));
  for (auto& record : _cast_target_errors(ix, code)) invalid.push_back(std::move(record));
  return invalid;
}

}  // namespace serve::ground
