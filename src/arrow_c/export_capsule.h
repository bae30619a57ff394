// PyCapsules that carry exported C Data structures to Python consumers, and
// the reading of a schema capsule that a Python producer hands back.
//
// A capsule's pointer is the structure itself. Its destructor releases the
// structure unless a consumer moved it out (a moved-from structure has a
// null release callback) and then frees the storage, so every exported
// structure is released exactly once whatever happens to the capsule.
#pragma once

#include <Python.h>

#include "arrow_c/abi.h"
#include "arrow_c/data_type.h"
#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel::arrow_c {

// Takes the structure over (the caller's copy is marked released in every
// case) and wraps it in a capsule named "arrow_schema" / "arrow_array". When
// the capsule cannot be made, the structure is released here and the error
// is the Python exception's text.
Result<PyRef> make_schema_capsule(ArrowSchema* schema);
Result<PyRef> make_array_capsule(ArrowArray* array);

// The field described by the schema inside a capsule named "arrow_schema"
// (such as the one `__arrow_c_schema__` returns); the capsule keeps its
// structure.
Result<FieldRef> read_schema_capsule(PyObject* capsule);

}  // namespace tarnvel::arrow_c
