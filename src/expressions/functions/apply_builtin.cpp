#include "expressions/functions/apply_builtin.h"

#include <Python.h>

#include <string>
#include <utility>

#include "expressions/conversions.h"
#include "expressions/python_value.h"
#include "pyref/interpreter_lock.h"
#include "pyref/py_ref.h"
#include "pyref/python_text.h"
#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

// The text of the exception that a failed call into Python left, which is
// cleared: apply() never leaves an exception set.
std::string take_call_error() {
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  if (!exception) return "SystemError: attempted to fetch exception but none was set";
  return python_exception_text(exception.get());
}

std::string argument_label(std::span<const std::string> labels, size_t index) {
  if (index < labels.size() && !labels[index].empty()) return labels[index];
  return "argument";
}

// Calls `target` with the values as positional arguments and converts what
// it returns. Every object made here is owned by a PyRef (or by the tuple
// that took it over), so each path out releases all of them.
BuiltinResult call_apply_target(const PyRef& target, BuiltinArgs values, std::span<const std::string> labels) {
  PyRef arguments = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!arguments) return fail(take_call_error());
  for (size_t i = 0; i < values.size(); ++i) {
    auto object = value_to_python(values[i]);
    if (!object.ok()) {
      return fail("apply() argument " + std::to_string(i) + " (" + argument_label(labels, i) +
                  ") could not cross the Python boundary: " + object.error());
    }
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i), object.value().release());
  }
  PyRef result = PyRef::steal(PyObject_Call(target.get(), arguments.get(), nullptr));
  if (!result) return fail(take_call_error());
  // The arguments are not needed while the result converts (which may run
  // Python code of the result's own).
  arguments.reset();
  auto value = value_from_python(result.get());
  if (!value.ok()) return fail("apply() result conversion failed: " + value.error());
  return std::move(value).value();
}

}  // namespace

BuiltinResult builtin_apply(BuiltinArgs args, std::span<const std::string> labels, ExecutionState& state) {
  TV_ASSIGN_OR_RETURN(std::string name, value_to_text(args[0]));
  const auto found = state.apply_registry.callables.find(name);
  if (found == state.apply_registry.callables.end()) return fail("Unknown apply function: " + name);
  // The rows may run without the interpreter lock; everything below touches
  // Python objects (the reference below included), so it takes the lock
  // first and drops its references before letting it go.
  InterpreterLockRetaken locked;
  // A strong reference of our own: the call may drop every other one.
  const PyRef target = found->second;
  if (!target || !PyCallable_Check(target.get())) return fail("Resolved apply target is not callable: " + name);
  return call_apply_target(target, args.subspan(1), labels);
}

}  // namespace tarnvel
