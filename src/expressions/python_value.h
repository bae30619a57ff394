// Values crossing to Python objects and back (apply() and the user catalogs).
// The output tables use their own typed conversion.
#pragma once

#include <Python.h>

#include "expressions/value.h"
#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// The datetime module and types and decimal.Decimal, which the conversions
// test objects against and build objects with, kept for one call of the
// module (never longer: the module keeps no state between calls) instead of
// looked up for every value. Each is kept once a conversion has looked it
// up with success; a lookup that fails is made, and fails, again next time,
// as without the cache. Dropped with the interpreter lock held.
struct PythonTypes {
  PyRef datetime_module;
  PyRef datetime_type, date_type, time_type;
  PyRef decimal_type;
  // Every type above is kept, each a plain type: see value_from_python_into.
  bool all_plain = false;
};

// A new Python object, or an error text (raw temporal values are refused;
// a failing Python call gives python_exception_text of its exception).
// `types`, when given, keeps the lookups for the next conversions.
Result<PyRef> value_to_python(const RuntimeValue& value, PythonTypes* types = nullptr);

// Any Python object to a value, in the fixed order of type tests; fails with
// the Python exception that stopped it (a conversion that raised, a structure
// that is cyclic or too deep for the interpreter's recursion limit, a dict
// that changed while its items were converted). The error indicator is clear
// on return. For callers that raise the exception on to Python.
Result<RuntimeValue, PyRef> value_from_python_or_exception(PyObject* object, PythonTypes* types = nullptr);

// The same, with the exception written as python_exception_text.
Result<RuntimeValue> value_from_python(PyObject* object, PythonTypes* types = nullptr);

// value_from_python() into `out`, which keeps its storage where the value
// is of its kind (a float into a number): for a caller that converts a value
// per row into the same place. On failure `out` is left as it was.
Status value_from_python_into(PyObject* object, PythonTypes& types, RuntimeValue& out);

}  // namespace tarnvel
