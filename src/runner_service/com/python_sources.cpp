/*
 * Holds the Python text of five modules, which the native side runs in each module's namespace
 * when it is imported. A member access goes from a wrapper through a cached member table to a
 * native reference, and an object in the result is wrapped again on the way back. The client text
 * keeps the shared state in module globals: the member tables, the early-bound classes and the
 * application a run attached to. The texts depend on each other: pythoncom takes its error class
 * from pywintypes, and gencache needs a client module that has already run.
 */
#include "runner_service/com/python_sources.h"

namespace runner_service::com {

// The native error translator imports this module by name and raises com_error with four
// arguments, so the class name and the argument order must stay in step with it. For (-2147352571,
// 'Type mismatch.', None, None), hresult is the number and strerror the text; arguments left out
// read as None. The alias error is the same class, so catching either name catches both.
const char* const PYWINTYPES_SOURCE = R"PY(
"""Error types of the COM client."""


class com_error(Exception):
    """A COM call failed: args are (hresult, strerror, excepinfo, argerror)."""

    def __init__(self, *args):
        super().__init__(*args)
        self.hresult = args[0] if len(args) > 0 else None
        self.strerror = args[1] if len(args) > 1 else None
        self.excepinfo = args[2] if len(args) > 2 else None
        self.argerror = args[3] if len(args) > 3 else None


error = com_error
)PY";

// com_error is the very class from pywintypes, so an except clause naming either module catches
// the same failures. The apartment functions keep no count and ignore their flags, which means
// that repeated or unpaired calls have no effect.
const char* const PYTHONCOM_SOURCE = R"PY(
"""The COM runtime: apartment set-up (nothing to do for the simulator)."""
import pywintypes

com_error = pywintypes.com_error
COINIT_MULTITHREADED = 0
COINIT_APARTMENTTHREADED = 2


def CoInitialize():
    return None


def CoInitializeEx(flags=COINIT_APARTMENTTHREADED):
    return None


def CoUninitialize():
    return None
)PY";

// The folder is asked for while the module is being imported, so a missing endpoint raises
// ImportError here and takes the whole package down with it. __gen_path__ keeps the value from
// that moment, whereas gencache.GetGeneratePath asks again on each call.
const char* const WIN32COM_SOURCE = R"PY(
"""The COM client package; __gen_path__ is the generated-wrapper cache."""
import _zuraza_com

__gen_path__ = _zuraza_com.gen_path()
)PY";

// Member tables are cached per interface name and keyed by lower-case member name, with one entry
// holding a member's get, put and method forms. Late-bound access therefore ignores case and sends
// the listed spelling, while early-bound access needs the exact name. A property whose getter has
// parameters is offered as a callable, like a method. Wrappers store _oleobj_ through
// object.__setattr__, because their own __setattr__ would look the name up as a member. An
// early-bound class is built once per interface and reused, so later references share its property
// maps. Arguments are unwrapped to native references before each call.
const char* const WIN32COM_CLIENT_SOURCE = R"PY(
"""Late-bound (CDispatch) and early-bound (named after the interface)
wrappers of the ZURAZA application's objects."""
import pywintypes
import _zuraza_com as _native

_member_tables = {}
_early_classes = {}
# The application a run attached to, as (ProgID in lower case, reference):
# once set, attaching again gives it over the run's own connection, and any
# other ProgID is a class that is not registered.
_run_application = None
REGDB_E_CLASSNOTREG = -2147221164


def _attach_within_run(prog_id, ob):
    global _run_application
    _run_application = (str(prog_id).lower(), _ref(ob))


def _dispatch_prog_id(prog_id):
    if _run_application is None:
        return _native.dispatch(prog_id)
    attached, ref = _run_application
    if prog_id.lower() != attached:  # ProgIDs ignore case
        raise pywintypes.com_error(REGDB_E_CLASSNOTREG, "Class not registered", None, None)
    return ref


def _members(ref, interface):
    table = _member_tables.get(interface)
    if table is None:
        table = {}
        for name, kind, dispid, param_count, required, returns in ref.members_of(interface):
            entry = table.setdefault(name.lower(), {"name": name})
            entry[kind] = (dispid, param_count, required, returns)
        _member_tables[interface] = table
    return table


def _takes_arguments(entry):
    get = entry.get("property_get")
    return "method" in entry or (get is not None and get[1] > 0)


def _ref(ob):
    if isinstance(ob, _native.Ref):
        return ob
    try:
        ref = object.__getattribute__(ob, "_oleobj_")
    except AttributeError:
        raise TypeError("The Python instance can not be converted to a COM object") from None
    if not isinstance(ref, _native.Ref):
        raise TypeError("The Python instance can not be converted to a COM object")
    return ref


def _unwrap(value, depth=0):
    if isinstance(value, (list, tuple)):
        if depth >= 32:
            raise TypeError("arrays nested deeper than 32 levels can not be converted to a COM VARIANT")
        return [_unwrap(v, depth + 1) for v in value]
    if isinstance(value, (CDispatch, DispatchBaseClass)):
        return object.__getattribute__(value, "_oleobj_")
    return value


def _wrap(value, early):
    if isinstance(value, _native.Ref):
        return _early_class(value, value.class_name)(value) if early else CDispatch(value)
    if isinstance(value, tuple):
        return tuple(_wrap(v, early) for v in value)
    return value


class _Method:
    def __init__(self, ref, name, early):
        self._ref, self._name, self._early = ref, name, early

    def __call__(self, *args):
        return _wrap(self._ref.call(self._name, [_unwrap(a) for a in args]), self._early)

    def __repr__(self):
        return "<bound method %s.%s>" % (self._ref.class_name, self._name)


class CDispatch:
    """A late-bound wrapper: members are looked up on every access."""

    def __init__(self, ref):
        object.__setattr__(self, "_oleobj_", _ref(ref))

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        ref = object.__getattribute__(self, "_oleobj_")
        entry = _members(ref, ref.class_name).get(name.lower())
        if entry is None:
            raise AttributeError("%s.%s" % (ref.class_name, name))
        if _takes_arguments(entry):
            return _Method(ref, entry["name"], False)
        if "property_get" not in entry:
            raise AttributeError("%s.%s" % (ref.class_name, name))
        return _wrap(ref.get(entry["name"]), False)

    def __setattr__(self, name, value):
        ref = object.__getattribute__(self, "_oleobj_")
        entry = _members(ref, ref.class_name).get(name.lower())
        if entry is None:
            raise AttributeError("Property '%s.%s' can not be set." % (ref.class_name, name))
        ref.put(entry["name"], _unwrap(value))

    def __dir__(self):
        ref = self._oleobj_
        names = {e["name"] for e in _members(ref, ref.class_name).values()}
        return sorted(set(object.__dir__(self)) | names)

    def __repr__(self):
        return "<COMObject %s>" % self._oleobj_.class_name

    def __eq__(self, other):
        try:
            return self._oleobj_.handle == _ref(other).handle
        except TypeError:
            return NotImplemented

    def __hash__(self):
        return hash(self._oleobj_.handle)


class DispatchBaseClass:
    """The base of the early-bound wrappers, one class per interface."""
    _prop_map_get_ = {}
    _prop_map_put_ = {}

    def __init__(self, oobj=None):
        object.__setattr__(self, "_oleobj_", _ref(oobj))

    def __getattr__(self, attr):
        if attr.startswith("_"):
            raise AttributeError(attr)
        if attr not in type(self)._prop_map_get_:
            raise AttributeError("'%s' object has no attribute '%s'" % (type(self).__name__, attr))
        return _wrap(self._oleobj_.get(attr), True)

    def __setattr__(self, attr, value):
        if attr not in type(self)._prop_map_put_:
            raise AttributeError("'%s' object has no attribute '%s'" % (type(self).__name__, attr))
        self._oleobj_.put(attr, _unwrap(value))

    def __repr__(self):
        return "<win32com.gen_py.%s instance>" % type(self).__name__

    def __eq__(self, other):
        try:
            return self._oleobj_.handle == _ref(other).handle
        except TypeError:
            return NotImplemented

    def __hash__(self):
        return hash(self._oleobj_.handle)


def _early_method(name):
    def method(self, *args):
        return _wrap(self._oleobj_.call(name, [_unwrap(a) for a in args]), True)
    method.__name__ = name
    return method


def _early_class(ref, interface):
    cls = _early_classes.get(interface)
    if cls is not None:
        return cls
    get_map, put_map, namespace = {}, {}, {}
    for entry in _members(ref, interface).values():
        name = entry["name"]
        if _takes_arguments(entry):
            namespace[name] = _early_method(name)
        elif "property_get" in entry:
            get_map[name] = (entry["property_get"][0], 2, (12, 0), (), name, None)
        if "property_put" in entry:
            put_map[name] = (entry["property_put"][0], 0, (4, 0), ((12, 1),), name, None)
    namespace.update(_prop_map_get_=get_map, _prop_map_put_=put_map, __module__="win32com.gen_py")
    cls = type(interface, (DispatchBaseClass,), namespace)
    _early_classes[interface] = cls
    return cls


def Dispatch(dispatch, userName=None, resultCLSID=None, typeinfo=None, clsctx=None):
    if isinstance(dispatch, str):
        return CDispatch(_dispatch_prog_id(dispatch))
    return CDispatch(_ref(dispatch))


DispatchEx = Dispatch
GetActiveObject = Dispatch


def CastTo(ob, target, typelib=None):
    return _early_class_for(_ref(ob).cast(str(target)))


def _early_class_for(ref):
    return _early_class(ref, ref.class_name)(ref)


def _write_cache_marker():
    import os
    folder = os.path.join(_native.gen_path(), "ZurazaAPI7")
    os.makedirs(folder, exist_ok=True)
    marker = os.path.join(folder, "__init__.py")
    if not os.path.exists(marker):
        with open(marker, "w", encoding="utf-8") as out:
            out.write("# generated wrappers of the ZurazaAPI7 library\n")


def _ensure_dispatch(prog_id, bForDemand=1):
    ref = _dispatch_prog_id(prog_id) if isinstance(prog_id, str) else _ref(prog_id)
    # Within a run the wrappers were made when it attached; it writes no files.
    if _run_application is None:
        _write_cache_marker()
    return _early_class_for(ref)
)PY";

// EnsureDispatch is bound when this text runs, so win32com.client must already define
// _ensure_dispatch. Given a ProgID or an existing object, it returns an instance of the class made
// for that interface, and it writes the marker file in the cache folder only while no run
// application is set. The classes are built in memory from the member tables, not read from that
// folder. Rebuild leaves them as they are.
const char* const WIN32COM_GENCACHE_SOURCE = R"PY(
"""The generated-wrapper cache: EnsureDispatch gives early-bound wrappers."""
import _zuraza_com
from win32com.client import _ensure_dispatch as EnsureDispatch

is_readonly = False


def GetGeneratePath():
    return _zuraza_com.gen_path()


def Rebuild(verbose=1):
    return None
)PY";

}  // namespace runner_service::com
