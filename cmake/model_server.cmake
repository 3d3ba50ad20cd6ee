# The local model server integration: the client and launcher
# (serve.llama_server), the model prefetcher and the llama.cpp installer,
# and the fake llama-server and release archives the tests run them against.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBZIP REQUIRED libzip)

brevane_module(serve_model_server serve/model_server
  DEPS brevane_discovery brevane_net_client brevane_process brevane_runtime brevane_text nlohmann_json::nlohmann_json
       Threads::Threads)
# The dense retrieval backends embed through the client and keep their
# vector cache in NPY/NPZ files (libzip is loaded with the first: headers only).
target_link_libraries(serve_retrieval PUBLIC serve_model_server brevane_runtime)
target_include_directories(serve_retrieval SYSTEM PRIVATE ${LIBZIP_INCLUDE_DIRS})
brevane_module(scripts_prefetch_model scripts/prefetch_model
  DEPS serve_model_server brevane_net_client brevane_process brevane_runtime brevane_text Threads::Threads)
# libarchive is loaded when a release is unpacked (archive.cpp): headers only.
brevane_module(scripts_bootstrap_llamacpp scripts/bootstrap_llamacpp
  DEPS serve_model_server brevane_net_client brevane_process brevane_runtime brevane_text
       OpenSSL::Crypto nlohmann_json::nlohmann_json)
target_include_directories(scripts_bootstrap_llamacpp SYSTEM PRIVATE ${LIBARCHIVE_INCLUDE_DIRS})

if(BREVANE_BUILD_TESTS)
  # A stand-in llama-server on loopback: the real command line, /health,
  # /v1/embeddings with deterministic vectors, chat completions.
  add_executable(fake_llama_server tests/fakes/fake_llama_server.cpp)
  target_link_libraries(fake_llama_server PRIVATE brevane_net_server brevane_net_app brevane_text)
  set_target_properties(fake_llama_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Helpers of the tests: the fake started on a free port, test archives.
  add_library(model_server_testing STATIC tests/fakes/fake_servers.cpp tests/fakes/test_archives.cpp)
  target_include_directories(model_server_testing PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(model_server_testing PUBLIC brevane_testing brevane_process brevane_net PkgConfig::LIBARCHIVE)
  target_compile_definitions(model_server_testing PUBLIC FAKE_LLAMA_SERVER_EXE="$<TARGET_FILE:fake_llama_server>")
  foreach(area serve_model_server scripts_prefetch_model scripts_bootstrap_llamacpp serve_retrieval serve_http)
    if(TARGET ${area}_tests)
      add_dependencies(${area}_tests fake_llama_server)
      target_link_libraries(${area}_tests PRIVATE model_server_testing)
    endif()
  endforeach()
  foreach(area serve_model_server scripts_prefetch_model scripts_bootstrap_llamacpp)
    if(TARGET ${area}_tests)
      add_dependencies(${area}_tests brevane-runtime)
    endif()
  endforeach()
endif()

# Dense retrieval benchmarks against the fake llama-server
# (build/bench/bench_dense; needs the test build for the fake).
if(BREVANE_BUILD_BENCHMARKS AND BREVANE_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/bench/dense_bench.cpp)
  find_package(benchmark REQUIRED)
  add_executable(bench_dense bench/dense_bench.cpp)
  target_link_libraries(bench_dense PRIVATE bench_large_kb serve_retrieval brevane_net brevane_process benchmark::benchmark)
  target_compile_definitions(bench_dense PRIVATE FAKE_LLAMA_SERVER_EXE="$<TARGET_FILE:fake_llama_server>")
  set_target_properties(bench_dense PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(bench_dense fake_llama_server)
endif()
