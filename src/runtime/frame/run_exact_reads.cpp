// The runner's exact reads: the nodes that read names by the general
// evaluator's rules (Checked: a name read on its own, NOT, unary minus
// and binary operators on names and literals, and binary operators that
// look their right operand's name up before they evaluate their left
// operand), concatenation chains
// (Concat), the texts with which nested cells and columns that fail to
// decode fail each of their readers (expressions, SUM, RETAIN), and the BY
// flags set by the general loop's lookups, for BY variables that are
// written or retained, unbound or owned in some source, nested or failing
// to decode. Nothing here runs for a step without such names, and the
// steps with them read their other names as everywhere else. Writes the
// nodes' results, `error` and the FIRST./LAST. automatics.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "expressions/evaluator.h"
#include "expressions/functions/builtin_args.h"
#include "expressions/functions/string_builtins.h"
#include "output/column_append.h"
#include "row_cursor/source_cell.h"
#include "row_view/row_view_error.h"
#include "runtime/frame/runner.h"
#include "source_view/source_view.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame {

namespace {

std::string complex_access(std::string_view column, std::string_view context, const std::string& nested) {
  std::string message = "complex access is unsupported for column '";
  message += column;
  message += "' during ";
  message += context;
  message += ": ";
  message += nested;
  return message;
}

bool arithmetic_operator(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Add:
    case BinaryOperator::Subtract:
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Power:
    case BinaryOperator::Modulo: return true;
    case BinaryOperator::And:
    case BinaryOperator::Or:
    case BinaryOperator::Equal:
    case BinaryOperator::NotEqual:
    case BinaryOperator::Greater:
    case BinaryOperator::GreaterEqual:
    case BinaryOperator::Less:
    case BinaryOperator::LessEqual: break;
  }
  return false;
}

// A failure of evaluate(): the message in `error`, and null.
const RuntimeValue* failing(FrameRunner& runner, std::string message) {
  runner.error = std::move(message);
  return nullptr;
}
template <typename T>
const RuntimeValue* failing(FrameRunner& runner, Result<T>& result) {
  return failing(runner, std::move(result).error());
}

// An operand as the general evaluator resolves a literal or a name: its
// value, or the variable whose nested cell it is.
struct Operand {
  const RuntimeValue* value = nullptr;
  const Variable* cell = nullptr;
  const std::string* name = nullptr;
};

}  // namespace

// The text nested_cell_error() gives the cell of `v` on `row` of the
// current source; the lookup's own failure where the cell cannot be made.
std::string FrameRunner::nested_failure(const Variable& v, uint64_t row, std::string_view context) {
  const SourceCursor& cursor = *step.layout->source->cursor;
  Result<SourceCell> made = create_source_cell(cursor.registry, *cursor.source_id, row, v.slot);
  if (!made.ok())
    return display_row_view_error(RowViewError{
        InvalidSourceBindingError{*v.logical_name, *cursor.source_id, v.slot, std::move(made).error()}});
  return nested_cell_error(made.value(), context);
}

// The lookup's failure for a column of `v` that does not decode in `batch`.
std::string FrameRunner::decode_failure(const Variable& v, size_t batch) {
  return decode_failure(v, batch, *v.logical_name);
}

// The same, read through a view that shows the column as `name` (an
// output's, after RENAME).
std::string FrameRunner::decode_failure(const Variable& v, size_t batch, const std::string& name) {
  const SourceCursor& cursor = *step.layout->source->cursor;
  Result<const DecodedColumn*> decoded = decoded_column_at(*cursor.view, batch, v.slot);
  std::string message = decoded.ok() ? std::string("column decoded") : std::move(decoded).error();
  return display_row_view_error(
      RowViewError{InvalidSourceBindingError{name, *cursor.source_id, v.slot, std::move(message)}});
}

// A Failing variable read as a scalar: its nested cell named by `name`
// and `context` (an expression read names the scalar conversion), or its
// decode failure.
std::string FrameRunner::unreadable(const Variable& v, std::string_view name, std::string_view context) {
  if (!v.nested) return decode_failure(v, step.batch);
  return complex_access(name, context, nested_failure(v, step.row, context == "expression" ? kScalarConversion : context));
}

// RETAIN's failure for its `i`th retained variable (a nested cell to save).
std::string FrameRunner::retain_failure(size_t i) {
  return "RETAIN value for column '" + input.scan.retain_names[step.retain_positions[i]] + "' must be scalar";
}

// A nested cell of `v` on `row` compared for BY name `name`.
std::string FrameRunner::by_cell_failure(const Variable& v, std::string_view name, uint64_t row) {
  return complex_access(name, kByContext, nested_failure(v, row, kByContext));
}

std::string FrameRunner::sum_failure(const Variable& v, const std::string& target) {
  if (!v.nested) return decode_failure(v, step.batch);
  return complex_access(target, "SUM statement", nested_failure(v, step.row, kScalarConversion));
}

// The value of a Checked or Concat node, or null after a failure.
const RuntimeValue* FrameRunner::checked(uint32_t index) {
  Node& node = step.nodes[index];
  // Resolves an operand as resolve_operand does: a literal, an automatic,
  // a name's value as it is (absent: the node's fallback), a nested cell
  // to fail later; false when the lookup fails (a column that does not
  // decode).
  auto resolve = [&](uint32_t child, Operand& out) {
    const Node& operand = step.nodes[child];
    if (operand.op == NodeOp::Literal) {
      out.value = operand.literal;
      return true;
    }
    if (operand.op == NodeOp::Automatic) {
      out.value = &step.automatics[operand.a];
      return true;
    }
    Variable& v = step.variables[operand.a];
    out.name = operand.text;
    if (v.state == VarState::Unbound) {
      out.value = &operand.fallback;
    } else if (v.state == VarState::Failing) {
      if (!v.nested) {
        error = decode_failure(v, step.batch);
        return false;
      }
      out.cell = &v;
    } else {
      out.value = read(v);
    }
    return true;
  };
  auto cell_failure = [&](const Operand& operand, std::string_view context) {
    return failing(*this, complex_access(unicode::trim_white_space(*operand.name), context,
                                 nested_failure(*operand.cell, step.row, context)));
  };
  switch (node.checked_op) {
    case NodeOp::Variable: {
      // An expression read: missing or absent is missing, or the name's
      // own text when it ends in a dot.
      Variable& v = step.variables[node.a];
      if (v.state == VarState::Failing) return failing(*this, unreadable(v, *node.text, "expression"));
      if (v.state == VarState::Unbound) return &node.fallback;
      const RuntimeValue* value = read(v);
      return value->is_null() ? &node.fallback : value;
    }
    case NodeOp::Not: {
      Operand operand;
      if (!resolve(node.a, operand)) return nullptr;
      if (operand.cell != nullptr) return cell_failure(operand, kBooleanExpression);
      Result<bool> truth = coerce_to_boolean(*operand.value);
      if (!truth.ok()) return failing(*this, truth);
      store_bool(node.result, !truth.value());
      return &node.result;
    }
    case NodeOp::Negate: {
      Operand operand;
      if (!resolve(node.a, operand)) return nullptr;
      if (operand.cell != nullptr) return cell_failure(operand, kNumericExpression);
      if (operand.value->is_null()) return &null_value();
      Result<double> x = coerce_to_number(*operand.value, kNumericExpression);
      if (!x.ok()) return failing(*this, x);
      store_number(node.result, -x.value());
      return &node.result;
    }
    case NodeOp::Binary: {
      if (node.right_first) {
        // The right name's lookup (after the left's, when the left is a
        // name) fails before the left operand is evaluated.
        const Node& left_node = step.nodes[node.a];
        Operand left;
        if (left_node.op == NodeOp::Checked && left_node.checked_op == NodeOp::Variable && !resolve(node.a, left))
          return nullptr;
        const Node& right = step.nodes[node.b];
        if (right.blank_name) return failing(*this, *right.text);
        Variable& v = step.variables[right.a];
        if (v.state == VarState::Failing && !v.nested) return failing(*this, decode_failure(v, step.batch));
        // Both looked up: the operands evaluated, left first, as the
        // evaluator evaluates operands it does not resolve in place.
        const RuntimeValue* l = evaluate(node.a);
        if (l == nullptr) return nullptr;
        const RuntimeValue* r = evaluate(node.b);
        if (r == nullptr) return nullptr;
        Result<RuntimeValue> value = apply_binary_to_values(*l, node.binary, *r);
        if (!value.ok()) return failing(*this, value);
        node.result = std::move(value).value();
        return &node.result;
      }
      Operand left, right;
      if (!resolve(node.a, left) || !resolve(node.b, right)) return nullptr;
      // A nested cell fails where the operator first needs its value.
      if (arithmetic_operator(node.binary)) {
        if (left.cell != nullptr) return cell_failure(left, kNumericExpression);
        if (left.value->is_null()) return &null_value();
        if (right.cell != nullptr) return cell_failure(right, kNumericExpression);
      } else if (node.binary == BinaryOperator::And || node.binary == BinaryOperator::Or) {
        if (left.cell != nullptr) return cell_failure(left, kBooleanExpression);
        if (right.cell != nullptr) {
          Result<bool> truth = coerce_to_boolean(*left.value);
          if (!truth.ok()) return failing(*this, truth);
          if (node.binary == BinaryOperator::And ? !truth.value() : truth.value()) {
            store_bool(node.result, truth.value());
            return &node.result;
          }
          return cell_failure(right, kBooleanExpression);
        }
      } else {
        if (left.cell != nullptr) return cell_failure(left, kExpressionComparison);
        if (right.cell != nullptr) return cell_failure(right, kExpressionComparison);
      }
      Result<RuntimeValue> value = apply_binary_to_values(*left.value, node.binary, *right.value);
      if (!value.ok()) return failing(*this, value);
      node.result = std::move(value).value();
      return &node.result;
    }
    // A Checked node stands for a name read, NOT, unary minus or a binary
    // operator only (check_reads).
    case NodeOp::Literal:
    case NodeOp::Automatic:
    case NodeOp::Call:
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::SiteCall:
    case NodeOp::OtherRow:
    case NodeOp::Element:
    case NodeOp::ArrayCall:
    case NodeOp::Dim:
    case NodeOp::Vname: break;
  }
  return failing(*this, "unknown expression node");
}

// A concatenation chain, as evaluate_concat_chain() walks it: each part
// read as a call argument is, the text so far extended in place, and the
// builtin called on a pair where a part or the text so far is not a text.
const RuntimeValue* FrameRunner::concat(uint32_t index) {
  Node& node = step.nodes[index];
  const RuntimeValue* first = evaluate(node.arguments[0]);
  if (first == nullptr) return nullptr;
  // A text read where it is, until a second text joins it.
  const RuntimeValue* lent = first->kind() == ValueKind::Text ? first : nullptr;
  RuntimeValue& accumulated = node.result;
  if (lent == nullptr) copy_value(accumulated, *first);
  for (size_t k = 1; k < node.arguments.size(); ++k) {
    const RuntimeValue* part = evaluate(node.arguments[k]);
    if (part == nullptr) return nullptr;
    if (lent != nullptr && part->kind() == ValueKind::Text) {
      Result<std::string> joined = concatenated_text(lent->as_text(), part->as_text());
      if (!joined.ok()) return failing(*this, joined);
      accumulated = RuntimeValue::text(std::move(joined).value());
      lent = nullptr;
      continue;
    }
    if (lent != nullptr) {
      copy_value(accumulated, *lent);
      lent = nullptr;
    }
    if (accumulated.kind() == ValueKind::Text) {
      if (part->kind() == ValueKind::Text) {
        Status appended = append_concatenated_text(std::get<std::string>(accumulated.v), part->as_text());
        if (!appended.ok()) return failing(*this, appended);
        continue;
      }
      node.argument_values[0] = part;
      Result<RuntimeValue> piece =
          (*node.builtin)(BuiltinArgs(std::span<const RuntimeValue* const>(node.argument_values.data(), 1)), {}, state);
      if (!piece.ok()) return failing(*this, piece);
      if (piece.value().kind() == ValueKind::Text) {
        Status appended = append_concatenated_text(std::get<std::string>(accumulated.v), piece.value().as_text());
        if (!appended.ok()) return failing(*this, appended);
        continue;
      }
    }
    node.argument_values[0] = &accumulated;
    node.argument_values[1] = part;
    Result<RuntimeValue> pair =
        (*node.builtin)(BuiltinArgs(std::span<const RuntimeValue* const>(node.argument_values.data(), 2)), {}, state);
    if (!pair.ok()) return failing(*this, pair);
    accumulated = std::move(pair).value();
  }
  return lent != nullptr ? lent : &accumulated;
}

// --- BY by the general loop's lookups ------------------------------------------

Status FrameRunner::set_by_flags_exact(uint64_t row, uint64_t row_count) {
  const SourceView& view = *step.source_view;
  const SourceCursor& cursor = *step.layout->source->cursor;
  for (FrameStep::ByFlags& flags : step.by) {
    if (!flags.failure.empty()) return fail(flags.failure);
    if (flags.here_automatic != kNone) {
      TV_TRY_STATUS(set_shadowed_by_flags(flags, row, row_count));
      continue;
    }
    Variable& v = step.variables[flags.variable];
    const LayoutBinding& binding = step.layout->bindings[flags.variable];
    // This row's value: a value RETAIN restored, the source's, an owned
    // column's missing value, nothing (absent), or a nested cell.
    const RuntimeValue* here = nullptr;
    bool here_cell = false;
    switch (v.state) {
      case VarState::Unbound: break;
      case VarState::Failing:
        if (!v.nested) return fail(decode_failure(v, step.batch));
        here_cell = true;
        break;
      case VarState::Source:
      case VarState::Placeholder:
      case VarState::Written: here = read(v); break;
    }
    // Whether the snapshot of `other` (source values only) holds the same.
    auto same_as = [&](uint64_t other) -> Result<bool> {
      const RuntimeValue* there = nullptr;
      bool there_cell = false;
      if (binding.base == VarState::Placeholder) {
        std::string binding_name = v.key;
        if (auto found = step.layout->view.name_index.find(v.key); found != step.layout->view.name_index.end())
          if (const auto* owned = std::get_if<OwnedBinding>(&step.layout->view.bindings[found->second].kind))
            binding_name = owned->binding_name;
        return fail(display_row_view_error(RowViewError{OwnedValueMissingError{binding.logical_name, binding_name}}));
      }
      if (binding.base == VarState::Source) {
        if (binding.nested) {
          there_cell = true;
        } else {
          size_t batch = step.batch;
          if (other < view.batch_starts[batch] || other >= step.batch_end) {
            auto after = std::upper_bound(view.batch_starts.begin(), view.batch_starts.end(), other);
            batch = static_cast<size_t>(after - view.batch_starts.begin()) - 1;
          }
          const int64_t at = static_cast<int64_t>(other - view.batch_starts[batch]);
          const arrow_c::ArrayData& array = *view.batches[batch].columns[binding.slot];
          const bool direct_text =
              batch == step.batch ? v.text != nullptr
                                  : plain_text_type(array) && direct_read_kind_at(*cursor.view, batch, binding.slot) !=
                                                                  SourceReadCache::Kind::Decode;
          if (direct_text) {
            there = read_text(array, at, flags.other);
          } else {
            Result<const DecodedColumn*> decoded = decoded_column_at(*cursor.view, batch, binding.slot);
            if (!decoded.ok()) return fail(decode_failure(v, batch));
            there = read_column_row(*decoded.value(), at, flags.other);
          }
        }
      }
      if (here_cell)
        return fail(complex_access(flags.name, kByContext, nested_failure(v, step.row, kByContext)));
      if (there_cell) return fail(complex_access(flags.name, kByContext, nested_failure(v, other, kByContext)));
      const bool here_absent = v.state == VarState::Unbound;
      const bool there_absent = binding.base == VarState::Unbound;
      if (here_absent || there_absent) return here_absent && there_absent;
      if (std::optional<bool> equal = plain_equal(*here, *there)) return *equal;
      return values_equal(*here, *there, kByContext);
    };
    bool first = true;
    bool last = true;
    if (row > 0) {
      TV_ASSIGN_OR_RETURN(bool same, same_as(row - 1));
      first = !same;
    }
    if (row + 1 < row_count) {
      TV_ASSIGN_OR_RETURN(bool same, same_as(row + 1));
      last = !same;
    }
    store_bool(step.automatics[flags.first_lower], first);
    if (flags.first_upper != flags.first_lower) store_bool(step.automatics[flags.first_upper], first);
    store_bool(step.automatics[flags.last_lower], last);
    if (flags.last_upper != flags.last_lower) store_bool(step.automatics[flags.last_upper], last);
  }
  return ok_status();
}

}  // namespace tarnvel::frame
