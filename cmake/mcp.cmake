# The MCP tool server over standard input and output: framing, JSON-RPC
# dispatch and the tools, which call the client library through an interface.
brevane_module(brevane_mcp brevane/mcp DEPS brevane_client brevane_records brevane_process brevane_runtime brevane_text)
if(BREVANE_BUILD_TESTS)
  # The end-to-end tests start the real runtime.
  add_dependencies(brevane_mcp_tests brevane-runtime)
  target_link_libraries(brevane_mcp_tests PRIVATE brevane_process)
endif()
