/*
 * Gives advisory warnings on two separate matters: casts between interfaces, and integer literals
 * passed where known application constants belong. The cast check follows run's statements in
 * order, inferring the interfaces that variables hold and judging casts against what is known at
 * that point. The constant check needs no types: it walks the entire tree and matches calls
 * against validator rows by method, receiver name and argument position. Overloads that take text
 * parse it first and give no warnings when parsing fails.
 */
#include "serve/compiler/script_warnings.h"

#include "brevane/text/unicode.h"
#include "serve/graph/cast_bridges.h"
#include "serve/index/kb_file.h"
#include "serve/python/script_parser.h"

#include <map>
#include <span>
#include <utility>

namespace serve::compiler_check {

namespace {

using serve::python::PyConstant;

// How many group values an APP_CONST_UNKNOWN warning lists.
constexpr std::size_t LISTED_VALUES = 12;

nlohmann::ordered_json position(const std::optional<int>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Walks run's statements with the type environment of the script's own
// assignments. Every change of the environment is journaled, so that an `if`
// undoes its branches by rolling back what they changed instead of copying
// the whole environment: the walk stays linear in the script's size.
class CastScanner {
 public:
  // Keeps references to the index, the output list and the callback, so all three must outlive the
  // scanner.
  CastScanner(const Index& ix, std::vector<Diagnostic>& out, const CastBridgeCheck& qi)
      : ix_(ix), tp_(ix), out_(out), qi_(qi) {}

  // Must run before the first statement: it gives the walk its starting fact, that run's parameter
  // holds an IApplication.
  void start(const std::string& param) { tp_.env = TypeEnv{{param, "IApplication"}}; }

  void process_stmt(const PyNode& node) {
    if (node.is("Assign")) {
      const PyNode* value = node.child("value");
      // The value is scanned before the target is remembered: in `x = cast(x, 'IB')` the source
      // type is the one x held before.
      scan(value);
      auto targets = node.list("targets");
      // Chained and unpacking assignments such as `a = b = v` or `a, b = v` leave the environment
      // as it is.
      if (targets.size() == 1 && targets[0] && targets[0]->is("Name")) remember(*targets[0], value);
    } else if (node.is("AnnAssign")) {
      const PyNode* value = node.child("value");
      scan(value);
      const PyNode* target = node.child("target");
      if (value && target && target->is("Name")) remember(*target, value);
    } else if (node.is("Expr") || node.is("Return")) {
      scan(node.child("value"));
    } else if (node.is("If")) {
      process_if(node);
    } else {
      // Loops, with blocks and nested functions are scanned whole with the environment as it
      // stands here; assignments inside them are not tracked.
      scan(&node);
    }
  }

 private:
  // One journal entry; an empty `before` means the name was not in the environment.
  struct Change {
    std::string name;
    std::optional<std::string> before;
  };

  // After an `if`, a name keeps an interface both branches agree on; every
  // other change of either branch is undone.
  void process_if(const PyNode& node) {
    scan(node.child("test"));
    const std::size_t mark = journal_.size();
    process_block(node.list("body"));
    std::map<std::string, std::string, std::less<>> branch;
    // Each name journaled since the mark is still in the environment, so at() cannot throw; a name
    // set twice just stores its final interface twice.
    for (std::size_t i = mark; i < journal_.size(); ++i) branch[journal_[i].name] = tp_.env.at(journal_[i].name);
    // The else branch has to start from the state before the `if`, not from the body's result.
    rollback(mark);
    process_block(node.list("orelse"));
    std::vector<std::pair<std::string, std::string>> agreed;
    // The environment now holds the else branch's result. If x was IA and both branches set IB, x
    // becomes IB; if only the body does, the lookup finds IA and x stays IA. A name changed by the
    // else branch alone is not in `branch` and reverts as well.
    for (auto& [name, iface] : branch) {
      auto other = tp_.env.find(name);
      if (other != tp_.env.end() && other->second == iface) agreed.emplace_back(name, std::move(iface));
    }
    rollback(mark);
    // Set through the journal, so that an enclosing `if` can undo these too.
    for (auto& [name, iface] : agreed) set(name, std::move(iface));
  }

  void process_block(std::span<const PyNode* const> statements) {
    for (const PyNode* statement : statements) {
      if (statement) process_stmt(*statement);
    }
  }

  void scan(const PyNode* node) { _scan_expr_for_casts(tp_, ix_, node, out_, qi_); }

  void remember(const PyNode& target, const PyNode* value) {
    auto type = tp_._infer(value);
    if (type && !type->empty()) set(std::string(target.text("id").value_or("")), std::move(*type));
  }

  void set(const std::string& name, std::string iface) {
    auto found = tp_.env.find(name);
    journal_.push_back({name, found == tp_.env.end() ? std::nullopt : std::optional<std::string>(found->second)});
    tp_.env[name] = std::move(iface);
  }

  void rollback(std::size_t mark) {
    // Newest first: after x went from IA to IB to IC, the entries hold IA and IB, and undoing them
    // backwards ends at IA, forwards at IB.
    for (; journal_.size() > mark; journal_.pop_back()) {
      Change& change = journal_.back();
      if (change.before) {
        tp_.env[change.name] = std::move(*change.before);
      } else {
        tp_.env.erase(change.name);
      }
    }
  }

  const Index& ix_;
  _Transpiler tp_;
  std::vector<Diagnostic>& out_;
  const CastBridgeCheck& qi_;
  std::vector<Change> journal_;
};

Diagnostic cast_warning(const char* code, std::string message, const std::string& src, const std::string& dst,
                        const PyNode& call) {
  Diagnostic d;
  d["code"] = code;
  d["severity"] = "warning";
  d["message"] = std::move(message);
  d["idents"] = {src, dst};
  d["line"] = position(call.lineno);
  d["col"] = position(call.col_offset);
  return d;
}

// The lower-cased receiver name of a method call: a Name's identifier, an
// Attribute's last name, else empty.
std::string receiver_name(const PyNode& callee) {
  // In `app.ActiveDoc.Save()` the callee is the attribute Save, its receiver the attribute
  // ActiveDoc, and the result "activedoc".
  const PyNode* receiver = callee.child("value");
  std::string_view name;
  if (receiver && receiver->is("Name")) name = receiver->text("id").value_or("");
  if (receiver && receiver->is("Attribute")) name = receiver->text("attr").value_or("");
  return brevane::text::lower(name);
}

}  // namespace

bool default_cast_qi_verified(std::string_view src, std::string_view dst) {
  return serve::graph_search::cast_qi_verified(src, dst);
}

// nullopt means the library is unknown, which the cast scan treats as no evidence of a boundary.
std::optional<std::string> _type_typelib(const Index& ix, const std::optional<std::string>& iface) {
  if (!iface || iface->empty()) return std::nullopt;
  const auto* node = ix.type_node(*iface);
  if (!node) return std::nullopt;
  // An empty library name records no library.
  const auto& library = serve::kb::field(*node, "source_typelib");
  if (library.is_null()) return std::nullopt;
  std::string text = serve::kb::plain_text(library);
  if (text.empty()) return std::nullopt;
  return text;
}

void _scan_expr_for_casts(const _Transpiler& tp, const Index& ix, const PyNode* node, std::vector<Diagnostic>& out,
                          const CastBridgeCheck& qi_verified) {
  if (!node) return;
  // Covers nested calls too, so a node must be scanned once only or its warnings appear twice.
  for (const PyNode* call : serve::python::breadth_first(*node)) {
    if (!call->is("Call")) continue;
    auto name = callee_name(*call);
    if (!name || !is_cast_fn(*name)) continue;
    auto args = call->list("args");
    // Only a string literal names a target interface here; the node kind is tested before
    // constant() is dereferenced.
    if (args.size() < 2 || !args[0] || !args[1] || !args[1]->is("Constant") ||
        args[1]->constant()->kind != PyConstant::Kind::Str) {
      continue;
    }
    const auto src = tp._infer(args[0]);
    const std::string dst = args[1]->constant()->text;
    if (!src || src->empty() || dst.empty()) continue;
    const auto src_lib = _type_typelib(ix, src);
    const auto dst_lib = _type_typelib(ix, dst);
    // Both libraries must be known and differ. The test below is independent, so one cast can give
    // two warnings.
    if (src_lib && dst_lib && *src_lib != *dst_lib) {
      out.push_back(cast_warning("CAST_TYPELIB_BOUNDARY",
                                 "cast from " + *src + " (" + *src_lib + ") to " + dst + " (" + *dst_lib +
                                     ") crosses a typelib boundary; win32com CastTo may not bridge API7/API5 "
                                     "libraries reliably.",
                                 *src, dst, *call));
    }
    if (!qi_verified(*src, dst)) {
      out.push_back(cast_warning("QI_UNVERIFIED",
                                 "QueryInterface/cast from " + *src + " to " + dst +
                                     " is not backed by a known coclass co-implementation; runtime may raise "
                                     "E_NOINTERFACE.",
                                 *src, dst, *call));
    }
  }
}

std::vector<Diagnostic> _check_cast_warnings(const Index& ix, std::string_view code,
                                             const CastBridgeCheck& qi_verified) {
  auto parsed = serve::python::parse_script(code);
  const auto* tree = std::get_if<serve::python::SyntaxTree>(&parsed);
  return tree ? _check_cast_warnings(ix, *tree, qi_verified) : std::vector<Diagnostic>{};
}

std::vector<Diagnostic> _check_cast_warnings(const Index& ix, const serve::python::SyntaxTree& tree,
                                             const CastBridgeCheck& qi_verified) {
  // Without run or a positional parameter there is no starting type to follow, so nothing is
  // reported.
  const PyNode* run = find_run(tree.root());
  if (!run) return {};
  const auto param = first_positional_parameter(*run);
  if (!param) return {};
  std::vector<Diagnostic> out;
  CastScanner scanner(ix, out, qi_verified);
  scanner.start(*param);
  for (const PyNode* statement : run->list("body")) {
    if (statement) scanner.process_stmt(*statement);
  }
  return out;
}

std::vector<Diagnostic> _check_app_kb_warnings(std::string_view code,
                                               const std::vector<serve::app_const::ConstantArgValidator>& rows) {
  if (rows.empty()) return {};
  auto parsed = serve::python::parse_script(code);
  const auto* tree = std::get_if<serve::python::SyntaxTree>(&parsed);
  return tree ? _check_app_kb_warnings(*tree, rows) : std::vector<Diagnostic>{};
}

std::vector<Diagnostic> _check_app_kb_warnings(const serve::python::SyntaxTree& tree,
                                               const std::vector<serve::app_const::ConstantArgValidator>& rows) {
  if (rows.empty()) return {};
  std::vector<Diagnostic> out;
  for (const PyNode* call : serve::python::breadth_first(tree.root())) {
    if (!call->is("Call")) continue;
    const PyNode* callee = call->child("func");
    if (!callee || !callee->is("Attribute")) continue;
    const std::string receiver = receiver_name(*callee);
    const std::string_view method = callee->text("attr").value_or("");
    auto args = call->list("args");
    for (const auto& row : rows) {
      if (method != row.method) continue;
      // The sign is tested before the conversion to size_t, which would turn -1 into a huge index.
      // Only positional arguments are looked at.
      if (row.arg_index < 0 || static_cast<std::size_t>(row.arg_index) >= args.size()) continue;
      const PyNode* literal = args[static_cast<std::size_t>(row.arg_index)];
      if (!literal || !literal->is("Constant") || !literal->constant()->is_integer()) continue;
      const PyConstant& value = *literal->constant();
      bool applies = false;
      // One part found in the receiver is enough, and a row without parts never applies. The
      // receiver is lower-cased, so parts must be too.
      for (const std::string& part : row.receiver_contains) {
        if (receiver.find(part) != std::string::npos) applies = true;
      }
      if (!applies) continue;
      // An integer literal with no stored value cannot be looked up and is reported as unknown,
      // with its repr in the message.
      if (value.integer && row.allowed.contains(*value.integer)) continue;
      const std::string constant = row.constant.empty() ? "application constant" : row.constant;
      Diagnostic d;
      d["code"] = "APP_CONST_UNKNOWN";
      d["severity"] = "warning";
      d["message"] = receiver + "." + std::string(method) + "(" + value.repr + ") is not a known " + constant +
                     " value. Use brvn.app_const('" + constant + "') for valid values.";
      d["line"] = position(call->lineno);
      nlohmann::ordered_json idents = nlohmann::ordered_json::array({constant});
      for (const auto& [number, name] : row.names) {
        // The constant's name is already the first entry, so the loop stops at 13 entries: the
        // name and 12 values.
        if (idents.size() > LISTED_VALUES) break;
        idents.push_back(std::to_string(number) + "=" + name);
      }
      d["idents"] = std::move(idents);
      out.push_back(std::move(d));
    }
  }
  return out;
}

namespace {

// The validator rows of `source` (the process's by default); none when they cannot be had.
std::vector<serve::app_const::ConstantArgValidator> rows_of(const ValidatorSource& source) {
  // A source that throws a std::exception costs only these warnings: the empty row list makes the
  // check return at once.
  try {
    return source ? source() : serve::app_const::validators();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<Diagnostic> _check_app_kb_warnings(std::string_view code, const ValidatorSource& source) {
  return _check_app_kb_warnings(code, rows_of(source));
}

std::vector<Diagnostic> _check_app_kb_warnings(const serve::python::SyntaxTree& tree, const ValidatorSource& source) {
  return _check_app_kb_warnings(tree, rows_of(source));
}

}  // namespace serve::compiler_check
