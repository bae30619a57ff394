// The runner's output side: emit() of a row to a target plan (WHERE=
// alone tested in place, every other check by check_emit(), source columns
// copied from their input arrays where they can be), the implicit output's
// deferred columns and their flush, whole batches copied at once for steps
// whose every row does the same, and nested cells. Writes the output
// collectors and the deferred-row state of FrameStep.
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "output/column_append.h"
#include "output/row_collection.h"
#include "row_cursor/source_cell.h"
#include "row_view/row_view_ops.h"
#include "runtime/frame/runner.h"
#include "runtime/row_output.h"
#include "source_view/source_view.h"

namespace tarnvel::frame {

Status FrameRunner::emit(uint32_t plan_index) {
  TargetPlan& plan = step.plans[plan_index];
  if (plan.checked) {
    if (plan.where_only) {
      const int passes = target_where(step.layout->targets[plan_index].where);
      if (passes <= 0) return passes == 0 ? ok_status() : fail(plan.option_failure + error);
    } else {
      // WHERE=, FIRSTOBS=/OBS=, a failure, columns appended the general way.
      bool append = false;
      Status checked = check_emit(plan_index, append);
      if (!append) return checked;
    }
  }
  OutputCollector& collector = *plan.collector;
  const TargetColumns& columns = step.layout->targets[plan_index];
  const bool deferring = step.any_deferred && plan_index == step.implicit_plan;
  try {
    if (deferring) step.deferred_rows.push_back(step.row_in_batch);
    const size_t count = deferring ? step.immediate.size() : columns.variables.size();
    for (size_t k = 0; k < count; ++k) {
      const size_t i = deferring ? step.immediate[k] : k;
      const uint32_t index = columns.variables[i];
      OutputColumn& column = *columns.columns[i];
      if (index == kNone) {
        column.append_null();
        continue;
      }
      Variable& v = step.variables[index];
      switch (v.state) {
        case VarState::Written:
          if (const auto* x = std::get_if<double>(&v.value.v)) {
            column.append_number(*x);
          } else if (const auto* i = std::get_if<int64_t>(&v.value.v)) {
            column.append_integer(*i);
          } else {
            column.append(v.value);
          }
          break;
        case VarState::Placeholder: column.append(null_value()); break;
        case VarState::Unbound: column.append_null(); break;
        default: {  // Source; Failing: a nested cell, or a column that failed to decode (the decoder's failure)
          if (v.direct == SourceReadCache::Kind::Float64 && v.column != nullptr &&
              v.column->form == CellForm::Float64) {
            const ColumnForm form = column.form();
            if (form != ColumnForm::SourceRun && form != ColumnForm::Undecided) {
              // A column in any other form takes no run (extend_run would
              // append nothing): append_element of the float64 element,
              // read from the decoded column's view of the same array.
              const DecodedColumn& values = *v.column;
              const int64_t i = values.offset + step.row_in_batch;
              if (values.validity != nullptr && !arrow_c::bit_is_set(values.validity, i)) {
                column.append_null();
              } else {
                column.append_number(arrow_c::load<double>(values.values, i));
              }
              break;
            }
          }
          const SourceCursor& cursor = *step.layout->source->cursor;
          if (v.nested) {
            TV_TRY_STATUS(append_nested(column, v, cursor, columns.names[i]));
            break;
          }
          // An unchanged source column is copied from its input array
          // where its element type allows, as the general loop's output
          // does (append_source_directly).
          if (v.direct != SourceReadCache::Kind::Decode) {
            const int64_t element = (*v.array)->offset + step.row_in_batch;
            const ColumnForm form = column.form();
            if (form != ColumnForm::SourceRun && form != ColumnForm::Undecided) {
              // No run to extend (see above).
              column.append_element(**v.array, element, v.direct);
            } else if (!column.extend_run(*v.array, element, v.direct)) {
              column.append_element(**v.array, element, v.direct);
            }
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
  ++collector.row_count;
  if (deferring && step.deferred_rows.size() >= kDeferredRows) {
    // A bounded wait: the rows kept cost memory, and a column that went
    // into cells on the way is appended directly from then on.
    TV_TRY_STATUS(flush_deferred());
    choose_deferred();
  }
  return ok_status();
}

// The deferred columns' cells of the rows emitted in this batch, appended
// as emit() appends each (a run grown, else the element), all the ranges
// of consecutive rows of a column in one call: into the column's last run
// where it takes them, else gathered into its buffers.
Status FrameRunner::flush_deferred() {
  if (step.deferred_rows.empty()) return ok_status();
  const TargetColumns& columns = step.layout->targets[step.implicit_plan];
  const std::vector<int64_t>& rows = step.deferred_rows;
  try {
    // The emitted rows as ranges of consecutive rows: [first row, count].
    std::vector<ElementRange>& ranges = step.deferred_ranges;
    ranges.clear();
    for (size_t k = 0; k < rows.size();) {
      size_t j = k + 1;
      while (j < rows.size() && rows[j] == rows[j - 1] + 1) ++j;
      ranges.push_back(ElementRange{rows[k], static_cast<int64_t>(j - k)});
      k = j;
    }
    for (size_t i = 0; i < columns.variables.size(); ++i) {
      if (!step.deferred[i]) continue;
      const Variable& v = step.variables[columns.variables[i]];
      OutputColumn& column = *columns.columns[i];
      column.append_element_ranges(*v.array, ranges, v.direct);
    }
  } catch (const std::bad_alloc&) {
    step.deferred_rows.clear();
    return fail(kCollectionOutOfMemory);
  } catch (const std::length_error&) {
    step.deferred_rows.clear();
    return fail(kCollectionOutOfMemory);
  }
  step.deferred_rows.clear();
  return ok_status();
}

// Which of the implicit output's columns this batch defers.
void FrameRunner::choose_deferred() {
  step.any_deferred = false;
  if (!step.defer_allowed) return;
  const TargetColumns& columns = step.layout->targets[step.implicit_plan];
  if (columns.special) return;  // emit_cells() appends every column in row order
  step.deferred.assign(columns.variables.size(), 0);
  step.immediate.clear();
  for (size_t i = 0; i < columns.variables.size(); ++i) {
    // A column kept in cells gains nothing from waiting; the others take
    // a range of rows at once, into a run or copied.
    const Variable* v = columns.variables[i] == kNone ? nullptr : &step.variables[columns.variables[i]];
    if (v == nullptr || v->written || v->base != VarState::Source || v->nested || v->array == nullptr ||
        v->direct == SourceReadCache::Kind::Decode || columns.columns[i]->generic()) {
      step.immediate.push_back(static_cast<uint32_t>(i));
      continue;
    }
    step.deferred[i] = 1;
    step.any_deferred = true;
  }
}

// Whether every column the implicit output takes from this source is a
// scalar source column or one it never has, every row passing.
bool FrameRunner::uniform_layout(const Layout& layout) const {
  const TargetColumns& columns = layout.targets[step.implicit_plan];
  if (columns.special || columns.where != kNone) return false;
  for (uint32_t index : columns.variables)
    if (index != kNone && layout.bindings[index].nested) return false;
  return true;
}

// A step whose every row does the same (no statement, no WHERE, no BY,
// RETAIN or SUM, every row to the default target): whole batches go to
// the output at once, their source columns as runs of the input arrays
// where the columns keep them.
Status FrameRunner::copy_whole_batches(const Layout& layout, bool& interrupted) {
  const TargetPlan& plan = step.plans[step.implicit_plan];
  OutputCollector& collector = *plan.collector;
  const TargetColumns& columns = layout.targets[step.implicit_plan];
  const SourceCursor& cursor = *layout.source->cursor;
  const SourceView& view = *step.source_view;
  try {
    for (size_t batch = 0; batch < view.batches.size(); ++batch) {
      const uint64_t first = view.batch_starts[batch];
      const uint64_t end = batch + 1 < view.batch_starts.size() ? view.batch_starts[batch + 1] : view.row_count;
      if (interrupts.poll(end - first)) {
        interrupted = true;
        return ok_status();
      }
      enter_batch(batch);
      for (size_t i = 0; i < columns.variables.size(); ++i) {
        const uint32_t index = columns.variables[i];
        OutputColumn& column = *columns.columns[i];
        if (index == kNone || layout.bindings[index].base != VarState::Source) {
          // A column this source does not have, or an owned column nothing
          // writes: missing on every row.
          for (uint64_t row = first; row < end; ++row) column.append(null_value());
          continue;
        }
        Variable& v = step.variables[index];
        if (append_source_rows_to(collector, column, cursor, v.slot, first, end - first)) continue;
        for (uint64_t row = first; row < end; ++row) {
          step.row = row;
          step.row_in_batch = static_cast<int64_t>(row - first);
          TV_ASSIGN_OR_RETURN(const RuntimeValue* value, decoded_source(v, cursor, columns.names[i]));
          column.append(*value);
        }
      }
      collector.row_count += end - first;
    }
  } catch (const std::bad_alloc&) {
    return fail(kCollectionOutOfMemory);
  } catch (const std::length_error&) {
    return fail(kCollectionOutOfMemory);
  }
  return ok_status();
}

// `name`: the column's name in the target's view, which a failure names.
Status FrameRunner::append_nested(OutputColumn& column, const Variable& v, const SourceCursor& cursor,
                                  const std::string& name) {
  Result<SourceCell> made = create_source_cell(cursor.registry, *cursor.source_id, step.row, v.slot);
  if (!made.ok()) {
    return fail(display_row_view_error(
        RowViewError{InvalidSourceBindingError{name, *cursor.source_id, v.slot, std::move(made).error()}}));
  }
  column.append_source_cell(made.value());
  return ok_status();
}

// A source cell as the decoder reads it; a column that does not decode
// fails as the lookup of `name` in the target's view fails.
Result<const RuntimeValue*> FrameRunner::decoded_source(Variable& v, const SourceCursor& cursor,
                                                        const std::string& name) {
  if (v.column == nullptr && v.text == nullptr) {
    // Only the output reads the column, directly, and the column could
    // not take the cell: the decoder reads it as the general loop would.
    Result<const DecodedColumn*> decoded = decoded_column_at(*cursor.view, step.batch, v.slot);
    if (!decoded.ok()) {
      return fail(display_row_view_error(
          RowViewError{InvalidSourceBindingError{name, *cursor.source_id, v.slot, std::move(decoded).error()}}));
    }
    v.column = decoded.value();
  }
  return read_source(v);
}

}  // namespace tarnvel::frame
