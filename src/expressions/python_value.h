// Values crossing to Python objects and back (apply() and the user catalogs).
// The output tables use their own typed conversion.
#pragma once

#include <Python.h>

#include "expressions/value.h"
#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// A new Python object, or an error text (raw temporal values are refused;
// a failing Python call gives python_exception_text of its exception).
Result<PyRef> value_to_python(const RuntimeValue& value);

// Any Python object to a value, in the fixed order of type tests; fails with
// the Python exception that stopped it (a conversion that raised, a structure
// that is cyclic or too deep for the interpreter's recursion limit, a dict
// that changed while its items were converted). The error indicator is clear
// on return. For callers that raise the exception on to Python.
Result<RuntimeValue, PyRef> value_from_python_or_exception(PyObject* object);

// The same, with the exception written as python_exception_text.
Result<RuntimeValue> value_from_python(PyObject* object);

}  // namespace tarnvel
