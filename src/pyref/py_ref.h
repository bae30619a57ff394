// PyRef: the one owner of a strong Python reference. Every reference the
// engine keeps or passes on goes through it, so no reference count is
// adjusted by hand anywhere else. All use happens with the interpreter
// lock held: code that runs with it released (pyref/interpreter_lock.h)
// takes it back before it copies, drops or uses a PyRef.
#pragma once

#include <Python.h>

#include <utility>

namespace tarnvel {

class PyRef {
 public:
  PyRef() = default;
  PyRef(std::nullptr_t) {}

  // Takes over a new reference (as returned by most C API calls); null allowed.
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a new strong reference to a borrowed object; null allowed.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(const PyRef& other) {
    if (this != &other) {
      PyObject* old = object_;
      object_ = other.object_;
      Py_XINCREF(object_);
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = object_;
      object_ = std::exchange(other.object_, nullptr);
      Py_XDECREF(old);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (for returning a new reference to CPython).
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    PyObject* old = std::exchange(object_, nullptr);
    Py_XDECREF(old);
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace tarnvel
