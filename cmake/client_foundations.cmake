# Client-side foundations: result records with bounded feedback, and the
# client configuration with its credential store. Clients reach the services
# over HTTP only, so neither links a service target.
brevane_module(brevane_records brevane/records DEPS brevane_text brevane_runtime)
# The desktop libraries (GLib, GIO, libsecret, GTK, the indicator library,
# Tk) are loaded at run time by the components that use them, never linked:
# their headers only, so no other component maps them.
pkg_check_modules(GIO REQUIRED gio-2.0)
pkg_check_modules(LIBSECRET REQUIRED libsecret-1)
brevane_module(brevane_desktop brevane/desktop DEPS brevane_runtime)
target_include_directories(brevane_desktop SYSTEM PUBLIC ${GIO_INCLUDE_DIRS})
if(BREVANE_BUILD_TESTS)
  # Reads the maps of the real runtime's components while they work.
  add_dependencies(brevane_desktop_tests brevane-runtime)
  target_link_libraries(brevane_desktop_tests PRIVATE brevane_orchestration brevane_process)
endif()
brevane_module(brevane_config brevane/config
  DEPS brevane_desktop brevane_discovery brevane_net_app brevane_process brevane_runtime brevane_text)
target_include_directories(brevane_config SYSTEM PRIVATE ${LIBSECRET_INCLUDE_DIRS})
if(BREVANE_BUILD_TESTS)
  add_executable(client_foundations_link_alone tests/brevane/config/links_alone_main.cpp)
  target_link_libraries(client_foundations_link_alone PRIVATE brevane_config brevane_records)
  set_target_properties(client_foundations_link_alone PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ClientFoundations.LinkWithoutServices COMMAND client_foundations_link_alone)
endif()
