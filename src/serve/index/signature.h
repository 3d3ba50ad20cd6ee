// The one text form of an API member (its signature), the display name of a
// type object, and the enum hint that lists valid constants after an
// enumeration-typed parameter.
//
//   IApplication.ActiveDocument -> IZurazaDocument  [property_get]
//   IView.Update(mode: ksUpdateEnum {ksFull=0, ksFast=1}) -> void  [method]
//
// Pure functions over nodes already in memory; safe from any thread.
#pragma once

#include "serve/index/index.h"

#include <cstddef>
#include <string>
#include <vector>

namespace serve::verify {

// How many values an enum hint lists before ", ..".
inline constexpr std::size_t ENUM_HINT_LIMIT = 10;

// "void" for an absent, null or empty type object; else the first non-empty
// of api_type, name and vt_name; "?" when none is set.
std::string _vt_name(const kb::Json& type_object);

// " {name=value, ..}" for a type object whose typekind is "enum" and whose
// enumeration `enums` knows; empty text otherwise. Values are ordered by
// value (non-integers as 0, stable), at most `limit` of them.
std::string _enum_hint(const kb::Json& type_object, const EnumMap& enums, std::size_t limit = ENUM_HINT_LIMIT);

// The member signature of one member node: call form for methods and members
// with parameters, property form otherwise. With a non-empty `enums`,
// enumeration-typed parameters carry their enum hint.
std::string _member_signature(const Node& node, const EnumMap* enums = nullptr);

// The signatures of every node of one member joined by " | ", in file order.
std::string member_signatures(const std::vector<Node>& nodes, const EnumMap* enums = nullptr);

}  // namespace serve::verify
