# Service orchestration: health probes, managed service processes, bring-up
# and tear-down. A client layer: it reaches the services only over HTTP.
brevane_module(brevane_orchestration brevane/orchestration
  DEPS brevane_config brevane_net_client brevane_discovery brevane_process brevane_runtime brevane_text)
if(BREVANE_BUILD_TESTS)
  target_link_libraries(brevane_orchestration_tests PRIVATE brevane_net_server)
endif()
