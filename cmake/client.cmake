# The client library: transport with autostart, response cache, every
# service call, self-healing live runs and the check pipeline. A client
# layer: it reaches the services over HTTP only and links no service.
brevane_module(brevane_client brevane/client
  DEPS brevane_orchestration brevane_config brevane_records brevane_net_client brevane_net_wire brevane_text)
if(BREVANE_BUILD_TESTS AND TARGET brevane_client_tests)
  # Fakes are served by the HTTP core; integration tests start the runtime.
  target_link_libraries(brevane_client_tests PRIVATE brevane_net_server brevane_net_app)
  # The live tests stop the ZURAZA simulator their runs started.
  target_link_libraries(brevane_client_tests PRIVATE runner_service_com)
  # The client's copy of the setup step names is checked against the runner's.
  target_link_libraries(brevane_client_tests PRIVATE runner_protocol)
  add_dependencies(brevane_client_tests brevane-runtime)
endif()
if(BREVANE_BUILD_BENCHMARKS)
  # Symbol lookups through the client, cached and uncached, beside a raw GET
  # (build/bench/bench_client).
  find_package(benchmark REQUIRED)
  add_executable(bench_client bench/client_bench.cpp)
  target_link_libraries(bench_client PRIVATE brevane_client brevane_net_server brevane_net_app benchmark::benchmark)
  set_target_properties(bench_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
# The command line's service-backed commands go through the client.
target_link_libraries(brevane_cli PUBLIC brevane_client)
if(BREVANE_BUILD_TESTS)
  # The command tests answer the command line from scripted services.
  target_link_libraries(brevane_cli_tests PRIVATE brevane_net_server brevane_net_app)
endif()
