# The command line's local modules: built-in documentation and event-log
# analytics with its HTML dashboard.
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
brevane_module(brevane_cli brevane/cli DEPS brevane_text)
target_include_directories(brevane_cli PRIVATE ${CLI11_INCLUDE_DIR})
