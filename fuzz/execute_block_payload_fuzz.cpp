// Fuzz target: how execute_block reads its payload. The input is the payload
// written as JSON; payload_helpers.py (next to this file) turns it into what
// a host passes:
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

#ifndef TARNVEL_FUZZ_DIR
#error "TARNVEL_FUZZ_DIR must name the folder of payload_helpers.py"
#endif

namespace {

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

  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* folder = PyUnicode_FromString(TARNVEL_FUZZ_DIR);
  if (path == nullptr || folder == nullptr || PyList_Insert(path, 0, folder) < 0)
    fault("could not put the helpers' folder on sys.path");
  Py_DECREF(folder);
  PyObject* helpers = PyImport_ImportModule("payload_helpers");
  if (helpers == nullptr) fault("payload_helpers failed to import (is pyarrow on PYTHONPATH?)");
  g_build = PyObject_GetAttrString(helpers, "build");
  g_consume = PyObject_GetAttrString(helpers, "consume");
  if (g_build == nullptr || g_consume == nullptr) fault("payload_helpers lacks build() or consume()");
  Py_DECREF(helpers);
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
