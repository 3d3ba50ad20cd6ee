# libFuzzer targets under fuzz/, one per parser of outside input. Built only
# with -DBREVANE_FUZZ=ON by clang++, into a build folder of their own
# (tools/fuzz.sh), where all code is compiled with the fuzzer's coverage.
option(BREVANE_FUZZ "Build the libFuzzer targets in fuzz/ (clang++ only)" OFF)
if(BREVANE_FUZZ)
  # brevane_fuzz_target(NAME DEPS targets...): fuzz/NAME_fuzz.cpp -> fuzz/fuzz_NAME
  function(brevane_fuzz_target name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}_fuzz.cpp)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endfunction()
  brevane_fuzz_target(multipart DEPS brevane_net_wire)
  brevane_fuzz_target(url DEPS brevane_net_wire brevane_text)
  brevane_fuzz_target(json_body DEPS brevane_net_wire brevane_text)
  brevane_fuzz_target(json_lines DEPS serve_foundation)
  brevane_fuzz_target(mcp_framing DEPS brevane_mcp)
endif()
