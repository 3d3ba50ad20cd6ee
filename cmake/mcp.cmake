# The MCP tool server over standard input and output: framing, JSON-RPC
# dispatch and the tools, which call the client library through an interface.
brevane_module(brevane_mcp brevane/mcp DEPS brevane_client brevane_records brevane_process brevane_runtime brevane_text)
