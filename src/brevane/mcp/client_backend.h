// The tools' operations through the client library: a fresh Client per tool
// call, so every call resolves the configuration and the services' addresses
// anew. The client's BrevaneError becomes a ToolCallError with the service's
// error body as payload.
//
//   serve(STDIN_FILENO, frames_fd, make_client_backend);
#pragma once

#include "brevane/mcp/tools.h"

#include <memory>

namespace brevane::mcp {

// Builds the client; a failure to build it (a broken configuration file) is
// not a tool error and reaches the JSON-RPC layer.
std::unique_ptr<ToolBackend> make_client_backend();

}  // namespace brevane::mcp
