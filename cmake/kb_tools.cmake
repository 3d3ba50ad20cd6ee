# Knowledge-base build tools: the shared command-line and output-file
# support, the Parquet writer, and one executable per tool in build/.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

brevane_module(scripts_tool_support scripts/tool_support DEPS brevane_text)
brevane_module(scripts_parquet scripts/parquet DEPS scripts_tool_support PkgConfig::ZSTD)
# The Parquet read-back tests install an independent reader from npm here.
set(BREVANE_NPM_PREFIX ${CMAKE_BINARY_DIR}/npm/parquet-reader)
if(BREVANE_BUILD_TESTS)
  target_link_libraries(scripts_parquet_tests PRIVATE brevane_process)
  target_compile_definitions(scripts_parquet_tests PRIVATE BREVANE_NPM_PREFIX="${BREVANE_NPM_PREFIX}")
endif()

# brevane_tool(EXE MODULE): the executable build/EXE from src/scripts/DIR/main/EXE.cpp,
# linked to the tool's library; its tests learn the path as <EXE>_EXE.
function(brevane_tool exe module dir)
  add_executable(${exe} ${CMAKE_SOURCE_DIR}/src/scripts/${dir}/main/${exe}.cpp)
  target_link_libraries(${exe} PRIVATE ${module})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(BREVANE_BUILD_TESTS AND TARGET ${module}_tests)
    add_dependencies(${module}_tests ${exe})
    string(TOUPPER ${exe} exe_upper)
    target_compile_definitions(${module}_tests PRIVATE ${exe_upper}_EXE="$<TARGET_FILE:${exe}>")
  endif()
endfunction()

# Columnar export (build/build_parquet).
brevane_module(scripts_build_parquet scripts/build_parquet
  DEPS scripts_parquet scripts_tool_support serve_foundation brevane_runtime brevane_text)
brevane_tool(build_parquet scripts_build_parquet build_parquet)
if(BREVANE_BUILD_TESTS)
  target_link_libraries(scripts_build_parquet_tests PRIVATE brevane_process)
  target_compile_definitions(scripts_build_parquet_tests PRIVATE BREVANE_NPM_PREFIX="${BREVANE_NPM_PREFIX}")
endif()

# Application-constants builder and checker (build/build_app_kb).
brevane_module(scripts_build_app_kb scripts/build_app_kb
  DEPS scripts_tool_support serve_foundation brevane_runtime brevane_text)
if(BREVANE_BUILD_TESTS)
  target_link_libraries(scripts_build_app_kb_tests PRIVATE brevane_process)
endif()
brevane_tool(build_app_kb scripts_build_app_kb build_app_kb)

# Promotion of live runs (library for `brevane promote-runs`, and
# build/promote_runs_to_validation).
brevane_module(scripts_promote_runs scripts/promote_runs
  DEPS scripts_tool_support serve_foundation brevane_text)
if(BREVANE_BUILD_TESTS)
  target_link_libraries(scripts_promote_runs_tests PRIVATE brevane_process)
endif()
brevane_tool(promote_runs_to_validation scripts_promote_runs promote_runs)

# The two type-library tools (build/extract_tlb_relations,
# build/extract_build_surface) over the MSFT reader.
brevane_module(scripts_typelib_tools scripts/typelib_tools
  DEPS scripts_tool_support brevane_install brevane_runtime brevane_text OpenSSL::Crypto)
brevane_module(scripts_extract_tlb_relations scripts/extract_tlb_relations
  DEPS scripts_typelib_tools brevane_typelib brevane_text)
brevane_module(scripts_extract_build_surface scripts/extract_build_surface
  DEPS scripts_typelib_tools brevane_typelib brevane_text)
foreach(tool extract_tlb_relations extract_build_surface)
  if(BREVANE_BUILD_TESTS AND TARGET scripts_${tool}_tests)
    target_link_libraries(scripts_${tool}_tests PRIVATE brevane_process)
    target_compile_definitions(scripts_${tool}_tests PRIVATE
      BREVANE_WIDL="$<IF:$<BOOL:${BREVANE_WIDL}>,${BREVANE_WIDL},>" BREVANE_PYTHON="${Python3_EXECUTABLE}")
  endif()
  brevane_tool(${tool} scripts_${tool} ${tool})
endforeach()
