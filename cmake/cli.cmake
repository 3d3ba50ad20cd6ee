# The command line's local modules: built-in documentation and event-log
# analytics with its HTML dashboard.
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
brevane_module(brevane_cli brevane/cli
  DEPS brevane_orchestration brevane_config brevane_install scripts_promote_runs brevane_text)
target_include_directories(brevane_cli PRIVATE ${CLI11_INCLUDE_DIR})
# The `brevane` command of the application folder is a link to the runtime,
# which runs its command-line component when started under that name, so a
# user types `brevane status` and no shell starts first.
file(REMOVE ${BREVANE_APP_DIR}/brevane)
file(CREATE_LINK brevane-runtime/brevane-runtime ${BREVANE_APP_DIR}/brevane SYMBOLIC)
if(BREVANE_BUILD_TESTS)
  # The command tests start the real `brevane` command.
  add_dependencies(brevane_cli_tests brevane-runtime)
  target_link_libraries(brevane_cli_tests PRIVATE brevane_process brevane_net_client)
endif()
