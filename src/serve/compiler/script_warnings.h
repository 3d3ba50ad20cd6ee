// Static warnings for script constructs that type-check in C# but are
// suspicious against a live ZURAZA-3D: string casts across type libraries or
// without a known coclass co-implementation, and integer literals that are
// not values of the application-constant group a method argument takes.
//
//   _check_cast_warnings(ix, code)   // CAST_TYPELIB_BOUNDARY, QI_UNVERIFIED
//   _check_app_kb_warnings(code)     // APP_CONST_UNKNOWN
//
// Every finding has severity "warning"; a script that does not parse gives
// none. Pure over read-only knowledge; safe from any thread.
#pragma once

#include "serve/compiler/toolchain.h"
#include "serve/compiler/transpiler.h"
#include "serve/index/app_const.h"
#include "serve/python/syntax_tree.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::compiler_check {

using CastBridgeCheck = std::function<bool(std::string_view src, std::string_view dst)>;
using ValidatorSource = std::function<std::vector<serve::app_const::ConstantArgValidator>()>;

// The process-wide cast bridges of the graph search.
bool default_cast_qi_verified(std::string_view src, std::string_view dst);

// The type library recorded for `iface`, or nullopt.
std::optional<std::string> _type_typelib(const Index& ix, const std::optional<std::string>& iface);

// Appends a warning for every string cast in the subtree of `node`, judged
// with the environment `tp` holds now.
void _scan_expr_for_casts(const _Transpiler& tp, const Index& ix, const PyNode* node, std::vector<Diagnostic>& out,
                          const CastBridgeCheck& qi_verified);

// The cast warnings of run's body, in statement order.
std::vector<Diagnostic> _check_cast_warnings(const Index& ix, std::string_view code,
                                             const CastBridgeCheck& qi_verified = default_cast_qi_verified);
// The same for a script parsed already.
std::vector<Diagnostic> _check_cast_warnings(const Index& ix, const serve::python::SyntaxTree& tree,
                                             const CastBridgeCheck& qi_verified = default_cast_qi_verified);

// The application-constant warnings of the whole script against `rows`.
std::vector<Diagnostic> _check_app_kb_warnings(std::string_view code,
                                               const std::vector<serve::app_const::ConstantArgValidator>& rows);
// The same against the rows of `source` (the process's application
// constants by default); rows that cannot be had give no warnings.
std::vector<Diagnostic> _check_app_kb_warnings(std::string_view code, const ValidatorSource& source = {});
// The same for a script parsed already.
std::vector<Diagnostic> _check_app_kb_warnings(const serve::python::SyntaxTree& tree,
                                               const std::vector<serve::app_const::ConstantArgValidator>& rows);
std::vector<Diagnostic> _check_app_kb_warnings(const serve::python::SyntaxTree& tree, const ValidatorSource& source);

}  // namespace serve::compiler_check
