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
// it returns into `out`. Every object made here is owned by a PyRef, so each
// path out releases all of them.
Status call_apply_target(const PyRef& target, BuiltinArgs values, std::span<const std::string> labels,
                         PythonTypes& types, RuntimeValue& out) {
  // Most calls pass a few values: their objects sit on the stack.
  constexpr size_t kOnStack = 4;
  std::array<PyRef, kOnStack> stack_objects;
  std::array<PyObject*, kOnStack> stack_pointers;
  std::vector<PyRef> heap_objects;
  std::vector<PyObject*> heap_pointers;
  PyRef* objects = stack_objects.data();
  PyObject** pointers = stack_pointers.data();
  if (values.size() > kOnStack) {
    heap_objects.resize(values.size());
    heap_pointers.resize(values.size());
    objects = heap_objects.data();
    pointers = heap_pointers.data();
  }
  for (size_t i = 0; i < values.size(); ++i) {
    auto object = value_to_python(values[i], &types);
    if (!object.ok()) {
      return fail("apply() argument " + std::to_string(i) + " (" + argument_label(labels, i) +
                  ") could not cross the Python boundary: " + object.error());
    }
    objects[i] = std::move(object).value();
    pointers[i] = objects[i].get();
  }
  PyRef result = PyRef::steal(PyObject_Vectorcall(target.get(), pointers, values.size(), nullptr));
  // The arguments are not needed while the result converts (which may run
  // Python code of the result's own).
  for (size_t i = 0; i < values.size(); ++i) objects[i].reset();
  if (!result) return fail(take_call_error());
  Status converted = value_from_python_into(result.get(), types, out);
  if (!converted.ok()) return fail("apply() result conversion failed: " + converted.error());
  return ok_status();
}

}  // namespace

Status call_apply_into(const std::string& name, const PyRef& callable, BuiltinArgs values,
                       std::span<const std::string> labels, ExecutionState& state, RuntimeValue& out) {
  // The rows may run without the interpreter lock; everything below touches
  // Python objects (the reference below included), so it takes the lock
  // first and drops its references before letting it go.
  InterpreterLockRetaken locked;
  // A strong reference of our own: the call may drop every other one.
  const PyRef target = callable;
  if (!target || !PyCallable_Check(target.get())) return fail("Resolved apply target is not callable: " + name);
  return call_apply_target(target, values, labels, state.python_types, out);
}

BuiltinResult builtin_apply(BuiltinArgs args, std::span<const std::string> labels, ExecutionState& state) {
  TV_ASSIGN_OR_RETURN(std::string name, value_to_text(args[0]));
  const auto found = state.apply_registry.callables.find(name);
  if (found == state.apply_registry.callables.end()) return fail("Unknown apply function: " + name);
  RuntimeValue out;
  TV_TRY_STATUS(call_apply_into(name, found->second, args.subspan(1), labels, state, out));
  return out;
}

}  // namespace tarnvel
