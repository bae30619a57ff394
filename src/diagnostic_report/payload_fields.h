// Reading single fields of the diagnostics payload. A missing key and None
// read alike (as the default or as nothing); a value of another type fails
// with the Python error that the caller raises unchanged: TypeError for a
// wrong type, OverflowError for an int outside 0..2^64-1, the codec's error
// for a str that has no UTF-8 form. Messages start with the field's path.
//
// Nothing here calls Python code of the caller's: values are only type-tested
// and read, and every object kept is held by a strong reference.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// A Python exception, not yet raised.
struct PayloadFieldError {
  PyRef exception;
};

template <typename T>
using ReadResult = Result<T, PayloadFieldError>;

// A str's UTF-8 text, valid as long as `owner` is held.
struct SourceText {
  PyRef owner;
  std::string_view text;
};

// The dotted path of a field for messages: "{parent}.{key}".
struct FieldPath {
  std::string_view parent;
  std::string_view key;
  std::string text() const;
};

// A new exception of `type` with the message "{path}: {detail}".
PayloadFieldError field_error(PyObject* type, const std::string& path, std::string_view detail);

// "'{type}' object is not an instance of '{expected}'" (None: "'None' is not ...").
std::string not_instance_text(PyObject* value, std::string_view expected);

// The value under `key` of a dict (or dict subclass) as a strong reference;
// null when the key is missing. None is returned as it is.
ReadResult<PyRef> dict_item(PyObject* dict, const char* key, const FieldPath& path);

// A str value's UTF-8 text (copied).
ReadResult<std::string> read_str(PyObject* value, const std::string& path);

ReadResult<std::string> read_text_or_default(PyObject* dict, const char* key, std::string_view default_text,
                                             std::string_view parent);
ReadResult<std::optional<SourceText>> read_optional_text(PyObject* dict, const char* key, std::string_view parent);
ReadResult<uint64_t> read_count_or_default(PyObject* dict, const char* key, uint64_t default_count,
                                           std::string_view parent);
ReadResult<std::optional<uint64_t>> read_optional_count(PyObject* dict, const char* key, std::string_view parent);

}  // namespace tarnvel
