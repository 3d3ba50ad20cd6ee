# The live runner: settings, records, the run supervisor, the job worker,
# the worker child and the runner's HTTP application. None of these link the
# context service's upper layers; the launcher (launcher.cmake) links both.
brevane_module(runner_config runner_service/config DEPS serve_foundation brevane_runtime brevane_text)
brevane_module(runner_protocol runner_service/protocol DEPS brevane_net_wire)
brevane_module(runner_supervisor runner_service/supervisor DEPS brevane_text nlohmann_json::nlohmann_json)
# The kernel's confinement of worker children: libseccomp, Landlock, limits.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
brevane_module(runner_confinement runner_service/confinement
  DEPS brevane_process nlohmann_json::nlohmann_json PkgConfig::SECCOMP)
brevane_module(runner_worker runner_service/worker DEPS runner_confinement brevane_process brevane_runtime brevane_text)
brevane_module(runner_app runner_service/app
  DEPS runner_config runner_protocol runner_supervisor runner_worker brevane_net serve_foundation brevane_text)
# The worker child component and the runner's real outside world.
brevane_module(runner_worker_child runner_service/worker_child
  DEPS runner_worker runner_confinement runner_service_com runner_python_code runner_service_zuraza serve_python brevane_embedded_python brevane_text)
brevane_module(runner_live runner_service/live
  DEPS runner_app runner_worker runner_confinement runner_service_zuraza runner_service_com brevane_install serve_foundation)
if(BREVANE_BUILD_TESTS)
  foreach(t runner_worker_child_tests runner_live_tests)
    if(TARGET ${t})
      add_dependencies(${t} brevane-runtime zuraza-simulator)
      target_link_libraries(${t} PRIVATE runner_service_com brevane_net)
    endif()
  endforeach()
endif()
if(BREVANE_BUILD_TESTS AND TARGET runner_live_tests)
  # A worker child with all of the interpreter's builtins, started by the
  # tests of the kernel's walls in place of the runtime (never shipped).
  add_executable(full_python_worker_child tests/runner_service/live/full_python_worker_child.cpp)
  target_link_libraries(full_python_worker_child PRIVATE runner_worker_child brevane_runtime)
  set_target_properties(full_python_worker_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(runner_live_tests full_python_worker_child)
  target_compile_definitions(runner_live_tests PRIVATE FULL_PYTHON_CHILD="$<TARGET_FILE:full_python_worker_child>")
endif()
# The builtin whitelist's source form and the blocking worker entry.
brevane_module(runner_sandbox runner_service/sandbox DEPS runner_worker serve_python)
