// Turning one collector's cells into pyarrow arrays and fields, one per
// output column. A column whose cells are all missing takes the type of the
// source field it came from when one is known; a column holding nested
// source cells is gathered from the input arrays; every other column is
// built from its runtime values, natively where the result is certain and
// through pyarrow.array otherwise.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "arrow_c/data_type.h"
#include "output/output_collector.h"
#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

struct OutputColumns {
  PyRef arrays;  // list of pyarrow.Array, in column order
  PyRef fields;  // list of pyarrow.Field, in column order
};

// Typed columns hand their buffers over: they are left empty.
Result<OutputColumns> build_output_columns(PyObject* pyarrow, OutputCollector& collector);

// The source field that gives an all-missing column its type (renamed to the
// column), null when none is known, or an error text.
Result<arrow_c::FieldRef> find_typed_null_field(const OutputCollector& collector, const std::string& name);

// Appends the array and field of a column built from runtime values.
Status build_owned_column(PyObject* pyarrow, PyObject* array_function, const std::string& name,
                          const std::vector<OutputCell>& cells, const std::string* type_text, PyObject* arrays,
                          PyObject* fields);

}  // namespace tarnvel
