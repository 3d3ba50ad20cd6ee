// The simulator's fault switches, so that every failure path of the runner
// can be exercised against a real process: the application absent, slow to
// attach, hanging on every call, refusing to close documents, failing Add,
// or lagging the active document behind an Add.
//
//   ZURAZA_SIM_HANG_S=5            environment of whoever starts the simulator
//   {"hang_s": 5}                  <state_dir>/faults.json, read on every call
//
// A key of the file overrides the variable of the same switch. Plain values;
// read_faults is safe from any thread.
#pragma once

#include "brevane/runtime/environment.h"

#include <filesystem>
#include <string>

namespace runner_service::simulator {

struct Faults {
  bool absent = false;         // ZURAZA_SIM_ABSENT / "absent": no application registered
  double attach_delay_s = 0;   // ZURAZA_SIM_ATTACH_DELAY_S / "attach_delay_s"
  double hang_s = 0;           // ZURAZA_SIM_HANG_S / "hang_s": every call waits this long first
  // ZURAZA_SIM_REFUSE_CLOSE / "refuse_close": Close fails, for every document
  // or, when the value is a document name, for that document only.
  bool refuse_close = false;
  std::string refuse_close_only;
  bool fail_add = false;       // ZURAZA_SIM_FAIL_ADD / "fail_add": Documents.Add fails
  int active_lag = 0;          // ZURAZA_SIM_ACTIVE_LAG / "active_lag": reads of ActiveDocument that stay empty after an Add
};

// The switches from `env`, then overridden by the file when it exists and
// holds a JSON object (a file that does not parse is ignored).
Faults read_faults(const brevane::runtime::EnvLookup& env, const std::filesystem::path& faults_file);

}  // namespace runner_service::simulator
