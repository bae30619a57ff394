/*
 * Turns each collector into a pyarrow table and collects the tables' Arrow C stream capsules into
 * one dict keyed by target name. The const overload copies the collectors and hands the copy to
 * the moving overload, which does all the work. For each target, build_output_columns yields lists
 * of arrays and fields. pyarrow.schema is built over those fields and passed to Table.from_arrays,
 * and the table's stream capsule becomes the dict value.
 */
#include "output/table_export.h"

#include <new>
#include <string>
#include <utility>

#include "output/column_building.h"
#include "pyref/python_text.h"

namespace tarnvel {
namespace {

// Appends the text of the pending Python error to the prefix.
std::string python_failure(const std::string& prefix) { return prefix + take_python_error_text(); }

}  // namespace

Result<PyRef> export_output_tables(const OutputCollectors& collectors) {
  OutputCollectors copy;
  try {
    // Copying may throw bad_alloc, which is turned into an error text instead of escaping.
    copy = collectors;
  } catch (const std::bad_alloc&) {
    return fail("out of memory while exporting output tables");
  }
  return export_output_tables(std::move(copy));
}

Result<PyRef> export_output_tables(OutputCollectors&& collectors) {
  PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return fail(python_failure("failed to import pyarrow: "));
  PyRef table_class = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_class) return fail(python_failure("pyarrow.Table is missing: "));
  PyRef streams = PyRef::steal(PyDict_New());
  if (!streams) return fail(python_failure("failed to set output stream: "));

  // On any failure inside the loop the function returns early, and the dict built so far is
  // released with its PyRef.
  for (auto& [target, collector] : collectors) {
    TV_ASSIGN_OR_RETURN(OutputColumns columns, build_output_columns(pyarrow.get(), collector));
    PyRef schema_function = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "schema"));
    if (!schema_function) return fail(python_failure("pyarrow.schema is missing: "));
    PyRef schema = PyRef::steal(PyObject_CallOneArg(schema_function.get(), columns.fields.get()));
    if (!schema) return fail(python_failure("failed to build output schema for '" + target + "': "));
    PyRef keywords = PyRef::steal(PyDict_New());
    // The schema is passed as a keyword so from_arrays takes the declared fields, names and types,
    // instead of inferring them from the arrays.
    if (!keywords || PyDict_SetItemString(keywords.get(), "schema", schema.get()) < 0) {
      return fail(python_failure("failed to set Arrow table schema for '" + target + "': "));
    }
    PyRef from_arrays = PyRef::steal(PyObject_GetAttrString(table_class.get(), "from_arrays"));
    // Each step runs only if the one before it succeeded. A failure in any of the three therefore
    // reaches the single check below with its Python error pending.
    PyRef args = from_arrays ? PyRef::steal(PyTuple_Pack(1, columns.arrays.get())) : PyRef();
    PyRef table = args ? PyRef::steal(PyObject_Call(from_arrays.get(), args.get(), keywords.get())) : PyRef();
    if (!table) return fail(python_failure("failed to convert output rows to Arrow table: "));
    PyRef capsule = PyRef::steal(PyObject_CallMethod(table.get(), "__arrow_c_stream__", nullptr));
    if (!capsule) return fail(python_failure("failed to export output Arrow C stream: "));
    PyRef key = make_py_str(target);
    if (!key || PyDict_SetItem(streams.get(), key.get(), capsule.get()) < 0) {
      return fail(python_failure("failed to set output stream: "));
    }
  }
  return streams;
}

}  // namespace tarnvel
