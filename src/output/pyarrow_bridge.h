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

// Where a hand-over failed, so each caller can word its own message.
enum class BridgeStep : uint8_t { Export, Capsule, MissingAttribute, Import };
struct BridgeError {
  BridgeStep step = BridgeStep::Export;
  std::string text;  // the C Data layer's or the Python error's text
};

// Takes both structures over and imports them with
// pyarrow.Array._import_from_c_capsule(schema capsule, array capsule).
Result<PyRef, BridgeError> import_array_into_pyarrow(PyObject* pyarrow, arrow_c::ArrowSchema* type,
                                                     arrow_c::ArrowArray* array);

// An array the engine built: its data type and its buffers.
Result<PyRef, BridgeError> owned_array_to_pyarrow(PyObject* pyarrow, const arrow_c::DataType& type,
                                                  arrow_c::OwnedArray&& array);

// An imported input array, handed over without copying; it keeps the input
// data alive until pyarrow releases it.
Result<PyRef, BridgeError> imported_array_to_pyarrow(PyObject* pyarrow, const arrow_c::ArrayRef& array);

// pyarrow.Field._import_from_c_capsule over `field` exported whole (name,
// type, nullability, metadata). Errors carry the messages of source-backed
// fields, which typed null columns share.
Result<PyRef> export_arrow_field_to_pyarrow(PyObject* pyarrow, const arrow_c::Field& field,
                                            std::string_view column_name);

// The texts of a failed array hand-over, as the source-backed road words them.
std::string source_backed_array_error(const BridgeError& error, std::string_view column_name);

// The data type of a pyarrow DataType object, read through its
// __arrow_c_schema__ capsule.
Result<arrow_c::DataTypeRef> pyarrow_data_type(PyObject* type);

}  // namespace tarnvel
