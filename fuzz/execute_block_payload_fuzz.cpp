// Fuzz target: how execute_block reads its payload. The input is the payload
// written as JSON; a small Python layer turns it into what a host passes:
//
// - "native_program_json" given as a JSON object or list is serialised to
//   the program text (so that the fuzzer mutates the program's structure at
//   the same depth as the rest); a string is passed as it is.
// - each value of "input_streams" that names a fixed table ("t", "u", "e")
//   becomes a fresh Arrow C stream capsule of that table;
// - each value of "apply_registry" that is "callable" becomes a Python
//   function (returning its first argument);
// - an "execution_plan" object with "as_attributes": true is handed over as
//   attribute objects instead of dicts.
//
// Everything else stays as JSON gave it, so wrong types and shapes reach the
// engine too. The step then runs over the tiny tables and its outputs are
// read back with pyarrow. Programs with an iterative DO loop or repeat() are
// passed over: their run time and memory grow with numbers in the program,
// which a fuzzer turns large at once, and they are not about reading.
//
// A diagnostic, a ValueError or a TypeError is a normal outcome. A fault is:
// a crash or sanitizer report, an escaping C++ exception (an internal
// failure), a null result without an exception, a result with an exception
// still set, a SystemError, or outputs that pyarrow cannot read.
//
// Needs pyarrow importable by the embedded interpreter (PYTHONPATH set to the
// environment's site-packages, as tools/fuzz.sh does).
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pyref/py_ref.h"
#include "runtime/execute_block.h"

namespace {

constexpr const char* kHelpers = R"PY(
import json
import types

import pyarrow as pa

TABLES = {
    "t": pa.table({
        "x": pa.array([1, None], pa.int64()),
        "y": pa.array([1.5, -0.0], pa.float64()),
        "s": pa.array(["a", "\u00e9 b"], pa.string()),
        "b": pa.array([True, None], pa.bool_()),
        "d": pa.array([0, 19000], pa.date32()),
    }),
    "u": pa.table({
        "k": pa.array([2**63 + 1, 0], pa.uint64()),
        "ts": pa.array([0, None], pa.timestamp("us")),
        "ls": pa.array(["x", None], pa.large_string()),
        "n": pa.array([None, None], pa.null()),
    }),
    "e": pa.table({"x": pa.array([], pa.int64()), "s": pa.array([], pa.string())}),
}


def first_argument(*args):
    return args[0] if args else None


def _unbounded(document):
    """Whether a program holds an iterative DO loop or a repeat() call."""
    pending = [document]
    while pending:
        node = pending.pop()
        if isinstance(node, dict):
            if node.get("tag") == "do" and any(node.get(k) is not None for k in ("loop_var", "start", "end")):
                return True
            function = node.get("function")
            if isinstance(function, str) and function.lower() == "repeat":
                return True
            pending.extend(node.values())
        elif isinstance(node, list):
            pending.extend(node)
    return False


def _attributes(value):
    if isinstance(value, dict) and all(isinstance(k, str) and k.isidentifier() for k in value):
        return types.SimpleNamespace(**value)
    return value


def build(text):
    """The payload dict for one input, or None to pass the input over."""
    try:
        payload = json.loads(text)
    except (ValueError, RecursionError):
        return None
    if not isinstance(payload, dict):
        return None
    program = payload.get("native_program_json")
    if isinstance(program, (dict, list)):
        document = program
        try:
            payload["native_program_json"] = json.dumps(program, ensure_ascii=False)
        except (ValueError, RecursionError):
            return None
    elif isinstance(program, str):
        try:
            document = json.loads(program)
        except (ValueError, RecursionError):
            document = None
    else:
        document = None
    if _unbounded(document):
        return None
    streams = payload.get("input_streams")
    if isinstance(streams, dict):
        for key, value in list(streams.items()):
            if isinstance(value, str) and value in TABLES:
                streams[key] = TABLES[value].__arrow_c_stream__()
    registry = payload.get("apply_registry")
    if isinstance(registry, dict):
        for key, value in list(registry.items()):
            if value == "callable":
                registry[key] = first_argument
    plan = payload.get("execution_plan")
    if isinstance(plan, dict) and plan.pop("as_attributes", False) is True:
        payload["execution_plan"] = _attributes({k: _attributes(v) for k, v in plan.items()})
    return payload


def consume(result):
    """Reads every output stream back; a stream pyarrow refuses raises."""
    streams = result.get("output_streams")
    if streams is None:
        return
    for capsule in streams.values():
        pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
)PY";

PyObject* g_build = nullptr;
PyObject* g_consume = nullptr;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "execute_block payload fuzz: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  // Python objects come from malloc, so that the leak checker can follow
  // references held by live objects instead of reporting them.
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  PyStatus status = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;  // libFuzzer keeps its own
  config.parse_argv = 0;
  status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);

  PyObject* globals = PyDict_New();
  if (globals == nullptr || PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0)
    fault("could not prepare the helper namespace");
  PyObject* ran = PyRun_String(kHelpers, Py_file_input, globals, globals);
  if (ran == nullptr) fault("the Python helpers failed to load (is pyarrow on PYTHONPATH?)");
  Py_DECREF(ran);
  g_build = PyDict_GetItemString(globals, "build");
  g_consume = PyDict_GetItemString(globals, "consume");
  if (g_build == nullptr || g_consume == nullptr) fault("the Python helpers are incomplete");
  Py_INCREF(g_build);
  Py_INCREF(g_consume);
  Py_DECREF(globals);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnvel::PyRef;
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size), "surrogateescape"));
  if (!text) fault("could not decode the input");
  PyRef payload = PyRef::steal(PyObject_CallOneArg(g_build, text.get()));
  if (!payload) fault("the payload builder failed");
  if (payload.get() == Py_None) return -1;  // not a payload: kept out of the corpus

  PyRef result = tarnvel::run_execute_block(payload.get());
  if (!result) {
    if (!PyErr_Occurred()) fault("execute_block gave no result and set no exception");
    if (PyErr_ExceptionMatches(PyExc_SystemError)) fault("execute_block raised SystemError");
    PyErr_Clear();
    return 0;
  }
  if (PyErr_Occurred()) fault("execute_block gave a result with an exception still set");
  PyRef consumed = PyRef::steal(PyObject_CallOneArg(g_consume, result.get()));
  if (!consumed) fault("the output streams could not be read back");
  return 0;
}
