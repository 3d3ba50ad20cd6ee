# The tray: supervisor, status presentation and icon, the message loop and
# its shells, the Tk status window and the tray's entry.
# GTK, the indicator library and Tk are loaded when the tray or the status
# window opens (brevane/desktop): their headers, and Tcl's and Tk's static
# stub libraries, which fill the stub tables from the loaded libraries.
pkg_check_modules(TK REQUIRED tk)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
find_library(BREVANE_TCL_STUB NAMES libtclstub8.6.a REQUIRED)
find_library(BREVANE_TK_STUB NAMES libtkstub8.6.a REQUIRED)
brevane_module(brevane_tray brevane/tray
  DEPS brevane_orchestration brevane_config brevane_desktop brevane_discovery brevane_process brevane_runtime
       nlohmann_json::nlohmann_json Threads::Threads)
target_include_directories(brevane_tray SYSTEM PRIVATE ${TK_INCLUDE_DIRS} ${APPINDICATOR_INCLUDE_DIRS})
target_compile_options(brevane_tray PRIVATE ${APPINDICATOR_CFLAGS_OTHER})
target_link_libraries(brevane_tray PRIVATE ${BREVANE_TK_STUB} ${BREVANE_TCL_STUB})
target_link_libraries(brevane_cli PUBLIC brevane_tray)
if(BREVANE_BUILD_TESTS)
  add_dependencies(brevane_tray_tests brevane-runtime)
  # The desktop tests read the tray's icon and menu through GIO and GdkPixbuf themselves.
  target_link_libraries(brevane_tray_tests PRIVATE brevane_net_server brevane_process PkgConfig::APPINDICATOR)
endif()
