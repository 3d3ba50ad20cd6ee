# The tray: supervisor, status presentation and icon, the message loop and
# its shells, the Tk status window and the tray's entry.
pkg_check_modules(TK REQUIRED IMPORTED_TARGET tk)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
brevane_module(brevane_tray brevane/tray
  DEPS brevane_orchestration brevane_config brevane_discovery brevane_process brevane_runtime PkgConfig::TK PkgConfig::APPINDICATOR
       nlohmann_json::nlohmann_json Threads::Threads)
target_link_libraries(brevane_cli PUBLIC brevane_tray)
if(BREVANE_BUILD_TESTS)
  add_dependencies(brevane_tray_tests brevane-runtime)
  target_link_libraries(brevane_tray_tests PRIVATE brevane_net_server brevane_process)
endif()
