// Small helpers for texts crossing the Python boundary.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// A new Python str from UTF-8 bytes (with their length; NUL allowed).
// Invalid UTF-8 is replaced rather than failing, so a message always reaches Python.
PyRef make_py_str(std::string_view text);

// "{qualified type name}: {str(exception)}", or "<exception str() failed>" in
// place of the text when str() itself raises. Does not touch the error indicator.
// A KeyboardInterrupt described inside a call is kept as the call's interrupt
// (see CallInterruption).
std::string python_exception_text(PyObject* exception);

// Fetches and clears the current exception and describes it as above.
std::string take_python_error_text();

// The qualified name of an object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* object);

// str (or subclass) -> UTF-8 text; anything else gives the interpreter-style
// TypeError text "'{}' object is not an instance of 'str'" without raising.
// A str that cannot be encoded (lone surrogates) gives the codec's error text.
// The error is the full "{Type}: {message}" form.
Result<std::string> py_str_to_utf8(PyObject* object);

// Raises `exception_type` with `message` as its only argument.
void raise_with_message(PyObject* exception_type, std::string_view message);

}  // namespace tarnvel
