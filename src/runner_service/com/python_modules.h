// The Python COM client stand-in: the modules `pywintypes`, `pythoncom`,
// `win32com` and `win32com.client` (with `gencache`) built into the embedded
// interpreter, talking to the same simulator as the C++ client.
//
//   register_python_modules();           // before the interpreter starts
//   serve::python::GilLock gil;
//   py::module_::import("win32com.client").attr("Dispatch")("ZURAZA.Application.7");
//
// What the modules offer: win32com.client.Dispatch (late-bound wrapper
// "CDispatch"), gencache.EnsureDispatch (early-bound wrapper named after the
// interface, with _prop_map_get_ and _prop_map_put_), CastTo, DispatchEx;
// pythoncom.CoInitialize / CoInitializeEx / CoUninitialize; pywintypes.com_error
// (args: hresult, strerror, excepinfo, argerror; attribute hresult). Unknown
// members raise AttributeError, refused calls com_error. win32com.__gen_path__
// is the cache folder that EnsureDispatch fills and clear_gencache deletes.
// After win32com.client._attach_within_run(prog_id, app) (the worker child's,
// once it attached), Dispatch, GetActiveObject and EnsureDispatch of that
// ProgID give `app`'s object over its connection, opening none, and any
// other ProgID raises com_error REGDB_E_CLASSNOTREG ("Class not registered").
#pragma once

#include "runner_service/com/dispatch.h"

#include <optional>

typedef struct _object PyObject;

namespace runner_service::com {

// Registers the modules when com_client_missing() says the client is usable;
// otherwise registers nothing, so that importing them fails as it does
// without pywin32. Call once, before the embedded interpreter starts; later
// calls do nothing. Returns whether the modules were registered.
bool register_python_modules();

// The C++ reference behind a wrapper object of these modules; nothing for
// any other object. The caller holds the GIL.
std::optional<Dispatch> dispatch_from_python(PyObject* object);

}  // namespace runner_service::com
