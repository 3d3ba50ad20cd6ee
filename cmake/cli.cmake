# The command line's local modules: built-in documentation and event-log
# analytics with its HTML dashboard.
brevane_module(brevane_cli brevane/cli DEPS brevane_text)
