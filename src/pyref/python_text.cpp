/*
 * Converts text between C++ and Python str objects, and turns Python exceptions into "{type}:
 * {message}" texts. take_python_error_text fetches the pending exception and passes it to
 * python_exception_text, which names the type through type_qualname. py_str_to_utf8 reuses both
 * for its error texts. raise_with_message works the other way: it builds a str with make_py_str
 * and raises an instance of the given type with it.
 */
#include "pyref/python_text.h"

#include "pyref/interpreter_lock.h"

namespace tarnvel {

PyRef make_py_str(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::string type_qualname(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  // Each failure clears the error it raised, so naming a type never leaves an exception pending;
  // the fixed text takes the place of the name.
  if (!name) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(data, static_cast<size_t>(size));
}

std::string python_exception_text(PyObject* exception) {
  // Describing an exception is where the engine turns it into an error
  // value; a user's interrupt must end the call instead.
  CallInterruption::notice_exception(exception);
  std::string text = type_qualname(exception);
  text += ": ";
  PyRef str = PyRef::steal(PyObject_Str(exception));
  Py_ssize_t size = 0;
  // str() may itself raise; a null result skips encoding and reaches the same fallback, which also
  // clears that new error.
  const char* data = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    text += "<exception str() failed>";
  } else {
    text.append(data, static_cast<size_t>(size));
  }
  return text;
}

std::string take_python_error_text() {
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  // A null fetch means nothing was pending, as when a C call reported failure without setting an
  // exception.
  if (!exception) return "SystemError: error return without exception set";
  return python_exception_text(exception.get());
}

Result<std::string> py_str_to_utf8(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    return fail("TypeError: '" + type_qualname(object) + "' object is not an instance of 'str'");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return fail(take_python_error_text());
  return std::string(data, static_cast<size_t>(size));
}

void raise_with_message(PyObject* exception_type, std::string_view message) {
  PyRef text = make_py_str(message);
  // If building the str or the exception fails, that failure's own exception stays set and is what
  // the caller sees raised.
  if (!text) return;
  PyRef exception = PyRef::steal(PyObject_CallOneArg(exception_type, text.get()));
  if (!exception) return;
  // release() hands the reference over, because PyErr_SetRaisedException takes ownership of it.
  PyErr_SetRaisedException(exception.release());
}

}  // namespace tarnvel
