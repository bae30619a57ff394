/*
 * Wraps exported ArrowSchema and ArrowArray structures in PyCapsules, and reads a Python
 * producer's schema capsule into a Field descriptor. make_capsule moves the structure to heap
 * storage and clears the caller's release callback, so only the heap copy can release it. The
 * capsule destructors release that copy unless it was moved out, then delete it.
 */
#include "arrow_c/export_capsule.h"

#include <new>

#include "arrow_c/schema_import.h"
#include "pyref/python_text.h"

namespace tarnvel::arrow_c {
namespace {

void schema_capsule_destructor(PyObject* capsule) {
  // The name always matches, so no exception is raised here and any error
  // that is already set stays untouched.
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsuleName));
  if (schema == nullptr) return;
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void array_capsule_destructor(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, kArrayCapsuleName));
  if (array == nullptr) return;
  if (array->release != nullptr) array->release(array);
  delete array;
}

template <typename Structure>
Result<PyRef> make_capsule(Structure* source, const char* name, PyCapsule_Destructor destructor) {
  // The copy is shallow: taking the release callback and private data moves ownership to moved.
  Structure moved = *source;
  source->release = nullptr;
  auto* heap = new (std::nothrow) Structure(moved);
  if (heap == nullptr) {
    // No heap copy exists, so the stack copy is released before failing.
    if (moved.release != nullptr) moved.release(&moved);
    return fail("MemoryError: out of memory while creating a capsule");
  }
  PyRef capsule = PyRef::steal(PyCapsule_New(heap, name, destructor));
  // The error text is taken while the failed call's exception is still pending, then the heap copy
  // is released and freed.
  if (!capsule) {
    std::string error = take_python_error_text();
    if (heap->release != nullptr) heap->release(heap);
    delete heap;
    return fail(std::move(error));
  }
  return capsule;
}

}  // namespace

Result<PyRef> make_schema_capsule(ArrowSchema* schema) {
  return make_capsule(schema, kSchemaCapsuleName, &schema_capsule_destructor);
}

Result<PyRef> make_array_capsule(ArrowArray* array) {
  return make_capsule(array, kArrayCapsuleName, &array_capsule_destructor);
}

Result<FieldRef> read_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsuleName));
  // A wrong name or a non-capsule sets a Python error, and its text becomes the failure.
  if (schema == nullptr) return fail(take_python_error_text());
  if (schema->release == nullptr) return fail("the Arrow schema in the capsule was already released");
  return read_field(*schema);
}

}  // namespace tarnvel::arrow_c
