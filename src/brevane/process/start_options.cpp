/*
 * Builds the policy's flags and hidden start-up record, then lays them over a caller's options.
 * Flags combine bit by bit, whereas the start-up record is taken whole from one side.
 */
#include "brevane/process/start_options.h"

namespace brevane::process_manager {

StartupInfo windows_hidden_startupinfo() {
  StartupInfo info;
  info.dwFlags |= STARTF_USESHOWWINDOW;
  info.wShowWindow = SW_HIDE;
  return info;
}

StartOptions hidden_kwargs(bool new_process_group) {
  StartOptions options;
  options.creationflags = CREATE_NO_WINDOW | (new_process_group ? CREATE_NEW_PROCESS_GROUP : 0);
  options.startupinfo = windows_hidden_startupinfo();
  return options;
}

StartOptions merge_hidden(const StartOptions& kwargs, HiddenPolicy policy) {
  StartOptions merged = kwargs;
  if (!policy.hide_window) return merged;
  const StartOptions hidden = hidden_kwargs(policy.new_process_group);
  // Unset flags count as 0. The right-hand dereference relies on hidden_kwargs setting
  // creationflags for either argument.
  merged.creationflags = merged.creationflags.value_or(0) | *hidden.creationflags;
  if (!merged.startupinfo) merged.startupinfo = hidden.startupinfo;
  return merged;
}

bool starts_process_group(const StartOptions& options) {
  return options.creationflags && (*options.creationflags & CREATE_NEW_PROCESS_GROUP) != 0;
}

}  // namespace brevane::process_manager
