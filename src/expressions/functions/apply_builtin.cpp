#include "expressions/functions/apply_builtin.h"

#include <Python.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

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
// it returns. Every object made here is owned by a PyRef, so each path out
// releases all of them.
BuiltinResult call_apply_target(const PyRef& target, BuiltinArgs values, std::span<const std::string> labels,
                                PythonTypes& types) {
  // Most calls pass a few values: their objects sit on the stack.
  constexpr size_t kOnStack = 8;
  std::array<PyRef, kOnStack> stack_objects;
  std::vector<PyRef> heap_objects;
  PyRef* objects = stack_objects.data();
  if (values.size() > kOnStack) {
    heap_objects.resize(values.size());
    objects = heap_objects.data();
  }
  for (size_t i = 0; i < values.size(); ++i) {
    auto object = value_to_python(values[i], &types);
    if (!object.ok()) {
      return fail("apply() argument " + std::to_string(i) + " (" + argument_label(labels, i) +
                  ") could not cross the Python boundary: " + object.error());
    }
    objects[i] = std::move(object).value();
  }
  // The objects as the call takes them; PyRef holds one pointer.
  static_assert(sizeof(PyRef) == sizeof(PyObject*));
  std::array<PyObject*, kOnStack> stack_pointers;
  std::vector<PyObject*> heap_pointers;
  PyObject** pointers = stack_pointers.data();
  if (values.size() > kOnStack) {
    heap_pointers.resize(values.size());
    pointers = heap_pointers.data();
  }
  for (size_t i = 0; i < values.size(); ++i) pointers[i] = objects[i].get();
  PyRef result = PyRef::steal(PyObject_Vectorcall(target.get(), pointers, values.size(), nullptr));
  // The arguments are not needed while the result converts (which may run
  // Python code of the result's own).
  for (size_t i = 0; i < values.size(); ++i) objects[i].reset();
  if (!result) return fail(take_call_error());
  auto value = value_from_python(result.get(), &types);
  if (!value.ok()) return fail("apply() result conversion failed: " + value.error());
  return std::move(value).value();
}

}  // namespace

BuiltinResult call_apply(const std::string& name, const PyRef& callable, BuiltinArgs values,
                         std::span<const std::string> labels, ExecutionState& state) {
  // The rows may run without the interpreter lock; everything below touches
  // Python objects (the reference below included), so it takes the lock
  // first and drops its references before letting it go.
  InterpreterLockRetaken locked;
  // A strong reference of our own: the call may drop every other one.
  const PyRef target = callable;
  if (!target || !PyCallable_Check(target.get())) return fail("Resolved apply target is not callable: " + name);
  return call_apply_target(target, values, labels, state.python_types);
}

BuiltinResult builtin_apply(BuiltinArgs args, std::span<const std::string> labels, ExecutionState& state) {
  TV_ASSIGN_OR_RETURN(std::string name, value_to_text(args[0]));
  const auto found = state.apply_registry.callables.find(name);
  if (found == state.apply_registry.callables.end()) return fail("Unknown apply function: " + name);
  return call_apply(name, found->second, args.subspan(1), labels, state);
}

}  // namespace tarnvel
