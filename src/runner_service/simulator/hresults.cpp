/*
 * Turns an HRESULT into the message text that stands beside the number in an error answer, through
 * one switch that keeps no state.
 */
#include "runner_service/simulator/hresults.h"

namespace runner_service::simulator {

std::string hresult_message(std::int32_t hresult) {
  switch (hresult) {
    case E_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation.";
    case E_ACCESSDENIED: return "Access is denied.";
    case E_NOINTERFACE: return "No such interface supported";
    case DISP_E_MEMBERNOTFOUND: return "Member not found.";
    case DISP_E_TYPEMISMATCH: return "Type mismatch.";
    case DISP_E_BADINDEX: return "Invalid index.";
    case DISP_E_BADPARAMCOUNT: return "Invalid number of parameters.";
    case CO_E_CLASSSTRING: return "Invalid class string";
    case CO_E_SERVER_EXEC_FAILURE: return "Server execution failed";
    case RPC_E_DISCONNECTED: return "The object invoked has disconnected from its clients.";
    case RPC_E_TIMEOUT: return "This operation returned because the timeout period expired.";
    // E_FAIL has no case of its own and ends here as well, so each value yields a text and none
    // comes back empty.
    default: return "Unspecified error";
  }
}

}  // namespace runner_service::simulator
