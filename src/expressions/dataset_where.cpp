// Dataset WHERE= evaluation: comparisons of one column with a literal,
// missing-value tests, and, or, not; read on the row view as the output
// target sees it.
#include <string>

#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "expressions/evaluator.h"
#include "row_view/row_view_ops.h"
#include "support/internal_failure.h"

namespace tarnvel {

namespace {

// Tells read_where_column which context a nested stored cell reports: null tests name dataset
// WHERE=, comparisons name scalar conversion.
enum class WhereRead : uint8_t { Comparison, NullTest };

std::string complex_access_message(std::string_view column, const std::string& nested) {
  return "complex access is unsupported for column '" + std::string(column) + "' during dataset WHERE=: " + nested;
}

// The column's value, borrowed from the view through `holder`.
Result<const RuntimeValue*> read_where_column(const LogicalRowView& view, const std::string& column, WhereRead purpose,
                                              std::optional<ColumnValueRef>& holder) {
  auto looked = lookup_logical_value(view, column);
  if (!looked.ok()) return fail(display_row_view_error(looked.error()));
  // The pointer returned below points into holder's value, so the caller's holder must stay alive
  // while the pointer is used.
  holder = std::move(looked.value());
  // An empty lookup means the column is not visible; this fails instead of reading as null.
  if (!holder) return fail("column '" + column + "' is not visible during dataset WHERE=");
  switch (holder->kind) {
    case ColumnValueRef::Kind::SourceScalar:
      if (holder->scalar == nullptr) internal_failure("source lookup without a value");
      return holder->scalar;
    // Source cells are never read as scalars here, whatever the purpose.
    case ColumnValueRef::Kind::SourceCell:
      return fail(complex_access_message(column, nested_cell_error(*holder->cell, kDatasetWhere)));
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic: {
      if (holder->stored == nullptr) internal_failure("stored lookup without a value");
      // Owned and automatic values may hold a scalar or a nested cell, and only the scalar form is
      // usable.
      if (const auto* scalar = std::get_if<RuntimeValue>(&holder->stored->value)) return scalar;
      const std::string_view nested_context = purpose == WhereRead::NullTest ? kDatasetWhere : kScalarConversion;
      return fail(complex_access_message(column, nested_cell_error(std::get<SourceCell>(holder->stored->value),
                                                                   nested_context)));
    }
  }
  internal_failure("unknown lookup kind");
}

Result<bool> evaluate_comparison(const WhereComparison& comparison, const LogicalRowView& view) {
  std::optional<ColumnValueRef> holder;
  TV_ASSIGN_OR_RETURN(const RuntimeValue* value, read_where_column(view, comparison.column, WhereRead::Comparison, holder));
  switch (comparison.op) {
    case WhereComparisonOperator::Eq:
    // Both equality spellings use tolerant equality, while the ordering operators below compare
    // without tolerance. So 0.3 >= 0.1+0.2 is false even though 0.3 = 0.1+0.2 is true.
    case WhereComparisonOperator::EqEq: return values_equal(*value, comparison.value, kDatasetWhere);
    case WhereComparisonOperator::NotEq: {
      TV_ASSIGN_OR_RETURN(const bool equal, values_equal(*value, comparison.value, kDatasetWhere));
      return !equal;
    }
    default: break;
  }
  TV_ASSIGN_OR_RETURN(const Ordering ordering, compare_values(*value, comparison.value, kDatasetWhere));
  switch (comparison.op) {
    case WhereComparisonOperator::Greater: return ordering == Ordering::Greater;
    case WhereComparisonOperator::GreaterEq: return ordering != Ordering::Less;
    case WhereComparisonOperator::Less: return ordering == Ordering::Less;
    case WhereComparisonOperator::LessEq: return ordering != Ordering::Greater;
    default: break;
  }
  internal_failure("unknown WHERE= comparison operator");
}

}  // namespace

Result<bool> evaluate_dataset_where(const WhereExpression& where, const LogicalRowView& view) {
  if (const auto* comparison = std::get_if<WhereComparison>(&where.node)) return evaluate_comparison(*comparison, view);
  if (const auto* null_test = std::get_if<WhereNull>(&where.node)) {
    std::optional<ColumnValueRef> holder;
    TV_ASSIGN_OR_RETURN(const RuntimeValue* value, read_where_column(view, null_test->column, WhereRead::NullTest, holder));
    // Negated flips the answer, so a null column makes the plain test true and its negation false.
    return value->is_null() != null_test->negated;
  }
  if (const auto* logical = std::get_if<WhereLogical>(&where.node)) {
    const bool is_and = logical->op == WhereLogicalOperator::And;
    // Starts from the operator's identity, so an empty And is true and an empty Or is false.
    // Operands after the deciding one are not evaluated, so their errors are never raised.
    bool result = is_and;
    for (const WhereExpression& operand : logical->operands) {
      if (result != is_and) break;  // decided: false for And, true for Or
      TV_ASSIGN_OR_RETURN(result, evaluate_dataset_where(operand, view));
    }
    return result;
  }
  // Any node that is not a comparison, null test or logical node is taken as a negation.
  const auto& negation = std::get<WhereNot>(where.node);
  if (!negation.operand) internal_failure("WHERE= not without an operand");
  TV_ASSIGN_OR_RETURN(const bool inner, evaluate_dataset_where(*negation.operand, view));
  return !inner;
}

}  // namespace tarnvel
