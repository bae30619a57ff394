// The runner's arrays: the ARRAY statement, the array nodes evaluated in
// full (an element read, a call that an array shadows, dim(), vname()),
// the element an index picks with the evaluator's conversions, checks and
// texts, assignments to elements, and the calls that read an element or
// test missing() of a leaf outside the loops over elements (which read
// them inline, runner_arrays.h). Writes the arrays' current definitions,
// the nodes' results, the variables an element target names and `error`.
#include <string>

#include "expressions/conversions.h"
#include "row_view/row_view_error.h"
#include "runtime/frame/runner.h"
#include "runtime/statement_executor.h"

namespace tarnvel::frame {

namespace {

std::string empty_name_failure(std::string alias) {
  return display_row_view_error(RowViewError{InvalidAliasError{std::move(alias), "logical name must not be empty"}});
}

}  // namespace

// A tape's element leaf (see element_number()).
[[gnu::noinline]] NumberForm FrameRunner::element_leaf(const NumberStep& s, double& out) {
  return element_number(step.elements[s.index], out);
}

// ARRAY: the statement's definition becomes its array's current one.
[[gnu::noinline]] void FrameRunner::define_array(const Op& op) {
  ArrayName& array = step.arrays[op.target];
  if (array.current == op.root) return;
  const ArrayDefinition& definition = step.array_definitions[op.root];
  array.current = op.root;
  array.slots = definition.slots.data();
  array.size = definition.slots.size();
  array.bound = static_cast<double>(array.size) + 1.0;
}

// missing() of a leaf: 1 or 0, or -1 when the builtin must say.
[[gnu::noinline]] int FrameRunner::missing_leaf(uint32_t tape) {
  double x = 0;
  const NumberForm form = tape_leaf<true>(step.tape[tape], x);
  if (form == NumberForm::Other) return -1;
  return form == NumberForm::Missing ? 1 : 0;
}

// The element that `ref`'s index picks: the index evaluated as an
// expression and converted to a number (a missing one is 0), truncated
// toward zero. Null after a failure, with the evaluator's text.
const ArraySlot* FrameRunner::element_slot(const ElementRef& ref) {
  double subscript = 0;
  if (!ref.leaf || subscript_number(ref.index, subscript) != NumberForm::Number) {
    const RuntimeValue* index = evaluate(ref.subscript);
    if (index == nullptr) return nullptr;
    if (!plain_number(*index, subscript)) {
      Result<double> converted = coerce_to_number(*index, kNumericCoercion);
      if (!converted.ok()) {
        error = std::move(converted).error();
        return nullptr;
      }
      subscript = converted.value();
    }
  }
  const ArrayName& array = *ref.name;
  if (const ArraySlot* slot = slot_at(array, subscript)) return slot;
  if (array.current == kNone) {
    error = "array is not defined: " + array.name;
    return nullptr;
  }
  error = "array index out of bounds: " + array.name + "[" + std::to_string(saturating_truncate(subscript)) + "]";
  return nullptr;
}

// An element's value as an expression reads it: see element_number().
const RuntimeValue* FrameRunner::slot_value(const ArraySlot& slot) {
  switch (slot.kind) {
    case ArraySlot::Kind::Variable: {
      // An element is read as the evaluator reads a name on its own: a
      // nested cell or a column that fails to decode fails (named as the
      // ARRAY statement lists it).
      Variable& v = step.variables[slot.index];
      if (v.state == VarState::Failing) [[unlikely]] {
        error = unreadable(v, *slot.name, "expression");
        return nullptr;
      }
      return read(v);
    }
    case ArraySlot::Kind::Automatic: return &step.automatics[slot.index];
    case ArraySlot::Kind::EmptyName: break;
  }
  error = empty_name_failure(*slot.name);
  return nullptr;
}

// evaluate() of Element, Dim, Vname, and ArrayCall while its array is
// defined.
const RuntimeValue* FrameRunner::array_value(Node& node) {
  const ElementRef& ref = step.elements[node.element];
  const ArrayName& array = step.arrays[ref.array];
  switch (node.op) {
    case NodeOp::Dim:
      if (array.current == kNone) {
        error = "array is not defined: " + array.name;
        return nullptr;
      }
      store_number(node.result, static_cast<double>(array.size));
      return &node.result;
    case NodeOp::Vname: {
      if (ref.call_form && array.current == kNone) {
        error = "vname() expects an array element";
        return nullptr;
      }
      const ArraySlot* slot = element_slot(ref);
      if (slot == nullptr) return nullptr;
      if (auto* text = std::get_if<std::string>(&node.result.v)) {
        text->assign(*slot->name);
      } else {
        node.result = RuntimeValue::text(*slot->name);
      }
      return &node.result;
    }
    case NodeOp::Element:
    case NodeOp::ArrayCall: {
      const ArraySlot* slot = element_slot(ref);
      if (slot == nullptr) return nullptr;
      return slot_value(*slot);
    }
    case NodeOp::Literal:
    case NodeOp::Variable:
    case NodeOp::Automatic:
    case NodeOp::Not:
    case NodeOp::Negate:
    case NodeOp::Binary:
    case NodeOp::Call:
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::SiteCall:
    case NodeOp::OtherRow: break;  // not an array's node
  }
  error = "unknown expression node";
  return nullptr;
}

// `name[index] = value;`: the value first (its failure quoted as an
// assignment's), then the index, then the element written by its name. A
// name that an automatic variable shadows takes the write unseen: every
// read, RETAIN, SUM and the output see the automatic value.
Flow FrameRunner::assign_element(const Op& op) {
  const Node& root = step.nodes[op.root];
  double x = 0;
  NumberForm form = NumberForm::Other;
  const RuntimeValue* value = nullptr;
  if (root.op == NodeOp::Literal) {
    value = root.literal;
  } else {
    if (root.arithmetic && root.tape_end != root.tape_begin) form = run_tape(root, x);
    if (form == NumberForm::Other) {
      value = evaluate(op.root);
      if (value == nullptr) {
        if (op.wrap)
          error = "assignment expression failed: '" + statement_snippet(op.assign->value, *op.statement) + "': " + error;
        return Flow::Failed;
      }
    }
  }
  // The element: a loop variable's index read in place, else evaluated.
  const ElementRef& ref = step.elements[op.target];
  const ArraySlot* slot = nullptr;
  double subscript = 0;
  if (ref.index_variable != nullptr && ref.index_variable->state == VarState::Written &&
      plain_number(ref.index_variable->value, subscript))
    slot = slot_at(*ref.name, subscript);
  if (slot == nullptr) slot = element_slot(ref);
  if (slot == nullptr) return Flow::Failed;
  switch (slot->kind) {
    case ArraySlot::Kind::Variable:
      if (form == NumberForm::Number) {
        write_number(slot->index, x);
      } else {
        write(slot->index, op.root, form == NumberForm::Missing ? &null_value() : value);
      }
      break;
    case ArraySlot::Kind::Automatic: break;
    case ArraySlot::Kind::EmptyName:
      // A write normalises the name first: the alias is the empty key.
      error = empty_name_failure(std::string());
      return Flow::Failed;
  }
  return Flow::Next;
}

}  // namespace tarnvel::frame
