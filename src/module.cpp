// The module boundary: multi-phase initialisation, the two module-level
// functions with their argument handling, and the conversion of internal
// failures into the module's BaseException-derived exception. No C++
// exception ever crosses into CPython.
#include <Python.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "arrow_c/deferred_release.h"
#include "diagnostic_report/render_report.h"
#include "pyref/interpreter_lock.h"
#include "pyref/py_ref.h"
#include "pyref/python_text.h"
#include "runtime/execute_block.h"
#include "support/internal_failure.h"

namespace tarnvel {
namespace {

constexpr const char* kPanicWithoutText = "panic from Vorn code";

// The exception type for internal failures, created when the module first
// executes (so a host can catch it by name) and then only read. A racing
// creator simply drops its own copy, so no lock is held.
std::atomic<PyObject*> g_internal_failure_type{nullptr};

PyObject* internal_failure_type() {
  PyObject* existing = g_internal_failure_type.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  PyObject* created = PyErr_NewExceptionWithDoc(
      "tarnvel_native.InternalFailure",
      "An internal invariant of the engine was broken; the message says which.",
      PyExc_BaseException, nullptr);
  if (created == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (!g_internal_failure_type.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return created;  // kept for the life of the process
}

void raise_internal_failure(const char* message) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // creating the type failed; its error is set
  raise_with_message(type, (message != nullptr && *message != '\0') ? message : kPanicWithoutText);
}

// Runs `body` and converts whatever escapes it into a Python exception. A
// failure while converting aborts: nothing may unwind into the interpreter.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    try {
      return body();
    } catch (const std::exception& failure) {
      raise_internal_failure(failure.what());
      return nullptr;
    } catch (...) {
      raise_internal_failure(kPanicWithoutText);
      return nullptr;
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

void raise_type_error(const std::string& message) { raise_with_message(PyExc_TypeError, message); }

// Takes the single `payload` argument of a fast call with keywords, raising
// the interpreter-style TypeErrors for every misuse. Returns it borrowed.
PyObject* extract_payload(const char* function_name, PyObject* const* args, Py_ssize_t nargs_with_flags,
                          PyObject* kwnames) {
  const std::string full_name = std::string(function_name) + "()";
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargs_with_flags);
  if (nargs > 1) {
    raise_type_error(full_name + " takes 1 positional arguments but " + std::to_string(nargs) +
                     (nargs == 1 ? " was" : " were") + " given");
    return nullptr;
  }
  PyObject* payload = nargs == 1 ? args[0] : nullptr;
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "payload") == 0) {
      if (payload != nullptr) {
        raise_type_error(full_name + " got multiple values for argument 'payload'");
        return nullptr;
      }
      payload = args[nargs + i];
      continue;
    }
    Result<std::string> key_text = py_str_to_utf8(key);
    raise_type_error(full_name + " got an unexpected keyword argument '" +
                     (key_text.ok() ? key_text.value() : type_qualname(key)) + "'");
    return nullptr;
  }
  if (payload == nullptr) {
    raise_type_error(full_name + " missing 1 required positional argument: 'payload'");
    return nullptr;
  }
  if (!PyDict_Check(payload)) {
    const std::string inner = payload == Py_None
                                  ? std::string("'None' is not an instance of 'dict'")
                                  : "'" + type_qualname(payload) + "' object is not an instance of 'dict'";
    raise_type_error(inner);
    PyRef cause = PyRef::steal(PyErr_GetRaisedException());
    raise_type_error("argument 'payload': " + inner);
    PyRef outer = PyRef::steal(PyErr_GetRaisedException());
    if (outer && cause) PyException_SetCause(outer.get(), cause.release());
    if (outer) PyErr_SetRaisedException(outer.release());
    return nullptr;
  }
  return payload;
}

// Registered with atexit: the releases an interrupted call left to the
// releasing thread end before the interpreter finalizes.
PyObject* wait_for_releases_entry(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  arrow_c::wait_for_deferred_releases();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_wait_for_releases = {"_wait_for_releases", wait_for_releases_entry, METH_NOARGS, nullptr};

// Once per process (atexit runs the function before the interpreter
// finalizes, while other threads may still take the lock).
int register_wait_for_releases() {
  static bool registered = false;
  if (registered) return 0;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef function = PyRef::steal(PyCFunction_NewEx(&g_wait_for_releases, nullptr, nullptr));
  if (!function) return -1;
  PyRef outcome = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  if (!outcome) return -1;
  registered = true;
  return 0;
}

PyObject* execute_block_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* payload = extract_payload("execute_block", args, nargs, kwnames);
    if (payload == nullptr) return nullptr;
    CallInterruption interruption;
    PyRef result;
    {
      // Once interrupted, the inputs the call lets go are released on the
      // engine's releasing thread, so that the interrupt is not held up by
      // their producers' release callbacks.
      arrow_c::ReleaseDeferral deferral(
          [](const void* call) noexcept { return static_cast<const CallInterruption*>(call)->interrupted(); },
          &interruption);
      result = run_execute_block(payload);
      if (interruption.interrupted()) {
        // The user's interrupt wins over whatever the call produced:
        // outputs, a diagnostic, or another exception. What the deferral
        // releases in place may run Python code, which must find no
        // exception set.
        result.reset();
        PyErr_Clear();
      }
    }
    if (interruption.interrupted()) {
      // Only an interrupted call hands releases over: the first one has the
      // interpreter wait for them at exit.
      if (register_wait_for_releases() < 0) PyErr_Clear();
      if (!interruption.raise_kept() && !PyErr_Occurred()) raise_internal_failure("interrupted without an exception");
      return nullptr;
    }
    return result.release();
  });
}

PyObject* render_diagnostics_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* payload = extract_payload("render_diagnostics_pellora", args, nargs, kwnames);
    if (payload == nullptr) return nullptr;
    std::optional<std::string> text = render_diagnostics_report(payload);
    if (!text) return nullptr;
    return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "strict");
  });
}

PyMethodDef g_methods[] = {
    {"execute_block", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(execute_block_entry)),
     METH_FASTCALL | METH_KEYWORDS, "execute_block(payload)\n--\n\n"},
    {"render_diagnostics_pellora",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_diagnostics_entry)),
     METH_FASTCALL | METH_KEYWORDS, "render_diagnostics_pellora(payload)\n--\n\n"},
};

void raise_not_instance(PyObject* object, const char* expected) {
  raise_type_error("'" + type_qualname(object) + "' object is not an instance of '" + expected + "'");
}

int add_function(PyObject* module, PyMethodDef* definition) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  PyRef function = PyRef::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
  module_name.reset();
  if (!function) return -1;
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return -1;
  if (!PyUnicode_Check(name.get())) {
    raise_not_instance(name.get(), "str");
    return -1;
  }
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    raise_not_instance(all.get(), "list");
    return -1;
  }
  if (PyList_Append(all.get(), name.get()) < 0) {
    PyErr_Clear();
    raise_internal_failure("could not append __name__ to __all__");
    return -1;
  }
  return PyObject_SetAttr(module, name.get(), function.get());
}

int module_exec(PyObject* module) {
  PyObject* outcome = guarded([&]() -> PyObject* {
    if (module == nullptr) return nullptr;
    if (!PyModule_Check(module)) {
      raise_not_instance(module, "module");
      return nullptr;
    }
    for (PyMethodDef& definition : g_methods) {
      if (add_function(module, &definition) < 0) return nullptr;
    }
    // An attribute only: __all__ names the functions.
    PyObject* failure_type = internal_failure_type();
    if (failure_type == nullptr || PyModule_AddObjectRef(module, "InternalFailure", failure_type) < 0)
      return nullptr;
    return Py_None;  // borrowed marker of success
  });
  return outcome == nullptr ? -1 : 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "tarnvel_native",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnvel

PyMODINIT_FUNC PyInit_tarnvel_native() { return PyModuleDef_Init(&tarnvel::g_module); }
