# The command line's local modules: built-in documentation and event-log
# analytics with its HTML dashboard.
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
brevane_module(brevane_cli brevane/cli
  DEPS brevane_orchestration brevane_config brevane_install scripts_promote_runs brevane_text)
target_include_directories(brevane_cli PRIVATE ${CLI11_INCLUDE_DIR})
# The `brevane` command of the application folder runs the runtime's
# command-line component, so a user types `brevane status`.
file(WRITE ${BREVANE_APP_DIR}/brevane
  "#!/bin/sh\n# The brevane command line of this application folder.\n"
  "exec \"$(dirname \"$(readlink -f \"$0\")\")/brevane-runtime/brevane-runtime\" brevane.__main__ \"$@\"\n")
file(CHMOD ${BREVANE_APP_DIR}/brevane PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
if(BREVANE_BUILD_TESTS)
  # The command tests start the real `brevane` command.
  add_dependencies(brevane_cli_tests brevane-runtime)
  target_link_libraries(brevane_cli_tests PRIVATE brevane_process brevane_net_client)
endif()
