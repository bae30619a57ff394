// Reading the execute_block payload's keys whose malformed shapes raise
// Python exceptions: the preparation kind, the apply registry and the split
// of the user catalog payload.
#pragma once

#include <Python.h>

#include <optional>

#include "expressions/apply_registry.h"
#include "pyref/py_ref.h"
#include "pyref/py_result.h"

namespace tarnvel {

enum class PreparationKind : uint8_t { None = 0, PreparedSet, PreparedMerge };

// Looks a str key up in a dict (no subclass hooks); absent gives nullopt.
PyResult<std::optional<PyRef>> dict_lookup(PyObject* dict, const char* key);

PyResult<PreparationKind> read_preparation_kind(PyObject* payload);

// From "apply_registry": absent gives an empty registry.
PyResult<ApplyRegistry> read_apply_registry(PyObject* payload);

// The three optional catalog objects of "format_catalog_payload", each
// handed unchanged to its reader.
struct CatalogObjects {
  PyRef numeric;     // null when absent
  PyRef character;   // null when absent
  PyRef informats;   // null when absent
};
PyResult<CatalogObjects> split_catalog_payload(PyObject* payload);

}  // namespace tarnvel
