# The type-library reader, the ZURAZA simulator, the COM client stand-in and
# the runner's ZURAZA connection.
brevane_module(brevane_typelib brevane/typelib DEPS brevane_text)
find_program(BREVANE_WIDL widl)
if(BREVANE_BUILD_TESTS AND TARGET brevane_typelib_tests)
  target_compile_definitions(brevane_typelib_tests PRIVATE
    BREVANE_WIDL="$<IF:$<BOOL:${BREVANE_WIDL}>,${BREVANE_WIDL},>"
    BREVANE_PYTHON="${Python3_EXECUTABLE}")
endif()
