// Handing Arrow data built or held by the engine to pyarrow through the C
// Data interface: the structures travel in "arrow_schema" / "arrow_array"
// capsules that pyarrow imports without copying buffers. Every structure is
// released exactly once: by pyarrow after a successful import, else by the
// capsule or by the failing step itself.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "arrow_c/abi.h"
#include "arrow_c/array_data.h"
#include "arrow_c/data_type.h"
#include "arrow_c/export_array.h"
#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// The array hand-overs below fail with the export layer's text, "failed to
// create Arrow C Data capsule: {}", "pyarrow.Array is missing: {}", or the
// text of pyarrow's import error; callers put their context before it.

// Takes both structures over and imports them with
// pyarrow.Array._import_from_c_capsule(schema capsule, array capsule).
Result<PyRef> import_array_into_pyarrow(PyObject* pyarrow, arrow_c::ArrowSchema* type, arrow_c::ArrowArray* array);

// An array the engine built: its data type and its buffers.
Result<PyRef> owned_array_to_pyarrow(PyObject* pyarrow, const arrow_c::DataType& type, arrow_c::OwnedArray&& array);

// An imported input array, handed over without copying; it keeps the input
// data alive until pyarrow releases it.
Result<PyRef> imported_array_to_pyarrow(PyObject* pyarrow, const arrow_c::ArrayRef& array);

// pyarrow.Field._import_from_c_capsule over `field` exported whole (name,
// type, nullability, metadata). Errors carry the messages of source-backed
// fields, which typed null columns share.
Result<PyRef> export_arrow_field_to_pyarrow(PyObject* pyarrow, const arrow_c::Field& field,
                                            std::string_view column_name);

// The data type of a pyarrow DataType object, read through its
// __arrow_c_schema__ capsule.
Result<arrow_c::DataTypeRef> pyarrow_data_type(PyObject* type);

}  // namespace tarnvel
