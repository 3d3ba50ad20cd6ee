// The arguments of a tool call checked against the tool's declared input
// schema, before any of them is used.
//
//   Json arguments = checked_arguments(tool["inputSchema"], {{"code", 123}});
//   // throws InvalidArgument "code must be a string"
//
// A member the schema does not declare, or a value of another type, is an
// InvalidArgument naming the argument. Integers and switches given as text
// ("12", "yes") are read as what they say. A null member is kept: null is
// no integer (InvalidArgument), a false switch, and for any other type a
// value passed on as none, so a default applies only to an absent member.
// Required members are left to the tool. Stateless.
#pragma once

#include "brevane/mcp/tools.h"

namespace brevane::mcp {

// The arguments with integers and switches in their JSON types.
Json checked_arguments(const Json& input_schema, const Json& arguments);

}  // namespace brevane::mcp
