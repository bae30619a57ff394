// run_execute_block: the body of execute_block(payload). Reads the payload,
// reads and lowers the program, checks the plan, loads the inputs, runs the
// row loop and exports the outputs.
#pragma once

#include <Python.h>

#include "pyref/py_ref.h"

namespace tarnvel {

// `payload` is a dict (checked by the caller), borrowed for the call.
// Returns the result dict, or null with a Python exception set; or null
// without one when the call's CallInterruption (pyref/interpreter_lock.h),
// which the caller opens, was interrupted: the caller then raises what it
// keeps.
PyRef run_execute_block(PyObject* payload);

}  // namespace tarnvel
