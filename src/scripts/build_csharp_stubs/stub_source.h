// The C# stub source of the ZURAZA API (ZurazaApiStubs.cs): for the four
// namespaces of the ZURAZA type libraries, one public enum per enumeration
// and one public interface per type and member owner of the index, with
// properties and methods as bare signatures. Compiled into
// ZurazaApiStubs.dll it is the reference assembly of the "stubs" verifier
// backend.
//
//   std::string text = generate_source(index);   // the same index, the same text
//
// Pure functions of their inputs; safe from any thread.
#pragma once

#include "serve/compiler/stub_types.h"
#include "serve/index/index.h"

#include <string>
#include <string_view>

namespace scripts::build_csharp_stubs {

using serve::verify::Index;
using serve::verify::Node;

// The namespaces written, in the order of the using lines and namespace blocks.
inline constexpr const auto& NAMESPACES = serve::compiler_check::STUB_NAMESPACES;

// The whole text, lines separated by "\n", ending with "}\n".
std::string generate_source(const Index& ix);

// The C# type of a type object, a bare type name or nothing.
std::string cs_type(const serve::kb::Json& type);
// The name made a C# identifier: runs of non-word characters become "_",
// what is still no plain identifier becomes `fallback`, keywords of C# and
// of the script language get "@".
std::string _ident(std::string_view name, std::string_view fallback = "_");
// The namespace of a node by its source_typelib (else source).
std::string _namespace_for(const Node& node);
// "type name, type name" of a parameter list; unnamed parameters are a<i>.
std::string _param_list(const serve::kb::Json& parameters);

}  // namespace scripts::build_csharp_stubs
