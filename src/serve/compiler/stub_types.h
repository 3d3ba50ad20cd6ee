// How the generated C# stubs write ZURAZA types and names: their namespaces,
// the COM-to-C# primitive table, the reserved keywords of C#, plain
// identifiers, and the C# type of a knowledge-base type object. Shared by the
// stub generator, the translator and the probe source, which must agree on
// what a member's C# type is and which namespaces hold it.
//
//   stub_cs_type({"api_type": "VARIANT_BOOL"})   -> "bool"
//   stub_cs_type({"api_type": "long", "pointer_depth": 1}) -> "object"
//
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace serve::compiler_check {

// The namespaces the stubs declare, all four always, in this order; every
// generated C# source imports them in the same order.
inline constexpr std::array<std::string_view, 4> STUB_NAMESPACES = {"ZurazaAPI7", "Zuraza6API5", "Zuraza6Constants",
                                                                    "Zuraza6Constants3D"};

// The C# type of a COM type name in the primitive table (exact, case-
// sensitive), or nullopt.
std::optional<std::string_view> stub_primitive(std::string_view com_type);

// One of the 77 reserved keywords of C#.
bool is_cs_keyword(std::string_view name);

// An ASCII letter or underscore followed by ASCII letters, digits and
// underscores.
bool is_plain_identifier(std::string_view name);

// The display name of a type object: "void" when absent or empty, else the
// first non-empty of api_type, name and vt_name, else "?".
std::string type_display_name(const nlohmann::ordered_json& type_object);

// The stubs' C# type of a type object, a bare type name or nothing: object
// for pointers, unknown shapes and keywords; the primitive table; else the
// name as written.
std::string stub_cs_type(const nlohmann::ordered_json& type);

}  // namespace serve::compiler_check
