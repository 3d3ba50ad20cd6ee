// The runtime component brevane.mcp_server: serves MCP on standard input and
// output. Standard output carries protocol frames only: the server keeps the
// real output for its frames and points descriptor 1 at standard error, so
// nothing else in the process, or any child it starts, can write there.
//
//   brevane-runtime brevane.mcp_server    # dispatches here; the exit status is returned
#pragma once

namespace brevane::mcp {

int stdio_main();

}  // namespace brevane::mcp
