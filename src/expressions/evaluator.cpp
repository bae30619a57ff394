/*
 * Evaluates expression trees against an ExecutionState and also provides helpers for array
 * subscripts, native value lookup and comparing a BY column between rows. evaluate_expression
 * dispatches on the node kind. A name is read through the state's logical row view. An array
 * element resolves its subscript to a column name and then reads that column. Unary and binary
 * operators first try to resolve their operands without copying: a literal is borrowed from the
 * tree and a found column from the row view. Compound operands are evaluated recursively into
 * owned values instead. Calls to dim, vname and chains of __dsl_concat__ are handled here, and a
 * one-argument call whose name is a defined array reads an element; every other call has its
 * arguments gathered, lent where possible, and passed to dispatch_builtin_function.
 */
#include "expressions/evaluator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "expressions/functions/dispatch.h"
#include "expressions/functions/function_name.h"
#include "expressions/functions/string_builtins.h"
#include "expressions/ordered_arithmetic.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"
#include "support/internal_failure.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

// An operand of Not, Negate or a binary operator, prepared without copying:
// a literal is borrowed from the tree and a column's value from the row view.
struct ResolvedOperand {
  // Unresolved means the expression is neither a literal nor a name, so the caller must evaluate
  // it in full. Owned holds the value of a name the row view did not find.
  enum class Kind : uint8_t { Borrowed = 0, Literal, Owned, Unresolved };
  Kind kind = Kind::Unresolved;
  // The lookup may point into itself (its scalar at its own scalar_value), so an operand is used
  // where it was resolved rather than copied.
  ColumnValueRef ref;                     // Borrowed: the lookup in the row view
  std::string_view name;                  // Borrowed: the name as written, for messages
  const RuntimeValue* literal = nullptr;  // Literal
  RuntimeValue owned;                     // Owned
};

// The arguments of one call: a few inline, more on the heap. Each is a value
// of its own or one lent by the row view.
class ArgumentValues {
 public:
  // More than kInline arguments switch every slot and pointer to the vectors; the pointer arrays
  // start as nulls until own or lend fills each index.
  explicit ArgumentValues(size_t count) : count_(count) {
    if (count > kInline) {
      heap_.resize(count);
      heap_lent_.resize(count);
    }
  }
  ArgumentValues(const ArgumentValues&) = delete;
  ArgumentValues& operator=(const ArgumentValues&) = delete;

  // The pointer is aimed at the stored slot, so args() presents owned and lent arguments the same
  // way.
  void own(size_t i, RuntimeValue value) {
    RuntimeValue& slot = count_ > kInline ? heap_[i] : inline_[i];
    slot = std::move(value);
    lent()[i] = &slot;
  }
  void lend(size_t i, const RuntimeValue* value) { lent()[i] = value; }
  // An argument is lent exactly when its pointer is not its own slot.
  bool is_lent(size_t i) const { return &args()[i] != (count_ > kInline ? &heap_[i] : &inline_[i]); }
  // Argument `i` as a value of its own: moved out when it is one, else copied.
  RuntimeValue take(size_t i) {
    // A lent argument is copied from the row view's value, which stays untouched; an owned one is
    // moved out and its slot left moved-from.
    RuntimeValue& slot = count_ > kInline ? heap_[i] : inline_[i];
    if (lent()[i] == &slot) return std::move(slot);
    return *lent()[i];
  }
  // A view over the pointer array of count_ entries; the pointers stay valid only while this
  // object and any lent values live.
  BuiltinArgs args() const {
    return BuiltinArgs(std::span<const RuntimeValue* const>(count_ > kInline ? heap_lent_.data() : inline_lent_.data(),
                                                            count_));
  }

 private:
  const RuntimeValue** lent() { return count_ > kInline ? heap_lent_.data() : inline_lent_.data(); }

  // Calls with up to four arguments need no heap allocation for their argument storage.
  static constexpr size_t kInline = 4;
  size_t count_;
  std::array<RuntimeValue, kInline> inline_;
  std::array<const RuntimeValue*, kInline> inline_lent_{};
  std::vector<RuntimeValue> heap_;
  std::vector<const RuntimeValue*> heap_lent_;
};

// Which of the evaluator's own routes a call name takes.
enum class CallRoute : uint8_t { Dim, Vname, Concat, Apply, Other };

// Example: "DIM" has length 3 and matches "dim" ignoring ASCII case, so it routes to Dim; "Apply"
// has length 5, fails "vname", matches "apply" and routes to Apply; "concat" has length 6 and
// routes to Other.
CallRoute route_of(std::string_view name) {
  // An ASCII name (nearly every call) is one of the four only with the same
  // letters ignoring ASCII case, which needs no lowered copy. Any other name
  // takes the full lower-case mapping, which may change its length.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    switch (name.size()) {
      case 3:
        return unicode::ascii_iequals(name, "dim") ? CallRoute::Dim : CallRoute::Other;
      case 5:
        if (unicode::ascii_iequals(name, "vname")) return CallRoute::Vname;
        return unicode::ascii_iequals(name, "apply") ? CallRoute::Apply : CallRoute::Other;
      case 14:
        return unicode::ascii_iequals(name, "__dsl_concat__") ? CallRoute::Concat : CallRoute::Other;
      default:
        return CallRoute::Other;
    }
  }
  // A name with any byte of 0x80 or above is lowered in full before it is compared.
  const LoweredFunctionName lowered(name);
  if (lowered.equals("dim")) return CallRoute::Dim;
  if (lowered.equals("vname")) return CallRoute::Vname;
  if (lowered.equals("__dsl_concat__")) return CallRoute::Concat;
  if (lowered.equals("apply")) return CallRoute::Apply;
  return CallRoute::Other;
}

// An empty name is never treated as ending with a dot.
bool ends_with_dot(std::string_view name) { return !name.empty() && name.back() == '.'; }

std::string complex_access_message(std::string_view column, std::string_view context, const std::string& nested) {
  std::string message = "complex access is unsupported for column '";
  message += column;
  message += "' during ";
  message += context;
  message += ": ";
  message += nested;
  return message;
}

// Returns a pointer into state.arrays, the array's list of element names. The empty check skips
// building a std::string key when no arrays exist.
const std::vector<std::string>* find_array(const ExecutionState& state, std::string_view name) {
  if (state.arrays.empty()) return nullptr;
  const auto it = state.arrays.find(std::string(name));
  return it == state.arrays.end() ? nullptr : &it->second;
}

// Example: 2.9 gives 2, -2.9 gives -2, NaN gives 0, and 1e30 or +infinity gives INT64_MAX. The
// bounds are ±2^63, so every value that reaches the cast fits in int64_t.
int64_t truncate_saturating(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);  // truncates toward zero, in range
}

// Looks `name` up in the state's row view into `ref`: true when found.
Result<bool> look_up_column(std::string_view name, const ExecutionState& state, ColumnValueRef& ref) {
  // A state without a row view yields an error rather than a dereference of null.
  if (!state.row_view) return fail("logical row view is required for native value resolution");
  Result<bool, RowViewError> found = lookup_logical_value_into(*state.row_view, name, ref);
  if (!found.ok()) return fail(display_row_view_error(found.error()));
  return found.value();
}

// The scalar a found column holds, or null for a nested cell (a source cell
// or a stored one), which `cell` then names.
const RuntimeValue* column_scalar(const ColumnValueRef& ref, const SourceCell*& cell) {
  // Source kinds carry their value in scalar or cell. Owned and Automatic both carry it in stored,
  // whose value is either a scalar or a SourceCell.
  switch (ref.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      if (ref.scalar == nullptr) internal_failure("source lookup without a value");
      return ref.scalar;
    case ColumnValueRef::Kind::SourceCell:
      cell = &*ref.cell;
      return nullptr;
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      break;
  }
  if (ref.stored == nullptr) internal_failure("stored lookup without a value");
  if (const auto* scalar = std::get_if<RuntimeValue>(&ref.stored->value)) return scalar;
  cell = &std::get<SourceCell>(ref.stored->value);
  return nullptr;
}

// The full read of a name, borrowed: null for an absent column or a missing
// value.
Result<const RuntimeValue*> read_column_value(std::string_view name, const ExecutionState& state,
                                              ColumnValueRef& ref) {
  // Absent columns and null scalars both come back as nullptr, so callers treat a missing column
  // and a missing value alike. A nested cell is an error here.
  TV_ASSIGN_OR_RETURN(const bool found, look_up_column(name, state, ref));
  if (!found) return static_cast<const RuntimeValue*>(nullptr);
  const SourceCell* cell = nullptr;
  const RuntimeValue* scalar = column_scalar(ref, cell);
  if (scalar == nullptr)
    return fail(complex_access_message(name, "expression", nested_cell_error(*cell, kScalarConversion)));
  return scalar->is_null() ? nullptr : scalar;
}

// Only literals and names are resolved; any other node is left Unresolved and nothing is
// evaluated. A found name becomes Borrowed with its lookup kept in operand.ref. An absent name
// becomes Owned: its own text when it ends with '.', otherwise owned is left at its
// default-constructed value.
Status resolve_operand(const Expression& expression, const ExecutionState& state, ResolvedOperand& operand) {
  if (const auto* literal = std::get_if<LiteralExpr>(&expression.node)) {
    operand.kind = ResolvedOperand::Kind::Literal;
    operand.literal = &literal->value;
    return ok_status();
  }
  if (const auto* name = std::get_if<NameExpr>(&expression.node)) {
    TV_ASSIGN_OR_RETURN(const bool found, look_up_column(name->name, state, operand.ref));
    if (!found) {
      operand.kind = ResolvedOperand::Kind::Owned;
      if (ends_with_dot(name->name)) operand.owned = RuntimeValue::text(name->name);
      return ok_status();
    }
    operand.kind = ResolvedOperand::Kind::Borrowed;
    operand.name = name->name;
  }
  return ok_status();  // Unresolved unless a literal or a name
}

// The returned pointer refers into the operand (or the tree or row view it borrows from), so it is
// valid only while the operand is.
Result<const RuntimeValue*> expect_scalar_operand(const ResolvedOperand& operand, std::string_view context) {
  switch (operand.kind) {
    case ResolvedOperand::Kind::Literal: return operand.literal;
    case ResolvedOperand::Kind::Owned: return &operand.owned;
    case ResolvedOperand::Kind::Borrowed: {
      const SourceCell* cell = nullptr;
      if (const RuntimeValue* scalar = column_scalar(operand.ref, cell)) return scalar;
      // A source cell names the operation; a stored cell names the reading of a stored value.
      const bool from_source = operand.ref.kind == ColumnValueRef::Kind::SourceCell;
      // The column name is trimmed of white space before it appears in the message.
      return fail(complex_access_message(unicode::trim_white_space(operand.name), context,
                                         nested_cell_error(*cell, from_source ? context : kScalarConversion)));
    }
    case ResolvedOperand::Kind::Unresolved: break;
  }
  internal_failure("an unresolved operand was used as a value");
}

Result<bool> coerce_operand_to_boolean(const ResolvedOperand& operand) {
  // Errors from a nested cell are reported under the boolean-expression context.
  TV_ASSIGN_OR_RETURN(const RuntimeValue* value, expect_scalar_operand(operand, kBooleanExpression));
  return coerce_to_boolean(*value);
}

Result<double> coerce_operand_to_number(const ResolvedOperand& operand) {
  // The same context names both a nested-cell failure and a failed numeric coercion.
  TV_ASSIGN_OR_RETURN(const RuntimeValue* value, expect_scalar_operand(operand, kNumericExpression));
  return coerce_to_number(*value, kNumericExpression);
}

// Wraps an already evaluated value so the operator helpers can treat it like a resolved operand.
ResolvedOperand owned_operand(RuntimeValue value) {
  ResolvedOperand operand;
  operand.kind = ResolvedOperand::Kind::Owned;
  operand.owned = std::move(value);
  return operand;
}

// A null on either side yields null. The left is checked first, so when it is null the right
// operand is not even checked for a nested cell. Two texts under Add are joined: "ab" + "cd" gives
// "abcd". Every other combination is coerced to numbers.
Result<RuntimeValue> apply_arithmetic(const ResolvedOperand& left, BinaryOperator op, const ResolvedOperand& right) {
  TV_ASSIGN_OR_RETURN(const RuntimeValue* l, expect_scalar_operand(left, kNumericExpression));
  if (l->is_null()) return RuntimeValue::null();
  TV_ASSIGN_OR_RETURN(const RuntimeValue* r, expect_scalar_operand(right, kNumericExpression));
  if (r->is_null()) return RuntimeValue::null();
  if (op == BinaryOperator::Add && l->kind() == ValueKind::Text && r->kind() == ValueKind::Text) {
    std::string joined;
    joined.reserve(l->as_text().size() + r->as_text().size());
    joined += l->as_text();
    joined += r->as_text();
    return RuntimeValue::text(std::move(joined));
  }
  TV_ASSIGN_OR_RETURN(const double x, coerce_to_number(*l, kNumericExpression));
  // The right operand goes through expect_scalar_operand again inside this helper; it already
  // succeeded above, so only the numeric coercion can fail here.
  TV_ASSIGN_OR_RETURN(const double y, coerce_operand_to_number(right));
  switch (op) {
    // The left operand's NaN first (ordered_arithmetic.h), on every road here and in the frame loop.
    case BinaryOperator::Add: return RuntimeValue::number(add_in_order(x, y));
    case BinaryOperator::Subtract: return RuntimeValue::number(x - y);
    case BinaryOperator::Multiply: return RuntimeValue::number(multiply_in_order(x, y));
    // Division and modulo follow IEEE doubles: 1/0 gives infinity and fmod(x, 0) gives NaN, with
    // no error raised.
    case BinaryOperator::Divide: return RuntimeValue::number(x / y);
    case BinaryOperator::Power: return RuntimeValue::number(std::pow(x, y));
    case BinaryOperator::Modulo: return RuntimeValue::number(std::fmod(x, y));
    default: break;
  }
  internal_failure("not an arithmetic operator");
}

// The result is always a boolean, never the operand's own value. When the left decides, the right
// is never coerced, so a right operand that would fail coercion causes no error.
Result<RuntimeValue> apply_logical(const ResolvedOperand& left, BinaryOperator op, const ResolvedOperand& right) {
  TV_ASSIGN_OR_RETURN(const RuntimeValue* l, expect_scalar_operand(left, kBooleanExpression));
  TV_ASSIGN_OR_RETURN(const bool truth, coerce_to_boolean(*l));
  // The left decides alone when it is false for And or true for Or; the right
  // operand was evaluated all the same, only its truth value is skipped.
  if (op == BinaryOperator::And ? !truth : truth) return RuntimeValue::boolean(truth);
  TV_ASSIGN_OR_RETURN(const bool right_truth, coerce_operand_to_boolean(right));
  return RuntimeValue::boolean(right_truth);
}

// Nulls get no special case here; values_equal and compare_values decide how a null compares.
Result<RuntimeValue> apply_comparison(const ResolvedOperand& left, BinaryOperator op, const ResolvedOperand& right) {
  TV_ASSIGN_OR_RETURN(const RuntimeValue* l, expect_scalar_operand(left, kExpressionComparison));
  TV_ASSIGN_OR_RETURN(const RuntimeValue* r, expect_scalar_operand(right, kExpressionComparison));
  if (op == BinaryOperator::Equal || op == BinaryOperator::NotEqual) {
    TV_ASSIGN_OR_RETURN(const bool equal, values_equal(*l, *r, kExpressionComparison));
    return RuntimeValue::boolean(op == BinaryOperator::Equal ? equal : !equal);
  }
  // Only the four ordering operators reach this point, which ordering_satisfies requires.
  TV_ASSIGN_OR_RETURN(const Ordering ordering, compare_values(*l, *r, kExpressionComparison));
  return RuntimeValue::boolean(ordering_satisfies(op, ordering));
}

Result<RuntimeValue> apply_binary_operator(const ResolvedOperand& left, BinaryOperator op,
                                           const ResolvedOperand& right) {
  // Every BinaryOperator case returns, so the internal failure below is reached only for a value
  // outside the enumeration.
  switch (op) {
    case BinaryOperator::Add:
    case BinaryOperator::Subtract:
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Power:
    case BinaryOperator::Modulo: return apply_arithmetic(left, op, right);
    case BinaryOperator::And:
    case BinaryOperator::Or: return apply_logical(left, op, right);
    case BinaryOperator::GreaterEqual:
    case BinaryOperator::LessEqual:
    case BinaryOperator::NotEqual:
    case BinaryOperator::Equal:
    case BinaryOperator::Greater:
    case BinaryOperator::Less: return apply_comparison(left, op, right);
  }
  internal_failure("unknown binary operator");
}

}  // namespace

// Example: an Equal ordering satisfies GreaterEqual and LessEqual but neither Greater nor Less.
// Equal and NotEqual are rejected here; apply_comparison handles them with values_equal instead.
bool ordering_satisfies(BinaryOperator op, Ordering ordering) {
  switch (op) {
    case BinaryOperator::Greater: return ordering == Ordering::Greater;
    case BinaryOperator::GreaterEqual: return ordering != Ordering::Less;
    case BinaryOperator::Less: return ordering == Ordering::Less;
    case BinaryOperator::LessEqual: return ordering != Ordering::Greater;
    default: break;
  }
  internal_failure("not an ordering operator");
}

// Both values are wrapped as borrowed literals, so plain values get exactly the operator rules
// used for tree operands. The references must outlive the call.
Result<RuntimeValue> apply_binary_to_values(const RuntimeValue& left, BinaryOperator op, const RuntimeValue& right) {
  ResolvedOperand l;
  l.kind = ResolvedOperand::Kind::Literal;
  l.literal = &left;
  ResolvedOperand r;
  r.kind = ResolvedOperand::Kind::Literal;
  r.literal = &right;
  return apply_binary_operator(l, op, r);
}

namespace {

Result<RuntimeValue> evaluate_binary(const BinaryExpr& binary, ExecutionState& state) {
  {
    ResolvedOperand left;
    ResolvedOperand right;
    // The left operand's lookup runs first, so its failure is the one reported when both sides
    // would fail.
    TV_TRY_STATUS(resolve_operand(*binary.left, state, left));
    TV_TRY_STATUS(resolve_operand(*binary.right, state, right));
    // If either side is compound, both sides take the slower path. A simple side is then looked up
    // a second time and its value copied.
    if (left.kind != ResolvedOperand::Kind::Unresolved && right.kind != ResolvedOperand::Kind::Unresolved) {
      return apply_binary_operator(left, binary.op, right);
    }
  }
  // A compound operand: both sides are evaluated into owned values, left first.
  TV_ASSIGN_OR_RETURN(RuntimeValue left_value, evaluate_expression(*binary.left, state));
  // Values produced by evaluate_expression are never nested cells, since read_column_value rejects
  // those, so expect_scalar_operand cannot fail on them.
  TV_ASSIGN_OR_RETURN(RuntimeValue right_value, evaluate_expression(*binary.right, state));
  return apply_binary_operator(owned_operand(std::move(left_value)), binary.op,
                               owned_operand(std::move(right_value)));
}

// No null special case: coerce_to_boolean alone decides what a null operand means, and the result
// is always a boolean.
Result<RuntimeValue> evaluate_not(const NotExpr& node, ExecutionState& state) {
  ResolvedOperand operand;
  TV_TRY_STATUS(resolve_operand(*node.operand, state, operand));
  if (operand.kind != ResolvedOperand::Kind::Unresolved) {
    TV_ASSIGN_OR_RETURN(const bool truth, coerce_operand_to_boolean(operand));
    return RuntimeValue::boolean(!truth);
  }
  TV_ASSIGN_OR_RETURN(const RuntimeValue value, evaluate_expression(*node.operand, state));
  TV_ASSIGN_OR_RETURN(const bool truth, coerce_to_boolean(value));
  return RuntimeValue::boolean(!truth);
}

// A null operand, on either path, yields null rather than a number. The compound path coerces
// under kNumericCoercion, while the fast path uses kNumericExpression.
Result<RuntimeValue> evaluate_negate(const NegateExpr& node, ExecutionState& state) {
  ResolvedOperand operand;
  TV_TRY_STATUS(resolve_operand(*node.operand, state, operand));
  if (operand.kind != ResolvedOperand::Kind::Unresolved) {
    TV_ASSIGN_OR_RETURN(const RuntimeValue* value, expect_scalar_operand(operand, kNumericExpression));
    if (value->is_null()) return RuntimeValue::null();
    TV_ASSIGN_OR_RETURN(const double x, coerce_operand_to_number(operand));
    return RuntimeValue::number(-x);
  }
  TV_ASSIGN_OR_RETURN(const RuntimeValue value, evaluate_expression(*node.operand, state));
  if (value.is_null()) return RuntimeValue::null();
  TV_ASSIGN_OR_RETURN(const double x, coerce_to_number(value, kNumericCoercion));
  return RuntimeValue::number(-x);
}

// The array holds column names. Example: with elements {"x", "y"}, a subscript of 2.7 truncates to
// 2 and reads column "y". A missing or null value reads as null.
Result<RuntimeValue> evaluate_element(std::string_view array_name, const Expression& index, ExecutionState& state) {
  TV_ASSIGN_OR_RETURN(const RuntimeValue index_value, evaluate_expression(index, state));
  TV_ASSIGN_OR_RETURN(const double subscript, coerce_to_number(index_value, kNumericCoercion));
  TV_ASSIGN_OR_RETURN(const std::string element, resolve_array_element(state, array_name, subscript));
  ColumnValueRef ref;
  TV_ASSIGN_OR_RETURN(const RuntimeValue* value, read_column_value(element, state, ref));
  if (value == nullptr) return RuntimeValue::null();
  return *value;
}

// The argument is never evaluated; only its spelling is used, so dim(a), dim(a[i]) and dim(a(i))
// all count the elements of a.
Result<RuntimeValue> evaluate_dim(const CallExpr& call, const ExecutionState& state) {
  if (call.arguments.size() != 1) return fail("dim() expects 1 argument");
  const Expression& argument = *call.arguments[0];
  std::string_view array_name;
  if (const auto* name = std::get_if<NameExpr>(&argument.node)) {
    array_name = name->name;
  } else if (const auto* element = std::get_if<ArrayElementExpr>(&argument.node)) {
    array_name = element->array_name;
  } else if (const auto* inner = std::get_if<CallExpr>(&argument.node)) {
    array_name = inner->name;
  } else {
    return fail("dim() expects an array name");
  }
  const std::vector<std::string>* elements = find_array(state, array_name);
  if (elements == nullptr) return fail("array is not defined: " + std::string(array_name));
  // The count comes back as a number, for example 3.0 for a three-element array.
  return RuntimeValue::number(static_cast<double>(elements->size()));
}

// The result is the element's column name as text, not its value. The call form a(i) is accepted
// only with one argument and when a names a defined array.
Result<RuntimeValue> evaluate_vname(const CallExpr& call, ExecutionState& state) {
  if (call.arguments.size() != 1) return fail("vname() expects 1 argument");
  const Expression& argument = *call.arguments[0];
  std::string_view array_name;
  const Expression* index = nullptr;
  if (const auto* element = std::get_if<ArrayElementExpr>(&argument.node)) {
    array_name = element->array_name;
    index = element->index.get();
  } else if (const auto* inner = std::get_if<CallExpr>(&argument.node);
             inner != nullptr && inner->arguments.size() == 1 && find_array(state, inner->name) != nullptr) {
    array_name = inner->name;
    index = inner->arguments[0].get();
  } else {
    return fail("vname() expects an array element");
  }
  TV_ASSIGN_OR_RETURN(const RuntimeValue index_value, evaluate_expression(*index, state));
  TV_ASSIGN_OR_RETURN(const double subscript, coerce_to_number(index_value, kNumericCoercion));
  TV_ASSIGN_OR_RETURN(std::string element, resolve_array_element(state, array_name, subscript));
  return RuntimeValue::text(std::move(element));
}

// A name argument as evaluate_expression reads it, but a value stored in the
// row view is lent rather than copied: only a value the lookup built for
// this read (held in the lookup itself) is moved into the arguments. Nothing
// the evaluation of a call's other arguments does writes to the row view, so
// a lent value stays in place until the call is made.
Status read_name_argument(const NameExpr& name, const ExecutionState& state, ArgumentValues& values, size_t i) {
  // ref is local to this function, so a value the lookup built inside it must be moved out before
  // ref is destroyed.
  ColumnValueRef ref;
  TV_ASSIGN_OR_RETURN(const RuntimeValue* value, read_column_value(name.name, state, ref));
  if (value == nullptr) {
    // Mirrors evaluate_expression for a name: dotted unknown names become their own text, and all
    // other absences become null.
    values.own(i, ends_with_dot(name.name) ? RuntimeValue::text(name.name) : RuntimeValue::null());
  } else if (value == &ref.scalar_value) {
    values.own(i, std::move(ref.scalar_value));
  } else {
    values.lend(i, value);
  }
  return ok_status();
}

// One part of a concatenation chain, read as a call argument is.
Status evaluate_concat_part(const Expression& part, ExecutionState& state, ArgumentValues& values) {
  // A concatenation part always uses slot 0 of a one-slot ArgumentValues.
  if (const auto* name = std::get_if<NameExpr>(&part.node)) return read_name_argument(*name, state, values, 0);
  TV_ASSIGN_OR_RETURN(RuntimeValue value, evaluate_expression(part, state));
  values.own(0, std::move(value));
  return ok_status();
}

// A concatenation arrives as a left fold of two-argument calls, as deep as it
// has parts. The chain is walked with a loop rather than by recursion, and,
// since the concatenation of a text with a value is that text followed by the
// concatenation of the value alone, each step appends to the accumulated text
// instead of copying it again. Evaluation order and failures are those of
// evaluating the nested calls one by one. A part that names a text stored in
// the row view is read where it is (the concatenation of a text alone is that
// text), and the leftmost is copied only into the text that joins it with
// the next part, sized before anything is allocated.
Result<RuntimeValue> evaluate_concat_chain(const CallExpr& top, ExecutionState& state) {
  // The spine runs from the outermost call inward. Example: concat(concat(concat(a, b), c), d)
  // gives a spine of the outer, middle and inner calls and a leftmost part of a. The loop below
  // then appends b, c and d in that order.
  std::vector<const CallExpr*> spine;
  const CallExpr* step = &top;
  const Expression* leftmost = nullptr;
  while (true) {
    spine.push_back(step);
    // The caller guarantees the top call has two arguments, and the loop only steps into inner
    // calls that also have two.
    leftmost = step->arguments[0].get();
    const auto* inner = std::get_if<CallExpr>(&leftmost->node);
    // An inner call that is not a two-argument concatenation ends the walk and is evaluated as an
    // ordinary part.
    if (inner == nullptr || inner->arguments.size() != 2 || route_of(inner->name) != CallRoute::Concat) break;
    step = inner;
  }
  // One part at a time: lent by the row view, or a value of its own.
  ArgumentValues left(1);
  TV_TRY_STATUS(evaluate_concat_part(*leftmost, state, left));
  RuntimeValue accumulated;
  // The leftmost value stays borrowed only when it is a text lent by the row view; any other value
  // is moved into accumulated at once.
  const RuntimeValue* lent_left =
      left.is_lent(0) && left.args()[0].kind() == ValueKind::Text ? &left.args()[0] : nullptr;
  if (lent_left == nullptr) accumulated = left.take(0);
  // k counts down from spine.size() to 0, so the innermost call, at the back of the spine, is
  // applied first.
  for (size_t k = spine.size(); k-- > 0;) {
    const CallExpr& call = *spine[k];
    ArgumentValues part(1);
    TV_TRY_STATUS(evaluate_concat_part(*call.arguments[1], state, part));
    const RuntimeValue& part_value = part.args()[0];
    // First step with two texts: the joined string is built once from both, so the lent leftmost
    // text is never copied alone.
    if (lent_left != nullptr && part_value.kind() == ValueKind::Text) {
      TV_ASSIGN_OR_RETURN(std::string joined, concatenated_text(lent_left->as_text(), part_value.as_text()));
      accumulated = RuntimeValue::text(std::move(joined));
      lent_left = nullptr;
      continue;
    }
    // When the first right part is not text, the lent leftmost is copied so that the general steps
    // below can work on an owned value.
    if (lent_left != nullptr) {
      accumulated = *lent_left;
      lent_left = nullptr;
    }
    // A text accumulator is extended in place rather than by a fresh two-argument call, as long as
    // the right part, or the builtin applied to it alone, yields text.
    if (accumulated.kind() == ValueKind::Text) {
      if (part_value.kind() == ValueKind::Text) {
        TV_TRY_STATUS(append_concatenated_text(std::get<std::string>(accumulated.v), part_value.as_text()));
        continue;
      }
      TV_ASSIGN_OR_RETURN(RuntimeValue piece, dispatch_builtin_function(call.name, part.args(), {}, state));
      if (piece.kind() == ValueKind::Text) {
        TV_TRY_STATUS(append_concatenated_text(std::get<std::string>(accumulated.v), piece.as_text()));
        continue;
      }
    }
    // General case: the concatenation builtin receives the accumulated value and the part as its
    // two arguments, and the result becomes the new accumulator.
    const std::array<RuntimeValue, 2> pair{std::move(accumulated), part.take(0)};
    TV_ASSIGN_OR_RETURN(accumulated, dispatch_builtin_function(call.name, pair, {}, state));
  }
  if (lent_left != nullptr) return *lent_left;
  return accumulated;
}

Result<RuntimeValue> evaluate_call(const CallExpr& call, ExecutionState& state) {
  // dim and vname are checked before arrays, so an array with either name does not take precedence
  // over them.
  const CallRoute route = route_of(call.name);
  if (route == CallRoute::Dim) return evaluate_dim(call, state);
  if (route == CallRoute::Vname) return evaluate_vname(call, state);
  // An array shadows a builtin of the same spelling for one-argument calls.
  if (call.arguments.size() == 1 && find_array(state, call.name) != nullptr)
    return evaluate_element(call.name, *call.arguments[0], state);
  if (route == CallRoute::Concat && call.arguments.size() == 2) return evaluate_concat_chain(call, state);

  const size_t count = call.arguments.size();
  ArgumentValues values(count);
  // Arguments are evaluated left to right, and the first failure stops the call before any later
  // argument is evaluated.
  for (size_t i = 0; i < count; ++i) {
    const Expression& argument = *call.arguments[i];
    // The failure is kept as text so that an apply() failure can be wrapped with the argument's
    // position and label.
    std::optional<std::string> failure;
    if (const auto* name = std::get_if<NameExpr>(&argument.node)) {
      Status read = read_name_argument(*name, state, values, i);
      if (!read.ok()) failure = std::move(read).error();
    } else {
      Result<RuntimeValue> value = evaluate_expression(argument, state);
      if (value.ok()) {
        values.own(i, std::move(value).value());
      } else {
        failure = std::move(value).error();
      }
    }
    if (failure) {
      // The first apply() argument is reported as it is. Later ones are numbered from zero after
      // it: a failure in arguments[2] reads "apply() argument 1 (label) evaluation failed: ...".
      if (route == CallRoute::Apply && i > 0) {
        return fail("apply() argument " + std::to_string(i - 1) + " (" + apply_argument_label(argument) +
                    ") evaluation failed: " + *failure);
      }
      return make_error(std::move(*failure));
    }
  }
  std::vector<std::string> labels;
  // apply() receives one label per argument after the first, in the same order as the arguments.
  if (route == CallRoute::Apply) {
    labels.reserve(count > 0 ? count - 1 : 0);
    for (size_t i = 1; i < count; ++i) labels.push_back(apply_argument_label(*call.arguments[i]));
  }
  return dispatch_builtin_function(call.name, values.args(), labels, state);
}

}  // namespace

// Example: a name " x " gives "x", an element a[i] gives "a", a call f(y) gives "f() result", and
// any other node gives "expression".
std::string apply_argument_label(const Expression& expression) {
  if (const auto* name = std::get_if<NameExpr>(&expression.node))
    return std::string(unicode::trim_white_space(name->name));
  if (const auto* element = std::get_if<ArrayElementExpr>(&expression.node))
    return std::string(unicode::trim_white_space(element->array_name));
  if (const auto* call = std::get_if<CallExpr>(&expression.node)) return call->name + "() result";
  return "expression";
}

Result<RuntimeValue> evaluate_expression(const Expression& expression, ExecutionState& state) {
  switch (expression.kind()) {
    // The literal is copied out of the tree, so the caller owns the result.
    case ExpressionKind::Literal: return std::get<LiteralExpr>(expression.node).value;
    case ExpressionKind::Name: {
      const std::string& name = std::get<NameExpr>(expression.node).name;
      ColumnValueRef ref;
      TV_ASSIGN_OR_RETURN(const RuntimeValue* value, read_column_value(name, state, ref));
      if (value != nullptr) return *value;
      // An unknown name ending in "." is a format or informat name for put() and input().
      if (ends_with_dot(name)) return RuntimeValue::text(name);
      return RuntimeValue::null();
    }
    case ExpressionKind::ArrayElement: {
      const auto& element = std::get<ArrayElementExpr>(expression.node);
      return evaluate_element(element.array_name, *element.index, state);
    }
    case ExpressionKind::Not: return evaluate_not(std::get<NotExpr>(expression.node), state);
    case ExpressionKind::Negate: return evaluate_negate(std::get<NegateExpr>(expression.node), state);
    // A deferred node fails with its stored message whenever it is evaluated.
    case ExpressionKind::Deferred: return fail(std::get<DeferredExpr>(expression.node).message);
    case ExpressionKind::Binary: return evaluate_binary(std::get<BinaryExpr>(expression.node), state);
    case ExpressionKind::Call: return evaluate_call(std::get<CallExpr>(expression.node), state);
  }
  internal_failure("unknown expression node");
}

Result<bool> evaluate_condition(const Expression& expression, ExecutionState& state) {
  // The whole expression is evaluated first, and only its final value is coerced to a boolean.
  TV_ASSIGN_OR_RETURN(const RuntimeValue value, evaluate_expression(expression, state));
  return coerce_to_boolean(value);
}

// Subscripts are one-based and truncated toward zero. Example with three elements: 3.9 gives
// elements[2], while 0.5, NaN and 1e30 give 0, 0 and INT64_MAX and fail as out of bounds.
Result<std::string> resolve_array_element(const ExecutionState& state, std::string_view array_name, double index) {
  const std::vector<std::string>* elements = find_array(state, array_name);
  if (elements == nullptr) return fail("array is not defined: " + std::string(array_name));
  const int64_t position = truncate_saturating(index);
  // position is known to be at least 1 before the unsigned cast, so a negative value never wraps
  // into range.
  if (position < 1 || static_cast<uint64_t>(position) > elements->size()) {
    return fail("array index out of bounds: " + std::string(array_name) + "[" + std::to_string(position) + "]");
  }
  return (*elements)[static_cast<size_t>(position - 1)];
}

// Unlike read_column_value, nested cells are returned here instead of failing, and nulls are kept
// as values.
Result<NativeValue> resolve_native_value(const ExecutionState& state, std::string_view name) {
  ColumnValueRef ref;
  TV_ASSIGN_OR_RETURN(const bool found, look_up_column(name, state, ref));
  NativeValue native;
  if (!found) return native;  // Absent
  switch (ref.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      native.kind = NativeValue::Kind::Source;
      // A value the lookup built lives inside ref, which ends with this function, so it is moved
      // into native. A value owned by the row view is pointed at instead.
      if (ref.scalar == &ref.scalar_value) {
        native.value = std::move(ref.scalar_value);
        native.scalar = &native.value;
      } else {
        native.scalar = ref.scalar;
      }
      break;
    case ColumnValueRef::Kind::SourceCell:
      native.kind = NativeValue::Kind::Source;
      native.cell = std::move(ref.cell);
      break;
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      native.kind = NativeValue::Kind::Stored;
      if (ref.stored == nullptr) internal_failure("stored lookup without a value");
      // Stored values are pointed at in the row view, while a stored nested cell is assigned into
      // native.cell.
      if (const auto* scalar = std::get_if<RuntimeValue>(&ref.stored->value)) {
        native.scalar = scalar;
      } else {
        native.cell = std::get<SourceCell>(ref.stored->value);
      }
      break;
  }
  // Every found kind sets either scalar or cell, so this guard catches a lookup that set neither.
  if (native.scalar == nullptr && !native.cell) internal_failure("lookup gave neither a value nor a cell");
  return native;
}

namespace {

// One BY lookup read for comparison: nullptr for an absent column.
Result<const RuntimeValue*> read_by_column_value(const std::optional<ColumnValueRef>& ref, std::string_view column,
                                                 std::string_view context) {
  // An absent lookup is not an error; the caller compares it as absent.
  if (!ref) return static_cast<const RuntimeValue*>(nullptr);
  switch (ref->kind) {
    case ColumnValueRef::Kind::SourceScalar:
      if (ref->scalar == nullptr) internal_failure("source lookup without a value");
      return ref->scalar;
    case ColumnValueRef::Kind::SourceCell:
      // A source cell fails under the comparison's context, while a stored cell fails as a scalar
      // conversion without the column prefix.
      return fail(complex_access_message(column, context, nested_cell_error(*ref->cell, context)));
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      if (ref->stored == nullptr) internal_failure("stored lookup without a value");
      if (const auto* scalar = std::get_if<RuntimeValue>(&ref->stored->value)) return scalar;
      return fail(nested_cell_error(std::get<SourceCell>(ref->stored->value), kScalarConversion));
  }
  internal_failure("unknown lookup kind");
}

}  // namespace

Result<bool> compare_column_between_rows(const std::optional<ColumnValueRef>& current,
                                         std::optional<ColumnValueRef> other, std::string_view column,
                                         std::string_view context) {
  // The current row is read first, so its failure is reported when both rows would fail.
  TV_ASSIGN_OR_RETURN(const RuntimeValue* first, read_by_column_value(current, column, context));
  TV_ASSIGN_OR_RETURN(const RuntimeValue* second, read_by_column_value(other, column, context));
  // Two absent columns count as equal, and one absent against one present counts as different.
  if (first == nullptr || second == nullptr) return first == nullptr && second == nullptr;
  return values_equal(*first, *second, context);
}

}  // namespace tarnvel
