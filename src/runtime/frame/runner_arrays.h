// The arrays' part of the runner's hot path, inline (runner.h includes it
// last): an element or dim() read as a plain number, the element a
// plain-number index picks, and a constant stored in an element. A leaf
// gives Other (and the store does nothing) wherever the full evaluation has
// more to say (an index that is not a plain number, an array not defined,
// an index out of bounds, an element that is not a plain number), and
// run_arrays.cpp's evaluation then gives the value or the failure. Reads
// the frame; assign_constant_element() writes the element's variable.
#pragma once

#include "runtime/frame/runner.h"

namespace tarnvel {
namespace [[gnu::visibility("hidden")]] frame {  // see frame_step.h

// An element's index as a tape leaf reads it (a literal, a name, an
// automatic variable), without the tape's in-place column.
[[gnu::always_inline]] inline NumberForm FrameRunner::subscript_number(const NumberStep& s, double& out) {
  switch (s.code) {
    case NumberStep::Code::Constant: out = s.number; return s.form;
    case NumberStep::Code::Variable: return variable_number(step.variables[s.index], s.form, out);
    case NumberStep::Code::Automatic: {
      const RuntimeValue& value = step.automatics[s.index];
      if (plain_number(value, out)) return NumberForm::Number;
      return value.is_null() ? NumberForm::Missing : NumberForm::Other;
    }
    // An index leaf is laid out from a literal, a name or an automatic
    // variable only (element_ref); anything else is evaluated in full.
    case NumberStep::Code::Element:
    case NumberStep::Code::OtherRow:
    case NumberStep::Code::Lag:
    case NumberStep::Code::Negate:
    case NumberStep::Code::Binary:
    case NumberStep::Code::Compare: break;
  }
  return NumberForm::Other;
}

// The element that the index `subscript` picks in the array's current
// definition, or null when the index, truncated toward zero, is not one
// of its positions (no definition current: no positions).
[[gnu::always_inline]] inline const ArraySlot* FrameRunner::slot_at(const ArrayName& array, double subscript) {
  // trunc(x) is in [1, size] exactly when 1 <= x < size + 1 (NaN is not).
  if (!(subscript >= 1.0) || !(subscript < array.bound)) return nullptr;
  return array.slots + (static_cast<int64_t>(subscript) - 1);
}

// An element read (or dim()) as a plain number. The element's value is
// what an expression read gives: its variable's value, missing for a
// missing or absent one (a name ending in "." stays missing here), or the
// automatic value of its key.
[[gnu::always_inline]] inline NumberForm FrameRunner::element_number(const ElementRef& ref, double& out) {
  const ArrayName& array = *ref.name;
  double subscript = 0;
  if (ref.index_variable != nullptr) {
    // The common index, a loop's variable, holds a float it was given.
    Variable& index = *ref.index_variable;
    if (index.state == VarState::Written) {
      if (!plain_number(index.value, subscript)) return NumberForm::Other;
    } else if (variable_number(index, NumberForm::Missing, subscript) != NumberForm::Number) {
      return NumberForm::Other;
    }
  } else if (ref.dim) {
    if (array.current == kNone) return NumberForm::Other;
    out = static_cast<double>(array.size);
    return NumberForm::Number;
  } else if (subscript_number(ref.index, subscript) != NumberForm::Number) {
    return NumberForm::Other;
  }
  // As slot_at(), its failure a branch of its own.
  if (!(subscript >= 1.0) || !(subscript < array.bound)) return NumberForm::Other;
  const ArraySlot* slot = array.slots + (static_cast<int64_t>(subscript) - 1);
  if (slot->variable != nullptr) {
    // The common element, a float64 source cell, before variable_number()'s dispatch.
    Variable& v = *slot->variable;
    if (v.state == VarState::Source && v.column != nullptr && v.column->form == CellForm::Float64) {
      const DecodedColumn& column = *v.column;
      const int64_t i = column.offset + step.row_in_batch;
      if (column.validity != nullptr && !arrow_c::bit_is_set(column.validity, i)) return NumberForm::Missing;
      out = arrow_c::load<double>(column.values, i);
      return NumberForm::Number;
    }
    return variable_number(v, NumberForm::Missing, out);
  }
  if (slot->kind == ArraySlot::Kind::Automatic) {
    const RuntimeValue& value = step.automatics[slot->index];
    if (plain_number(value, out)) return NumberForm::Number;
    return value.is_null() ? NumberForm::Missing : NumberForm::Other;
  }
  return NumberForm::Other;
}

// `name[index] = constant;` where the index is a variable holding a plain
// number and the element a variable: the constant stored in place. False
// (nothing done) for anything else, which assign_element() runs.
[[gnu::always_inline]] inline bool FrameRunner::assign_constant_element(const Op& op) {
  const Node& root = step.nodes[op.root];
  if (root.op != NodeOp::Literal) return false;
  const ElementRef& ref = step.elements[op.target];
  double subscript = 0;
  if (ref.index_variable == nullptr || ref.index_variable->state != VarState::Written ||
      !plain_number(ref.index_variable->value, subscript))
    return false;
  const ArraySlot* slot = slot_at(*ref.name, subscript);
  if (slot == nullptr || slot->variable == nullptr) return false;
  copy_value(slot->variable->value, *root.literal);
  slot->variable->state = VarState::Written;
  return true;
}

}  // namespace frame
}  // namespace tarnvel
