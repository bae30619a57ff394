// PyResult<T>: a value, or the marker that a Python exception has been set
// (the interpreter's error indicator holds it). Used where an error must
// reach the host as a raised exception rather than as a text.
#pragma once

#include "support/result.h"

namespace tarnvel {

struct PythonErrorSet {};

template <typename T>
using PyResult = Result<T, PythonErrorSet>;

inline Err<PythonErrorSet> python_error_set() { return Err<PythonErrorSet>{PythonErrorSet{}}; }

}  // namespace tarnvel
