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
// Any Python object to a value, in the fixed order of type tests; an error
// text when a conversion raises or the structure is cyclic or too deep.
Result<RuntimeValue> value_from_python(PyObject* object);

}  // namespace tarnvel
