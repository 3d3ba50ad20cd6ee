# The knowledge-base reader and the warm C# compiler.

# The warm C# compiler: csharp_compile_helper.exe in the runtime folder,
# beside brevane-runtime (so every application folder that links the runtime
# folder has it), compiled with mcs against Mono's own compiler assembly,
# which the toolchain keeps running for the compiles that would otherwise
# each start the same mcs.
find_program(BREVANE_MONO NAMES mono)
get_filename_component(brevane_csc_name "${BREVANE_CSHARP_COMPILER}" NAME)
if(BREVANE_MONO AND brevane_csc_name STREQUAL "mcs")
  find_file(BREVANE_MCS_ASSEMBLY mcs.exe PATHS /usr/lib/mono/4.5 NO_DEFAULT_PATH)
endif()
if(BREVANE_MCS_ASSEMBLY)
  set(BREVANE_COMPILE_HELPER ${BREVANE_APP_DIR}/brevane-runtime/csharp_compile_helper.exe)
  set(brevane_helper_source ${CMAKE_SOURCE_DIR}/src/serve/compiler/csharp/compile_helper.cs)
  add_custom_command(OUTPUT ${BREVANE_COMPILE_HELPER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BREVANE_APP_DIR}/brevane-runtime
    COMMAND ${BREVANE_CSHARP_COMPILER} -nologo -target:exe -r:${BREVANE_MCS_ASSEMBLY}
            -out:${BREVANE_COMPILE_HELPER} ${brevane_helper_source}
    DEPENDS ${brevane_helper_source}
    COMMENT "Building the warm C# compiler helper" VERBATIM)
  add_custom_target(csharp_compile_helper ALL DEPENDS ${BREVANE_COMPILE_HELPER})
  add_dependencies(serve_compiler csharp_compile_helper)
  # Only compiles by this mcs go to the helper, which loads the same compiler.
  target_compile_definitions(serve_compiler PRIVATE BREVANE_MCS_WRAPPER="${BREVANE_CSHARP_COMPILER}")
  if(BREVANE_BUILD_TESTS)
    target_compile_definitions(serve_compiler_tests PRIVATE
      BREVANE_COMPILE_HELPER="${BREVANE_COMPILE_HELPER}" BREVANE_MCS="${BREVANE_CSHARP_COMPILER}")
  endif()
endif()

# Knowledge-base lines are parsed with simdjson.
find_package(simdjson REQUIRED)
target_link_libraries(serve_foundation PRIVATE simdjson::simdjson)
