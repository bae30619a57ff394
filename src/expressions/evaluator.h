// Evaluation of expression trees against the current row and the execution
// state. Results are owned values; failures are error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "expressions/compare.h"
#include "expressions/expression.h"
#include "expressions/where_expression.h"
#include "row_view/logical_row_view.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionState;

Result<RuntimeValue> evaluate_expression(const Expression& expression, ExecutionState& state);
Result<bool> evaluate_condition(const Expression& expression, ExecutionState& state);

// How apply()'s messages name an argument after the first: a name or an
// array (trimmed), "{function}() result" for a call, "expression" otherwise.
std::string apply_argument_label(const Expression& expression);

// Whether an ordering makes >, >=, < or <= true.
bool ordering_satisfies(BinaryOperator op, Ordering ordering);

// A binary operator applied to two evaluated scalar operands, with the
// evaluator's rules and messages.
Result<RuntimeValue> apply_binary_to_values(const RuntimeValue& left, BinaryOperator op, const RuntimeValue& right);

// The element's variable name; index truncated toward zero with saturation (NaN as 0).
Result<std::string> resolve_array_element(const ExecutionState& state, std::string_view array_name, double index);

// What reading a column in place gives, without copying.
// A source scalar that the decode cache builds by value (see ColumnValueRef)
// is kept in `value`, and `scalar` points there; copies and moves keep that.
struct NativeValue {
  enum class Kind : uint8_t { Source = 0, Stored, Absent };
  Kind kind = Kind::Absent;
  const RuntimeValue* scalar = nullptr;    // a borrowed scalar (Source or Stored)
  std::optional<SourceCell> cell;          // a nested source cell
  RuntimeValue value;                      // a source scalar built by value

  NativeValue() = default;
  NativeValue(const NativeValue& other)
      : kind(other.kind), scalar(other.scalar), cell(other.cell), value(other.value) {
    if (other.scalar == &other.value) scalar = &value;
  }
  NativeValue(NativeValue&& other) noexcept
      : kind(other.kind), scalar(other.scalar), cell(std::move(other.cell)), value(std::move(other.value)) {
    if (other.scalar == &other.value) scalar = &value;
  }
  NativeValue& operator=(const NativeValue& other) {
    if (this != &other) *this = NativeValue(other);
    return *this;
  }
  NativeValue& operator=(NativeValue&& other) noexcept {
    if (this != &other) {
      kind = other.kind;
      value = std::move(other.value);
      scalar = other.scalar == &other.value ? &value : other.scalar;
      cell = std::move(other.cell);
    }
    return *this;
  }
};
Result<NativeValue> resolve_native_value(const ExecutionState& state, std::string_view name);

// BY comparison of one column's lookups in two row snapshots: true when equal.
Result<bool> compare_column_between_rows(const std::optional<ColumnValueRef>& current,
                                         std::optional<ColumnValueRef> other, std::string_view column,
                                         std::string_view context);

// Dataset WHERE= on a (projected) row view.
Result<bool> evaluate_dataset_where(const WhereExpression& where, const LogicalRowView& view);

}  // namespace tarnvel
