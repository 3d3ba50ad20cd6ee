# Client-side foundations: result records with bounded feedback, and the
# client configuration with its credential store. Clients reach the services
# over HTTP only, so neither links a service target.
brevane_module(brevane_records brevane/records DEPS brevane_text brevane_runtime)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
brevane_module(brevane_config brevane/config
  DEPS brevane_discovery brevane_net_app brevane_process brevane_runtime brevane_text PkgConfig::LIBSECRET)
if(BREVANE_BUILD_TESTS)
  add_executable(client_foundations_link_alone tests/brevane/config/links_alone_main.cpp)
  target_link_libraries(client_foundations_link_alone PRIVATE brevane_config brevane_records)
  set_target_properties(client_foundations_link_alone PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ClientFoundations.LinkWithoutServices COMMAND client_foundations_link_alone)
endif()
