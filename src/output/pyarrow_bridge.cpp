/*
 * Exports engine-held Arrow types, arrays and fields through the C Data interface into capsules,
 * imports them with pyarrow's _import_from_c_capsule class methods, and reads a pyarrow type back
 * through its __arrow_c_schema__ capsule. Both array entry points export the type and then the
 * array, releasing the type by hand if the array export fails. They then hand both structures to
 * import_array_into_pyarrow, which wraps them and calls pyarrow.Array.
 */
#include "output/pyarrow_bridge.h"

#include <utility>

#include "arrow_c/export_capsule.h"
#include "arrow_c/export_schema.h"
#include "pyref/python_text.h"

namespace tarnvel {
namespace {

// A null release callback marks a structure as already released, so this call then does nothing.
void release_array(arrow_c::ArrowArray* array) {
  if (array->release != nullptr) array->release(array);
}

}  // namespace

Result<PyRef> import_array_into_pyarrow(PyObject* pyarrow, arrow_c::ArrowSchema* type,
                                                     arrow_c::ArrowArray* array) {
  // The schema capsule is made first; if that fails, the array has no capsule yet, so it is
  // released here.
  auto schema_capsule = arrow_c::make_schema_capsule(type);
  if (!schema_capsule.ok()) {
    release_array(array);
    return fail("failed to create Arrow C Data capsule: " + schema_capsule.error());
  }
  auto array_capsule = arrow_c::make_array_capsule(array);
  // From here on no release call is made in this function; the structures are left with their
  // capsules.
  if (!array_capsule.ok()) return fail("failed to create Arrow C Data capsule: " + array_capsule.error());
  PyRef array_class = PyRef::steal(PyObject_GetAttrString(pyarrow, "Array"));
  if (!array_class) return fail("pyarrow.Array is missing: " + take_python_error_text());
  // Format "OO" passes both capsules as positional arguments; the result is the new pyarrow.Array,
  // or null with a Python error set.
  PyRef imported = PyRef::steal(PyObject_CallMethod(array_class.get(), "_import_from_c_capsule", "OO",
                                                    schema_capsule->get(), array_capsule->get()));
  if (!imported) return fail(take_python_error_text());
  return imported;
}

Result<PyRef> owned_array_to_pyarrow(PyObject* pyarrow, const arrow_c::DataType& type,
                                                  arrow_c::OwnedArray&& array) {
  arrow_c::ArrowSchema exported_type{};
  Status schema_status = arrow_c::export_data_type(type, &exported_type);
  if (!schema_status.ok()) return fail(std::move(schema_status).error());
  arrow_c::ArrowArray exported_array{};
  Status array_status = arrow_c::export_owned_array(std::move(array), &exported_array);
  if (!array_status.ok()) {
    // The exported type is released here because nothing else has taken it over yet; on success
    // both go to the import.
    exported_type.release(&exported_type);
    return fail(std::move(array_status).error());
  }
  return import_array_into_pyarrow(pyarrow, &exported_type, &exported_array);
}

Result<PyRef> imported_array_to_pyarrow(PyObject* pyarrow, const arrow_c::ArrayRef& array) {
  // A null array, or one without a type, fails before anything is exported, so nothing needs
  // releasing.
  if (!array || !array->type) return fail("the input array is not available");
  arrow_c::ArrowSchema exported_type{};
  Status schema_status = arrow_c::export_data_type(*array->type, &exported_type);
  if (!schema_status.ok()) return fail(std::move(schema_status).error());
  arrow_c::ArrowArray exported_array{};
  Status array_status = arrow_c::export_array_data(array, &exported_array);
  if (!array_status.ok()) {
    exported_type.release(&exported_type);
    return fail(std::move(array_status).error());
  }
  return import_array_into_pyarrow(pyarrow, &exported_type, &exported_array);
}

Result<PyRef> export_arrow_field_to_pyarrow(PyObject* pyarrow, const arrow_c::Field& field,
                                            std::string_view column_name) {
  const std::string name(column_name);
  arrow_c::ArrowSchema exported{};
  Status status = arrow_c::export_field(field, &exported);
  if (!status.ok()) return fail("failed to export source-backed Arrow field for '" + name + "': " + status.error());
  // Unlike the array path, the whole field, name included, travels in a single schema capsule.
  auto capsule = arrow_c::make_schema_capsule(&exported);
  if (!capsule.ok()) return fail("failed to create Arrow C Data capsule: " + capsule.error());
  PyRef field_class = PyRef::steal(PyObject_GetAttrString(pyarrow, "Field"));
  if (!field_class) return fail("pyarrow.Field is missing: " + take_python_error_text());
  PyRef imported =
      PyRef::steal(PyObject_CallMethod(field_class.get(), "_import_from_c_capsule", "O", capsule->get()));
  if (!imported) {
    return fail("failed to import source-backed Arrow field for '" + name + "': " + take_python_error_text());
  }
  return imported;
}

Result<arrow_c::DataTypeRef> pyarrow_data_type(PyObject* type) {
  // A null format string calls __arrow_c_schema__ with no arguments.
  PyRef capsule = PyRef::steal(PyObject_CallMethod(type, "__arrow_c_schema__", nullptr));
  if (!capsule) return fail(take_python_error_text());
  TV_ASSIGN_OR_RETURN(arrow_c::FieldRef field, arrow_c::read_schema_capsule(capsule.get()));
  // Only the field's type is kept; its name, nullability and metadata are dropped.
  return field->type;
}

}  // namespace tarnvel
