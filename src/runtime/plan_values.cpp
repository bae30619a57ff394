/*
 * Reads named fields of a host plan object that may be a dict or any object with attributes,
 * converting them to text or lists of text. plan_get_item does the lookup and treats a missing key
 * or attribute as absent. The typed readers build on it, also treat None as absent, and wrap
 * conversion failures in field_error text naming the field.
 */
#include "runtime/plan_values.h"

#include "pyref/python_text.h"

namespace tarnvel {

namespace {

// For example kind "text", key "mode" and cause "bad" give "failed to parse plan field 'mode' as
// text: bad".
std::string field_error(std::string_view kind, std::string_view key, const std::string& cause) {
  return "failed to parse plan field '" + std::string(key) + "' as " + std::string(kind) + ": " + cause;
}

}  // namespace

Result<std::optional<PyRef>> plan_get_item(PyObject* object, std::string_view key) {
  // The key is built as a Python str once and serves both the dict and the attribute path; failing
  // to build it returns the pending Python error text.
  PyRef key_object = make_py_str(key);
  if (!key_object) return fail(take_python_error_text());
  if (PyDict_Check(object)) {
    // Plain dict lookup: a subclass's own item methods are not called.
    PyObject* found = nullptr;
    const int status = PyDict_GetItemRef(object, key_object.get(), &found);
    if (status < 0) {
      return fail("failed to read plan key '" + std::string(key) + "': " + take_python_error_text());
    }
    if (status == 0) return std::optional<PyRef>();
    return std::optional<PyRef>(PyRef::steal(found));
  }
  // Non-dict objects are read by attribute; only AttributeError means absent, and it is cleared so
  // no exception stays pending.
  PyRef value = PyRef::steal(PyObject_GetAttr(object, key_object.get()));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return std::optional<PyRef>();
    }
    return fail("failed to read plan attr '" + std::string(key) + "': " + take_python_error_text());
  }
  return std::optional<PyRef>(std::move(value));
}

Result<std::optional<std::string>> plan_get_str(PyObject* object, std::string_view key) {
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> item, plan_get_item(object, key));
  // A present None reads the same as a missing field.
  if (!item || item->get() == Py_None) return std::optional<std::string>();
  Result<std::string> text = py_str_to_utf8(item->get());
  if (!text.ok()) return fail(field_error("text", key, text.error()));
  return std::optional<std::string>(std::move(text).value());
}

Result<std::vector<std::string>> plan_get_str_list(PyObject* object, std::string_view key) {
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> item, plan_get_item(object, key));
  if (!item || item->get() == Py_None) return std::vector<std::string>();
  PyObject* value = item->get();
  // A str is itself a sequence, so it is refused explicitly; otherwise "ab" would read as ["a",
  // "b"].
  if (PyUnicode_Check(value)) {
    return fail(field_error("list[str]", key, "TypeError: Can't extract `str` to `Vec`"));
  }
  if (!PySequence_Check(value)) {
    return fail(field_error("list[str]", key,
                            "TypeError: '" + type_qualname(value) + "' object is not an instance of 'Sequence'"));
  }
  const Py_ssize_t length = PySequence_Size(value);
  if (length < 0) return fail(field_error("list[str]", key, take_python_error_text()));
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(length));
  // Elements are fetched and converted in order; the first one that cannot be fetched or is not
  // valid text fails the whole field.
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyRef element = PyRef::steal(PySequence_GetItem(value, i));
    if (!element) return fail(field_error("list[str]", key, take_python_error_text()));
    Result<std::string> text = py_str_to_utf8(element.get());
    if (!text.ok()) return fail(field_error("list[str]", key, text.error()));
    names.push_back(std::move(text).value());
  }
  return names;
}

}  // namespace tarnvel
