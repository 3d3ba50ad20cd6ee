# The type-library reader, the ZURAZA simulator, the COM client stand-in and
# the runner's ZURAZA connection.
brevane_module(brevane_typelib brevane/typelib DEPS brevane_text)
# Debian installs widl as widl-stable, with the tool itself under /usr/lib/wine.
find_program(BREVANE_WIDL NAMES widl widl-stable PATHS /usr/lib/wine)
if(BREVANE_BUILD_TESTS AND TARGET brevane_typelib_tests)
  target_compile_definitions(brevane_typelib_tests PRIVATE
    BREVANE_WIDL="$<IF:$<BOOL:${BREVANE_WIDL}>,${BREVANE_WIDL},>"
    BREVANE_PYTHON="${Python3_EXECUTABLE}")
endif()

# The ZURAZA simulator (its own process, build/brevane-runtime/zuraza-simulator)
# and the COM client stand-in that starts and talks to it.
brevane_module(runner_service_simulator runner_service/simulator
  DEPS brevane_process brevane_runtime brevane_text nlohmann_json::nlohmann_json Threads::Threads)
add_executable(zuraza-simulator src/runner_service/simulator/main/zuraza_simulator.cpp)
target_link_libraries(zuraza-simulator PRIVATE runner_service_simulator)
set_target_properties(zuraza-simulator PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BREVANE_APP_DIR}/brevane-runtime)
# The runtime's own Python sources, compiled once by the build.
brevane_module(runner_python_code runner_service/python_code DEPS serve_python brevane_embedded_python)
add_executable(compile_python_sources src/runner_service/python_code/main/compile_python_sources.cpp
  src/runner_service/com/python_sources.cpp)
target_include_directories(compile_python_sources PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(compile_python_sources PRIVATE serve_python nlohmann_json::nlohmann_json)
set(BREVANE_COMPILED_SOURCES ${CMAKE_BINARY_DIR}/generated/compiled_sources.cpp)
add_custom_command(OUTPUT ${BREVANE_COMPILED_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  # A sanitizer build checks the tool for leaks too; its interpreter is never
  # finalized, as the runtime's, so the same suppressions apply.
  COMMAND ${CMAKE_COMMAND} -E env LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tools/sanitize/lsan.supp:print_suppressions=0
          $<TARGET_FILE:compile_python_sources> ${BREVANE_COMPILED_SOURCES}
  DEPENDS compile_python_sources
  COMMENT "Compiling the runtime's Python sources")
target_sources(runner_python_code PRIVATE ${BREVANE_COMPILED_SOURCES})
brevane_module(runner_service_com runner_service/com
  DEPS runner_service_simulator runner_python_code serve_python brevane_process brevane_runtime brevane_text brevane_embedded_python)
# The Python-level guard of agent code in the worker child.
brevane_module(runner_guard runner_service/guard DEPS serve_python brevane_embedded_python)
brevane_module(runner_service_zuraza runner_service/zuraza
  DEPS runner_guard runner_service_com brevane_typelib brevane_install serve_python brevane_text)
if(BREVANE_BUILD_TESTS)
  foreach(t runner_service_com_tests runner_service_zuraza_tests runner_service_simulator_tests)
    if(TARGET ${t})
      add_dependencies(${t} zuraza-simulator brevane-runtime)
    endif()
  endforeach()
  if(TARGET runner_service_simulator_tests)
    # The server tests reach the simulator through the client's helpers, the
    # memory tests through a real runner over HTTP.
    target_link_libraries(runner_service_simulator_tests PRIVATE runner_service_com brevane_net)
  endif()
endif()

# The COM client's cost per call against the simulator (build/bench/bench_com_client).
if(BREVANE_BUILD_BENCHMARKS AND EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
  find_package(benchmark REQUIRED)
  add_executable(bench_com_client bench/com_client_bench.cpp)
  target_link_libraries(bench_com_client PRIVATE runner_service_com benchmark::benchmark)
  target_compile_definitions(bench_com_client PRIVATE
    BREVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BREVANE_APP_DIR="${BREVANE_APP_DIR}")
  set_target_properties(bench_com_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(bench_com_client zuraza-simulator brevane-runtime)
endif()
