// The MCP tool server: JSON-RPC 2.0 over standard input and output, tools
// only, one message at a time.
//
//   brevane-runtime brevane.mcp_server      (an agent host starts it)
//
// handle_jsonrpc answers "initialize", "ping", "tools/list" and
// "tools/call"; notifications get no reply; failures become JSON-RPC errors
// (-32601 for an unknown method, -32602 for tools/call params that are no
// object or lack a string name, -32603 otherwise). A tool's own failures,
// a file it cannot read among them, are tool results with isError. serve() runs the loop
// until the input ends (0) or the output is gone (1, with a line on standard
// error); a message that is no request is answered with id null and the
// reader's error (framing.h), and the loop goes on.
#pragma once

#include "brevane/mcp/framing.h"
#include "brevane/mcp/tools.h"

#include <functional>
#include <memory>
#include <optional>

namespace brevane::mcp {

// Protocol revisions whose messages these tools serve unchanged, oldest first.
inline const std::vector<std::string> PROTOCOL_VERSIONS = {"2024-11-05", "2025-03-26", "2025-06-18"};

// Makes the backend of one tool call (a fresh client each time).
using BackendFactory = std::function<std::unique_ptr<ToolBackend>()>;

std::optional<Json> handle_jsonrpc(const Json& message, const BackendFactory& make_backend);
// The answer to what the reader could not take as a request.
Json rejection_reply(const Rejection& rejection);

int serve(int in_fd, int out_fd, const BackendFactory& make_backend);

}  // namespace brevane::mcp
