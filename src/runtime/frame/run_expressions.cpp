// The runner's expression evaluation: evaluate() of a node, its operands
// with the leaves read in place, and binary operators on evaluated values
// (plain numbers and texts here, the rest by the evaluator's rules). Pure
// arithmetic and comparisons go to the tapes (number(), compare_numbers()),
// array nodes to run_arrays.cpp.
// Writes only the nodes' results and `error`.
#include <optional>
#include <span>
#include <string>

#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "expressions/evaluator.h"
#include "expressions/functions/builtin_args.h"
#include "runtime/frame/runner.h"

namespace tarnvel::frame {

inline const RuntimeValue* FrameRunner::failed(std::string message) {
  error = std::move(message);
  return nullptr;
}

template <typename T>
inline const RuntimeValue* FrameRunner::failed(Result<T>& result) {
  return failed(std::move(result).error());
}

// A name node's value: a name this source does not bind gives the node's
// fallback (missing, or the name itself for a format name).
inline const RuntimeValue* FrameRunner::variable_value(const Node& node) {
  Variable& v = step.variables[node.a];
  if (v.state == VarState::Unbound) return &node.fallback;
  return read(v);
}

// evaluate() with the leaves (names and literals, most operands) read
// here, so that each operand site branches on its own kind of node.
inline const RuntimeValue* FrameRunner::operand(uint32_t index) {
  Node& node = step.nodes[index];
  if (node.op == NodeOp::Variable) return variable_value(node);
  if (node.op == NodeOp::Literal) return node.literal;
  return evaluate(index);
}

// The value of node `index`, or null after a failure (see `error`).
const RuntimeValue* FrameRunner::evaluate(uint32_t index) {
  Node& node = step.nodes[index];
  switch (node.op) {
    case NodeOp::Literal: return node.literal;
    case NodeOp::Variable: return variable_value(node);
    case NodeOp::Automatic: return &step.automatics[node.a];
    case NodeOp::Binary: {
      if (node.pure) {
        if (node.arithmetic) {
          double x = 0;
          const NumberForm form = number(index, x);
          if (form == NumberForm::Number) {
            store_number(node.result, x);
            return &node.result;
          }
          if (form == NumberForm::Missing) return &null_value();
        } else if (node.comparison) {
          const int truth = compare_numbers(node);
          if (truth >= 0) {
            store_bool(node.result, truth == 1);
            return &node.result;
          }
        }
      }
      const RuntimeValue* l = operand(node.a);
      if (l == nullptr) return nullptr;
      const RuntimeValue* r = operand(node.b);
      if (r == nullptr) return nullptr;
      return apply_binary(node, *l, *r);
    }
    case NodeOp::Not: {
      const RuntimeValue* value = operand(node.a);
      if (value == nullptr) return nullptr;
      Result<bool> truth = truth_of(*value);
      if (!truth.ok()) return failed(truth);
      store_bool(node.result, !truth.value());
      return &node.result;
    }
    case NodeOp::Negate: {
      const RuntimeValue* value = operand(node.a);
      if (value == nullptr) return nullptr;
      if (value->is_null()) return &null_value();
      double x = 0;
      if (!plain_number(*value, x)) {
        Result<double> converted =
            coerce_to_number(*value, node.simple_operand ? kNumericExpression : kNumericCoercion);
        if (!converted.ok()) return failed(converted);
        x = converted.value();
      }
      store_number(node.result, -x);
      return &node.result;
    }
    case NodeOp::Element:
    case NodeOp::Dim:
    case NodeOp::Vname: return array_value(node);
    case NodeOp::ArrayCall:
      // An element while an array of the call's name is defined, else the builtin.
      if (step.arrays[step.elements[node.element].array].current != kNone) return array_value(node);
      [[fallthrough]];
    case NodeOp::Call: {
      for (size_t i = 0; i < node.arguments.size(); ++i) {
        const RuntimeValue* argument = operand(node.arguments[i]);
        if (argument == nullptr) return nullptr;
        node.argument_values[i] = argument;
      }
      Result<RuntimeValue> value =
          (*node.builtin)(BuiltinArgs(std::span<const RuntimeValue* const>(node.argument_values)), {}, state);
      if (!value.ok()) return failed(value);
      node.result = std::move(value).value();
      return &node.result;
    }
    case NodeOp::Deferred: return failed(*node.text);
    case NodeOp::Checked: return checked(index);
    case NodeOp::Concat: return concat(index);
    case NodeOp::SiteCall: return call_site(node);  // run_calls.cpp
    case NodeOp::OtherRow: return other_row(node);
  }
  return failed("unknown expression node");
}

// A binary operator on evaluated operands: the plain numeric and text
// cases in place, the rest by the evaluator's rules.
inline const RuntimeValue* FrameRunner::apply_binary(Node& node, const RuntimeValue& l, const RuntimeValue& r) {
  const BinaryOperator op = node.binary;
  switch (op) {
    case BinaryOperator::Add:
    case BinaryOperator::Subtract:
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Power:
    case BinaryOperator::Modulo: {
      if (l.is_null() || r.is_null()) return &null_value();
      double x = 0, y = 0;
      if (!plain_number(l, x) || !plain_number(r, y)) break;
      store_number(node.result, arithmetic(op, x, y));
      return &node.result;
    }
    case BinaryOperator::And:
    case BinaryOperator::Or: {
      Result<bool> truth = truth_of(l);
      if (!truth.ok()) return failed(truth);
      if (op == BinaryOperator::And ? !truth.value() : truth.value()) {
        store_bool(node.result, truth.value());
        return &node.result;
      }
      Result<bool> right_truth = truth_of(r);
      if (!right_truth.ok()) return failed(right_truth);
      store_bool(node.result, right_truth.value());
      return &node.result;
    }
    case BinaryOperator::Equal:
    case BinaryOperator::NotEqual: {
      std::optional<bool> equal = plain_equal(l, r);
      if (!equal) break;
      store_bool(node.result, op == BinaryOperator::Equal ? *equal : !*equal);
      return &node.result;
    }
    case BinaryOperator::GreaterEqual:
    case BinaryOperator::LessEqual:
    case BinaryOperator::Greater:
    case BinaryOperator::Less: {
      std::optional<Ordering> ordering = plain_order(l, r);
      if (!ordering) break;
      store_bool(node.result, ordering_satisfies(op, *ordering));
      return &node.result;
    }
  }
  Result<RuntimeValue> value = apply_binary_to_values(l, op, r);
  if (!value.ok()) return failed(value);
  node.result = std::move(value).value();
  return &node.result;
}

}  // namespace tarnvel::frame
