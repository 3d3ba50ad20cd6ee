// The HRESULTs the simulated application answers with, as signed 32-bit
// values, and their system message texts.
//
//   hresult_message(DISP_E_TYPEMISMATCH)  -> "Type mismatch."
#pragma once

#include <cstdint>
#include <string>

namespace runner_service::simulator {

inline constexpr std::int32_t E_FAIL = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t E_OUTOFMEMORY = static_cast<std::int32_t>(0x8007000E);
inline constexpr std::int32_t E_ACCESSDENIED = static_cast<std::int32_t>(0x80070005);
inline constexpr std::int32_t E_NOINTERFACE = static_cast<std::int32_t>(0x80004002);
inline constexpr std::int32_t DISP_E_MEMBERNOTFOUND = static_cast<std::int32_t>(0x80020003);
inline constexpr std::int32_t DISP_E_TYPEMISMATCH = static_cast<std::int32_t>(0x80020005);
inline constexpr std::int32_t DISP_E_BADINDEX = static_cast<std::int32_t>(0x8002000B);
inline constexpr std::int32_t DISP_E_BADPARAMCOUNT = static_cast<std::int32_t>(0x8002000E);
inline constexpr std::int32_t CO_E_CLASSSTRING = static_cast<std::int32_t>(0x800401F3);
inline constexpr std::int32_t CO_E_SERVER_EXEC_FAILURE = static_cast<std::int32_t>(0x80080005);
inline constexpr std::int32_t RPC_E_DISCONNECTED = static_cast<std::int32_t>(0x80010108);
inline constexpr std::int32_t RPC_E_TIMEOUT = static_cast<std::int32_t>(0x8001011F);

// "Unspecified error" for any HRESULT not listed above.
std::string hresult_message(std::int32_t hresult);

}  // namespace runner_service::simulator
