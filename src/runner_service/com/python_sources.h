// The Python source of the COM client stand-in's pure-Python modules; the
// native part is the module _zuraza_com (python_modules.cpp).
#pragma once

namespace runner_service::com {

extern const char* const PYWINTYPES_SOURCE;
extern const char* const PYTHONCOM_SOURCE;
extern const char* const WIN32COM_SOURCE;
extern const char* const WIN32COM_CLIENT_SOURCE;
extern const char* const WIN32COM_GENCACHE_SOURCE;

}  // namespace runner_service::com
