// How the simulated application refuses a request: a Refusal carries the
// error answer that World::handle returns in place of a result.
//
//   if (i >= count) com_fail(DISP_E_BADINDEX);
#pragma once

#include "runner_service/simulator/hresults.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace runner_service::simulator {

struct Refusal {
  nlohmann::ordered_json body;
};

[[noreturn]] inline void com_fail(std::int32_t hresult) {
  throw Refusal{{{"ok", false}, {"error", "com"}, {"hresult", hresult}, {"message", hresult_message(hresult)}}};
}

}  // namespace runner_service::simulator
