// The worker child's script side, run in the embedded interpreter: reading
// the job file, the attach, the restricted namespace, the call of run(app),
// the result record and its one line. `main(job_file, ops)` returns the exit
// status; `ops` carries the native operations (apply_setup, state,
// introspect, confine, emit), the guard (its builtins, its checked compile
// and its seal of the COM client's modules, runner_service/guard/
// script_guard.h) and the constants (prog_id, max_value_json_chars,
// max_value_repr_chars, max_value_depth). The confinement comes after the
// setup steps and before the agent's code, which runs with memory held back
// for its report; none of the agent's code runs again after it returned. A
// record that cannot be serialised becomes a
// "runner_service.UnserialisableResult" error record.
#pragma once

namespace runner_service::worker_child {

// The script's file name, so that tracebacks tell its frames from the agent's "<string>".
inline constexpr const char* CHILD_SCRIPT_FILENAME = "runner_service/worker_child.py";

// main() reads the job, seals the COM modules, runs execute_job() or introspect_job() and emits
// one record; failures travel in the record, with status 0. The records' keys and types must match
// the tables in result_record.cpp, or the runner refuses them. After the agent's code,
// _keep_alive() comes before `del reserve`, so that no finaliser can take the freed memory.
// _too_deep() uses its own stack and a depth limit, so a cyclic value ends the walk without a
// recursion error. _hresult_of() masks to 32 bits: -2147352567 becomes 0x80020009.
inline constexpr const char* CHILD_SCRIPT = R"PY(
import gc
import json
import sys
import traceback

import win32com
import win32com.client

MARKER = "__RESULT__"
# The runner believes no longer traceback (worker::MAX_TRACEBACK_CHARS).
TAIL = 2000
LINE = 240
# An error's own text is kept to this many characters.
MESSAGE = 10000
# Memory held back while the agent's code runs and let go before its value or
# error is reported, so that a script that takes all the rest still gets a
# report. Held as bytes(RESERVE): zero pages never touched, address space only.
RESERVE = 8 << 20

# The agent's objects, alive until the child ends: a generator's finally block
# runs when its generator goes, and no code of the agent's may run during the
# report, where it could take the memory the report needs.
_AGENT_OBJECTS = []


def _keep_alive(*objects):
    # The cyclic collector, which could end one of them, stops as well.
    gc.disable()
    _AGENT_OBJECTS.extend(objects)


def _guarded(function, fallback):
    # Reporting an error must survive whatever the error's class does.
    try:
        return function()
    except BaseException:
        return fallback


def _plain(text, limit):
    # An exact str of at most `limit` characters, whatever subclass (or
    # non-str) `text` is; None when it is no str.
    try:
        return str.__getitem__(text, slice(0, limit))
    except BaseException:
        return None


def _class_name(cls):
    # Read through type's own descriptors: a metaclass cannot override them.
    module = _plain(_guarded(lambda: type.__dict__["__module__"].__get__(cls), None), LINE)
    name = _plain(_guarded(lambda: type.__dict__["__name__"].__get__(cls), None), LINE)
    return (module or "<unknown>") + "." + (name or "<unknown>")


def _type_name(err):
    return _class_name(type(err))


def _error_text(err, limit=MESSAGE):
    text = _guarded(lambda: _plain(str(err), limit), None)
    return "<exception str() failed>" if text is None else text


def _error_repr(err):
    text = _guarded(lambda: _plain(repr(err), MESSAGE), None)
    return _type_name(err) + "(<exception repr() failed>)" if text is None else text


def _cut_lines(text):
    # A line it echoes from the script (a SyntaxError's) is cut like any other line.
    lines = [line if len(line) <= LINE else line[:LINE] + "..." for line in text.split("\n")]
    return "\n".join(lines)[-TAIL:]


def _plain_traceback(err, tb, limit):
    frames = _guarded(lambda: "".join(traceback.format_list(traceback.extract_tb(tb, limit=limit))), "")
    return "Traceback (most recent call last):\n" + frames + _type_name(err) + ": " + _error_text(err) + "\n"


def _traceback(err, tb, limit):
    text = _guarded(lambda: _plain("".join(traceback.format_exception(type(err), err, tb, limit=limit)), 1 << 24), None)
    return _cut_lines(text if text is not None else _plain_traceback(err, tb, limit))


def _hresult_of(err):
    value = getattr(err, "hresult", None)
    if value is None:
        args = BaseException.__dict__["args"].__get__(err)
        if args and isinstance(args[0], int):
            value = args[0]
    if value is None or not isinstance(value, int):
        return None
    return "0x%x" % int.__and__(value, 0xFFFFFFFF)


def _hresult(err):
    return _guarded(lambda: _hresult_of(err), None)


def _unserialisable(record, err):
    return {"ran": record.get("ran", False), "value_repr": None, "value_json": None,
            "exception_type": "runner_service.UnserialisableResult",
            "message": "the run's result cannot be serialised: " + _type_name(err) + ": " + _error_text(err, 500),
            "hresult": None, "traceback_tail": None, "timeout": False, "setup_error": record.get("setup_error", False),
            "state_after": None}


def _emit(record, ops):
    try:
        text = json.dumps(record, ensure_ascii=False)
    except (ValueError, TypeError, RecursionError, OverflowError) as err:
        text = json.dumps(_unserialisable(record, err), ensure_ascii=False)
    sys.stdout.flush()
    # A lone surrogate cannot travel as UTF-8.
    ops["emit"]((MARKER + text + "\n").encode("utf-8", "replace").decode("utf-8"))


def _read_job(path):
    with open(path, "r", encoding="utf-8") as handle:
        return json.loads(handle.read())


def _attach(prog_id):
    try:
        app = win32com.client.gencache.EnsureDispatch(prog_id)
    except Exception:
        app = win32com.client.Dispatch(prog_id)
    # The agent's own attaches get this application and open no connection.
    win32com.client._attach_within_run(prog_id, app)
    return app


def _state(ops, app):
    try:
        value = ops["state"](app)
        return value if isinstance(value, dict) else None
    except Exception:
        return None


def _normalise(job, ops):
    code = job.get("code")
    steps = job.get("setup")
    prog_id = job.get("prog_id")
    code = str(code) if code else ""
    steps = [str(step) for step in steps] if isinstance(steps, list) else []
    prog_id = str(prog_id) if prog_id else ops["prog_id"]
    return code, steps, prog_id


def _setup_failure(failures):
    text = "; ".join(failures)
    return "runner_service.SetupFailed", "SetupFailed(" + repr(text) + ")"


def _too_deep(value, limit):
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, (list, tuple, dict)):
            if depth > limit:
                return True
            stack.extend((child, depth + 1) for child in (item.values() if isinstance(item, dict) else item))
    return False


def _json_value(value, ops, record):
    if value is not None and not isinstance(value, (str, int, float, bool, list, dict)):
        return
    # A value JSON cannot hold (a cycle, too deep, NaN) is no error: value_json stays null.
    if _guarded(lambda: _too_deep(value, ops["max_value_depth"]), True):
        return
    text = _guarded(lambda: json.dumps(value, allow_nan=False), None)
    if text is None:
        return
    if len(text) > ops["max_value_json_chars"]:
        record["value_truncated"] = True
        return
    # A plain copy: the value's own methods are not asked twice.
    record["value_json"] = json.loads(text)


def _value_repr(value, limit):
    try:
        text = repr(value)
    except Exception as err:
        raise RuntimeError("repr() of the value returned by run(app) failed: " + _type_name(err) + ": "
                           + _error_text(err, 500)) from None
    return _plain(text, limit)


def _namespace(ops):
    return {"__builtins__": dict(ops["guard"]["builtins"]), "cast": win32com.client.CastTo, "w": win32com.client, "win32com": win32com}


def execute_job(job, ops):
    code, steps, prog_id = _normalise(job, ops)
    record = {"ran": False, "value_repr": None, "value_json": None, "exception_type": None, "message": None,
              "hresult": None, "traceback_tail": None, "timeout": False, "setup_error": False, "state_after": None}
    app = None
    try:
        app = _attach(prog_id)
        failures = ops["apply_setup"](app, steps)
        if failures:
            record["setup_error"] = True
            record["exception_type"], record["message"] = _setup_failure(failures)
            record["state_after"] = _state(ops, app)
            return record
        ops["confine"]()
        namespace = _namespace(ops)
        reserve = bytes(RESERVE)
        try:  # inline: a frame of the worker's own would take a place in the traceback's six
            exec(ops["guard"]["compile"](code, "exec"), namespace, namespace)
            if "run" not in namespace:
                raise RuntimeError("agent code did not define run(app)")
            value = namespace["run"](app)
        finally:
            _keep_alive(namespace)
            del reserve
        _keep_alive(value)
        record["ran"] = True
        record["value_repr"] = _value_repr(value, ops["max_value_repr_chars"])
        _json_value(value, ops, record)
        record["state_after"] = _state(ops, app)
    except BaseException as err:  # a script may raise BaseException itself
        _keep_alive(err)
        record["exception_type"] = _type_name(err)
        record["message"] = _error_text(err)
        record["hresult"] = _hresult(err)
        record["traceback_tail"] = _traceback(err, sys.exc_info()[2], 6)
        if app is not None:
            record["state_after"] = _state(ops, app)
    return record


def introspect_job(job, ops):
    _, steps, prog_id = _normalise(job, ops)
    expression = str(job.get("expression") or "")
    try:
        app = _attach(prog_id)
    except Exception as err:
        return {"ok": False, "error_kind": "attach", "message": _error_text(err), "repr": _error_repr(err)}
    failures = ops["apply_setup"](app, steps)
    if failures:
        _, text = _setup_failure(failures)
        return {"ok": False, "error_kind": "setup", "message": text, "repr": text}
    try:
        ops["confine"]()
        reserve = bytes(RESERVE)
        try:
            return {"ok": True, "result": ops["introspect"](app, expression)}
        finally:
            _keep_alive()
            del reserve
    except BaseException as err:
        _keep_alive(err)
        kind = "value" if isinstance(err, ValueError) else "runtime" if isinstance(err, RuntimeError) else "other"
        return {"ok": False, "error_kind": kind, "message": _error_text(err), "repr": _error_repr(err)}


def main(job_file, ops):
    try:
        job = _read_job(job_file)
    except (OSError, ValueError) as err:
        _emit({"ran": False, "exception_type": _type_name(err), "message": "invalid worker job file: " + _error_text(err),
               "traceback_tail": _traceback(err, sys.exc_info()[2], 4), "timeout": False}, ops)
        return 0
    if not isinstance(job, dict):
        job = {}
    # Before any agent code: a name it put into the COM client's modules would be what their own code calls.
    ops["guard"]["seal"](win32com)
    _emit(introspect_job(job, ops) if job.get("mode") == "introspect" else execute_job(job, ops), ops)
    return 0
)PY";

}  // namespace runner_service::worker_child
