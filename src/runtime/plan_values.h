// Reading plan values from host objects: a dict (or dict subclass) is read
// by item, any other object by attribute. Used by the row-loop plan contract.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// Absent (null PyRef inside the optional's value) when the key is missing or
// the attribute raises AttributeError; a present None is returned as a value.
Result<std::optional<PyRef>> plan_get_item(PyObject* object, std::string_view key);
// Absent for a missing key and for None.
Result<std::optional<std::string>> plan_get_str(PyObject* object, std::string_view key);
// Empty for a missing key and for None.
Result<std::vector<std::string>> plan_get_str_list(PyObject* object, std::string_view key);

}  // namespace tarnvel
