# The launcher (component serve.run_server, and runner_service.app): the
# composition root above both services. It serves the context service, the
# live runner or both in one process, publishes them in the discovery file
# and withdraws the process's secrets. Neither service links it.
brevane_module(launcher launcher
  DEPS serve_http runner_live runner_app runner_config runner_worker brevane_net brevane_discovery serve_foundation
       brevane_runtime brevane_text)
if(BREVANE_BUILD_TESTS)
  # The end-to-end tests start the runtime.
  add_dependencies(launcher_tests brevane-runtime zuraza-simulator)
  target_link_libraries(launcher_tests PRIVATE brevane_process brevane_net)
  # Links every library of the serve package in whole and no runner target,
  # so the build fails as soon as a file of serve/ comes to need the runner.
  set(serve_libraries serve_http serve_context serve_grounding serve_compiler serve_retrieval serve_graph
      serve_index serve_gost serve_model_server serve_python serve_foundation)
  set(whole_serve "")
  foreach(lib ${serve_libraries})
    list(APPEND whole_serve "$<TARGET_FILE:${lib}>")
  endforeach()
  add_executable(serve_links_alone tests/serve/http/links_alone_main.cpp)
  target_link_libraries(serve_links_alone PRIVATE
    "-Wl,--whole-archive" ${whole_serve} "-Wl,--no-whole-archive" ${serve_libraries})
  set_target_properties(serve_links_alone PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ContextService.LinksAndServesWithoutTheRunner COMMAND serve_links_alone)
endif()
