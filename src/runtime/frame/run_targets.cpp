// The runner's output targets beyond emit()'s own road: what it checks
// before appending (check_emit()), a target's WHERE= tested on the row
// (where_tree(), by evaluate_dataset_where's rules and texts: values_equal
// and compare_values with the literal, missing-value tests, and/or that
// stop at the first operand that decides, not), and emit_cells(), which
// appends a row the general way to a target whose columns show automatic
// variables, fail, lack a cell list, or keep generic cells. Writes the
// output collectors, FIRSTOBS=/OBS= counters and `error`; may touch nothing
// else.
#include <new>
#include <stdexcept>
#include <string>

#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "expressions/evaluator.h"
#include "row_cursor/source_cell.h"
#include "row_cursor/source_cursor.h"
#include "runtime/frame/runner.h"
#include "runtime/row_output.h"
#include "support/internal_failure.h"

namespace tarnvel::frame {

// The value a WHERE= column reads on this row, or null after a failure.
inline const RuntimeValue* FrameRunner::where_value(const WhereNode& node) {
  if (node.failure != nullptr) {
    error = *node.failure;
    return nullptr;
  }
  if (node.automatic != kNone) return &step.automatics[node.automatic];
  Variable& v = step.variables[node.variable];
  switch (v.state) {
    case VarState::Written: return &v.value;
    case VarState::Placeholder: return &null_value();
    case VarState::Unbound:
      error = not_visible_in_where(*node.column);
      return nullptr;
    case VarState::Failing:
      if (!v.nested) {
        error = decode_failure(v, step.batch, *node.shown);
        return nullptr;
      }
      break;
    case VarState::Source: break;
  }
  if (v.nested) {
    const SourceCursor& cursor = *step.layout->source->cursor;
    Result<SourceCell> made = create_source_cell(cursor.registry, *cursor.source_id, step.row, v.slot);
    if (!made.ok()) {
      error = display_row_view_error(RowViewError{
          InvalidSourceBindingError{*node.shown, *cursor.source_id, v.slot, std::move(made).error()}});
      return nullptr;
    }
    error = "complex access is unsupported for column '" + *node.column +
            "' during dataset WHERE=: " + nested_cell_error(made.value(), kDatasetWhere);
    return nullptr;
  }
  return read_source(v);
}

int FrameRunner::where_tree(uint32_t at) {
  const WhereNode& node = step.where_nodes[at];
  switch (node.kind) {
    case WhereNode::Kind::Compare: {
      const RuntimeValue* value = where_value(node);
      if (value == nullptr) return -1;
      const RuntimeValue& literal = node.comparison->value;
      if (node.binary == BinaryOperator::Equal || node.binary == BinaryOperator::NotEqual) {
        bool equal = false;
        if (std::optional<bool> plain = plain_equal(*value, literal)) {
          equal = *plain;
        } else {
          Result<bool> compared = values_equal(*value, literal, kDatasetWhere);
          if (!compared.ok()) {
            error = std::move(compared).error();
            return -1;
          }
          equal = compared.value();
        }
        return equal == (node.binary == BinaryOperator::Equal) ? 1 : 0;
      }
      Ordering ordering = Ordering::Equal;
      if (std::optional<Ordering> plain = plain_order(*value, literal)) {
        ordering = *plain;
      } else {
        Result<Ordering> compared = compare_values(*value, literal, kDatasetWhere);
        if (!compared.ok()) {
          error = std::move(compared).error();
          return -1;
        }
        ordering = compared.value();
      }
      return ordering_satisfies(node.binary, ordering) ? 1 : 0;
    }
    case WhereNode::Kind::Null: {
      const RuntimeValue* value = where_value(node);
      if (value == nullptr) return -1;
      return value->is_null() != node.negated ? 1 : 0;
    }
    case WhereNode::Kind::And:
    case WhereNode::Kind::Or: {
      const bool is_and = node.kind == WhereNode::Kind::And;
      bool result = is_and;
      for (uint32_t operand : node.operands) {
        if (result != is_and) break;  // decided: false for and, true for or
        const int truth = where_tree(operand);
        if (truth < 0) return -1;
        result = truth == 1;
      }
      return result ? 1 : 0;
    }
    case WhereNode::Kind::Not: {
      if (node.operands.empty()) internal_failure("WHERE= not without an operand");
      const int truth = where_tree(node.operands[0]);
      if (truth < 0) return -1;
      return truth == 1 ? 0 : 1;
    }
  }
  internal_failure("unknown WHERE= node");
}

// What emit() does before it appends, in the general loop's order: the
// failure of an undeclared target or an invalid FIRSTOBS=/OBS=, WHERE=,
// the FIRSTOBS=/OBS= counter (of the rows that passed WHERE=), the
// collector's failure; then emit_cells() for special columns. `append`:
// emit() appends the row itself.
Status FrameRunner::check_emit(uint32_t plan_index, bool& append) {
  TargetPlan& plan = step.plans[plan_index];
  const TargetColumns& columns = step.layout->targets[plan_index];
  append = false;
  if (columns.where != kNone) {
    const int passes = target_where(columns.where);
    if (passes < 0) return fail(plan.option_failure + error);
    if (passes == 0) return ok_status();
  }
  if (plan.counter != nullptr) {
    if (*plan.counter < INT64_MAX) ++*plan.counter;
    if (!in_output_window(*plan.counter, plan.firstobs, plan.obs)) return ok_status();
  }
  if (!plan.failure.empty()) return fail(plan.failure);
  if (columns.special) return emit_cells(plan_index);
  append = true;
  return ok_status();
}

// A row appended as the general loop's output appends it: every column in
// order, a blank column's failure at once, a missing cell list's failure
// once every column is read, automatic variables' values, and, for a
// collector that keeps generic cells, every source cell through the
// decoder into demoted columns.
Status FrameRunner::emit_cells(uint32_t plan_index) {
  TargetPlan& plan = step.plans[plan_index];
  const TargetColumns& columns = step.layout->targets[plan_index];
  if (!columns.failure.empty()) return fail(columns.failure);
  OutputCollector& collector = *plan.collector;
  const std::string* recorded = nullptr;
  try {
    for (size_t i = 0; i < columns.columns.size(); ++i) {
      OutputColumn& column = *columns.columns[i];
      if (columns.generic && !column.generic()) column.demote();
      if (!columns.specials.empty()) {
        const ColumnSpecial& special = columns.specials[i];
        if (!special.fails_now.empty()) return fail(special.fails_now);
        if (!special.fails_at_end.empty()) {
          if (recorded == nullptr) recorded = &special.fails_at_end;
          continue;
        }
        if (special.automatic != kNone) {
          column.append(step.automatics[special.automatic]);
          continue;
        }
      }
      const uint32_t index = columns.variables[i];
      if (index == kNone) {
        column.append_null();
        continue;
      }
      Variable& v = step.variables[index];
      switch (v.state) {
        case VarState::Written: column.append(v.value); break;
        case VarState::Placeholder: column.append(null_value()); break;
        case VarState::Unbound: column.append_null(); break;
        case VarState::Source:
        case VarState::Failing: {  // a nested cell, or a column that failed to decode (the decoder's failure)
          const SourceCursor& cursor = *step.layout->source->cursor;
          if (v.nested) {
            TV_TRY_STATUS(append_nested(column, v, cursor, columns.names[i]));
            break;
          }
          if (!columns.generic && v.direct != SourceReadCache::Kind::Decode) {
            const int64_t element = (*v.array)->offset + step.row_in_batch;
            if (!column.extend_run(*v.array, element, v.direct)) column.append_element(**v.array, element, v.direct);
            break;
          }
          TV_ASSIGN_OR_RETURN(const RuntimeValue* value, decoded_source(v, cursor, columns.names[i]));
          column.append(*value);
          break;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(kCollectionOutOfMemory);
  } catch (const std::length_error&) {
    return fail(kCollectionOutOfMemory);
  }
  if (recorded != nullptr) return fail(*recorded);
  ++collector.row_count;
  return ok_status();
}

}  // namespace tarnvel::frame
