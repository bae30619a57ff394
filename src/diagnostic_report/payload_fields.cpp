/*
 * Reads single fields out of payload dicts and turns each failure into an unraised Python
 * exception that names the field's dotted path. dict_item looks up a key without treating a
 * missing key as an error. The read_* functions map a missing key or None to their default or to
 * nothing, and type-check everything else. Errors made here come from field_error; errors left by
 * a C API call are taken by take_raised. In both cases no error is left set when a ReadResult
 * error is returned.
 */
#include "diagnostic_report/payload_fields.h"

#include "pyref/python_text.h"

namespace tarnvel {

namespace {

// A null reference is a missing key, since dict_item returns null then; None counts the same.
bool is_none_or_missing(const PyRef& value) { return !value || value.get() == Py_None; }

// Takes the exception that a failed C API call left set, marking the field it
// concerns with a note so that its traceback names the field.
PayloadFieldError take_raised(const std::string& path) {
  // If the failed call left no exception, a SystemError naming the path is made instead, so the
  // caller still gets an exception object.
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  if (!exception) {
    raise_with_message(PyExc_SystemError, path + ": error return without exception set");
    exception = PyRef::steal(PyErr_GetRaisedException());
  }
  PyRef note = make_py_str("while reading " + path);
  if (note) {
    // The note is optional: if it cannot be made or added, that second error is dropped and the
    // original exception is returned without the note.
    PyRef added = PyRef::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()));
    if (!added) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  return PayloadFieldError{std::move(exception)};
}

ReadResult<uint64_t> read_unsigned(PyObject* value, const std::string& path) {
  if (!PyLong_Check(value)) return make_error(field_error(PyExc_TypeError, path, not_instance_text(value, "int")));
  const unsigned long long count = PyLong_AsUnsignedLongLong(value);
  // Unsigned -1 is 2^64-1, a valid value, so only a set exception tells a failure apart.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative or above 2^64 - 1: keep the interpreter's wording, add the path.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return make_error(take_raised(path));
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    PyRef text = PyRef::steal(PyObject_Str(raised.get()));
    Py_ssize_t size = 0;
    const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (data == nullptr) PyErr_Clear();
    // The overflow message is raised again as a new OverflowError that starts with the path. If
    // that message cannot be read as text, the error is cleared and a fixed wording is used.
    const std::string_view detail =
        data != nullptr ? std::string_view(data, static_cast<size_t>(size)) : std::string_view("int out of range");
    return make_error(field_error(PyExc_OverflowError, path, detail));
  }
  return static_cast<uint64_t>(count);
}

}  // namespace

// For example, parent "payload.diagnostics[0]" and key "span" give "payload.diagnostics[0].span".
std::string FieldPath::text() const {
  std::string path(parent);
  path += '.';
  path += key;
  return path;
}

PayloadFieldError field_error(PyObject* type, const std::string& path, std::string_view detail) {
  std::string message = path;
  message += ": ";
  message += detail;
  // Raising and at once taking the exception back builds it the interpreter's way, with no error
  // left set for the caller.
  raise_with_message(type, message);
  return PayloadFieldError{PyRef::steal(PyErr_GetRaisedException())};
}

std::string not_instance_text(PyObject* value, std::string_view expected) {
  std::string text = "'";
  // None is named by its value; other objects are named by their type's qualified name.
  if (value == Py_None) {
    text += "None' is not";
  } else {
    text += type_qualname(value);
    text += "' object is not";
  }
  text += " an instance of '";
  text += expected;
  text += "'";
  return text;
}

ReadResult<PyRef> dict_item(PyObject* dict, const char* key, const FieldPath& path) {
  PyObject* found = nullptr;
  // Only a failed lookup is an error. A missing key leaves found null, which becomes an empty
  // PyRef.
  if (PyDict_GetItemStringRef(dict, key, &found) < 0) return make_error(take_raised(path.text()));
  return PyRef::steal(found);
}

ReadResult<std::string> read_str(PyObject* value, const std::string& path) {
  if (!PyUnicode_Check(value)) return make_error(field_error(PyExc_TypeError, path, not_instance_text(value, "str")));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  // A str holding lone surrogates has no UTF-8 form; the codec's error is taken with the path
  // note.
  if (data == nullptr) return make_error(take_raised(path));
  return std::string(data, static_cast<size_t>(size));
}

ReadResult<std::string> read_text_or_default(PyObject* dict, const char* key, std::string_view default_text,
                                             std::string_view parent) {
  const FieldPath path{parent, key};
  TV_ASSIGN_OR_RETURN(PyRef value, dict_item(dict, key, path));
  if (is_none_or_missing(value)) return std::string(default_text);
  return read_str(value.get(), path.text());
}

ReadResult<std::optional<SourceText>> read_optional_text(PyObject* dict, const char* key, std::string_view parent) {
  const FieldPath path{parent, key};
  TV_ASSIGN_OR_RETURN(PyRef value, dict_item(dict, key, path));
  if (is_none_or_missing(value)) return std::optional<SourceText>();
  if (!PyUnicode_Check(value.get()))
    return make_error(field_error(PyExc_TypeError, path.text(), not_instance_text(value.get(), "str")));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (data == nullptr) return make_error(take_raised(path.text()));
  // The UTF-8 form is cached in the str object, so the view lives as long as it does.
  const std::string_view text(data, static_cast<size_t>(size));
  // The str reference moves into the result as its owner, which keeps the view valid.
  return std::optional<SourceText>(SourceText{std::move(value), text});
}

ReadResult<uint64_t> read_count_or_default(PyObject* dict, const char* key, uint64_t default_count,
                                           std::string_view parent) {
  const FieldPath path{parent, key};
  TV_ASSIGN_OR_RETURN(PyRef value, dict_item(dict, key, path));
  if (is_none_or_missing(value)) return default_count;
  return read_unsigned(value.get(), path.text());
}

ReadResult<std::optional<uint64_t>> read_optional_count(PyObject* dict, const char* key, std::string_view parent) {
  const FieldPath path{parent, key};
  TV_ASSIGN_OR_RETURN(PyRef value, dict_item(dict, key, path));
  if (is_none_or_missing(value)) return std::optional<uint64_t>();
  TV_ASSIGN_OR_RETURN(uint64_t count, read_unsigned(value.get(), path.text()));
  return std::optional<uint64_t>(count);
}

}  // namespace tarnvel
