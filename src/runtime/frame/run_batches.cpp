// The runner's batch readers: entering a batch (each variable's column,
// the tapes' numeric columns, the BY columns, which chunked tapes run),
// reading a variable on another row of the current source, and the BY
// flags where the one-variable case inline in runner.h does not apply.
// Writes the variables' per-batch fields, the tape's column readers and
// the FIRST./LAST. automatics.
#include <algorithm>
#include <optional>

#include "expressions/compare.h"
#include "output/column_append.h"
#include "runtime/frame/runner.h"
#include "source_view/source_view.h"

namespace tarnvel::frame {

// False when a retained column fails to decode in this batch: RETAIN looks
// up every retained name as each row begins, so the first row fails there,
// at the first such name in RETAIN's order (nothing before it in the row
// can fail or be seen).
bool FrameRunner::enter_batch(size_t batch) {
  const SourceView& view = *step.source_view;
  step.batch = batch;
  for (Variable& v : step.variables) {
    // A source column (Failing: one that failed to decode in the last batch).
    if ((v.base == VarState::Source || v.base == VarState::Failing) && !v.nested && v.needs_column) {
      const arrow_c::ArrayData& array = *view.batches[batch].columns[v.slot];
      const bool text = plain_text_type(array);
      const SourceReadCache::Kind direct =
          text || v.output ? direct_read_kind_at(*step.layout->source->cursor->view, batch, v.slot)
                            : SourceReadCache::Kind::Decode;
      v.base = VarState::Source;
      if (text && direct != SourceReadCache::Kind::Decode) {
        v.text = &array;
        v.column = nullptr;
      } else if (v.read || v.filtered) {
        // What the program or a target's WHERE= reads fails, where a row
        // first reads it, when it does not decode.
        v.text = nullptr;
        Result<const DecodedColumn*> decoded = decoded_column_at(*step.layout->source->cursor->view, batch, v.slot);
        v.column = decoded.ok() ? decoded.value() : nullptr;
        if (!decoded.ok()) v.base = VarState::Failing;
      } else {
        // Only the output reads it: decoded as rows are emitted.
        v.text = nullptr;
        v.column = view.decode_caches[batch][v.slot].column.get();
      }
      v.state = v.base;
      if (v.output) {
        v.array = &view.batches[batch].columns[v.slot];
        v.direct = direct;
      }
    }
  }
  for (NumberStep& s : step.tape) {
    if (s.code != NumberStep::Code::Variable) continue;
    const Variable& v = step.variables[s.index];
    const bool fixed = !v.written && v.base == VarState::Source && !v.nested && v.text == nullptr;
    s.column = fixed ? NumericColumn::of(v.column) : NumericColumn();
  }
  for (FrameStep::ByFlags& flags : step.by) {
    const Variable& v = step.variables[flags.variable];
    // A BY value read from an automatic variable is no column's; RETAIN of
    // a flag's name is done by set_by_flags(), which then runs every row.
    flags.column = v.text == nullptr && !step.by_exact && flags.here_automatic == kNone &&
                           step.shadowed_retains.empty()
                       ? NumericColumn::of(v.column)
                       : NumericColumn();
  }
  enter_batch_calls(batch);
  for (FrameStep::Batched& batched : step.batched) {
    const Node& node = step.nodes[batched.node];
    batched.active = true;
    batched.start = batched.end = 0;
    for (uint32_t i = node.tape_begin; i < node.tape_end; ++i) {
      const NumberStep& s = step.tape[i];
      if (s.code == NumberStep::Code::Variable && s.column.kind == NumericColumn::Kind::None) batched.active = false;
      if (s.code == NumberStep::Code::OtherRow &&
          step.other_rows[s.index].numbers.kind == NumericColumn::Kind::None)
        batched.active = false;
    }
  }
  for (uint32_t index : step.retain_variables) {
    const Variable& v = step.variables[index];
    if (v.base == VarState::Failing && !v.nested) {
      error = decode_failure(v, batch);
      return false;
    }
  }
  return true;
}

// The source value of `v` on another row of the current source.
inline const RuntimeValue* FrameRunner::read_source_at(Variable& v, uint64_t row, RuntimeValue& scratch) {
  const SourceView& view = *step.source_view;
  size_t batch = step.batch;
  const uint64_t start = view.batch_starts[batch];
  const uint64_t end = batch + 1 < view.batch_starts.size() ? view.batch_starts[batch + 1] : view.row_count;
  if (row < start || row >= end) {
    auto after = std::upper_bound(view.batch_starts.begin(), view.batch_starts.end(), row);
    batch = static_cast<size_t>(after - view.batch_starts.begin()) - 1;
  }
  const arrow_c::ArrayData& array = *view.batches[batch].columns[v.slot];
  if (batch == step.batch ? v.text != nullptr : plain_text_type(array))
    return read_text(array, static_cast<int64_t>(row - view.batch_starts[batch]), scratch);
  const DecodedColumn* column = batch == step.batch ? v.column : view.decode_caches[batch][v.slot].column.get();
  return read_column_row(*column, static_cast<int64_t>(row - view.batch_starts[batch]), scratch);
}

const RuntimeValue* FrameRunner::source_value_at(Variable& v, uint64_t row, RuntimeValue& scratch) {
  return read_source_at(v, row, scratch);
}

inline Result<bool> FrameRunner::same_as_row(FrameStep::ByFlags& flags, const RuntimeValue& here, uint64_t other_row) {
  Variable& v = step.variables[flags.variable];
  const RuntimeValue* there = read_source_at(v, other_row, flags.other);
  if (std::optional<bool> equal = plain_equal(here, *there)) return *equal;
  return values_equal(here, *there, kByContext);
}

// Whether rows `i` and `j` of the current batch hold equal values, read
// straight from an int64 or float64 column with plain_equal's rule: 1 or
// 0, or -1 when the values need the general comparison (other forms, one
// side missing).
inline int FrameRunner::same_in_batch(const Variable& v, int64_t i, int64_t j) {
  if (v.text != nullptr) return -1;
  const NumericColumn column = NumericColumn::of(v.column);
  if (column.kind == NumericColumn::Kind::None) return -1;
  return column.same(i, j);
}

Status FrameRunner::set_by_flags(uint64_t row, uint64_t row_count) {
  if (!step.shadowed_retains.empty()) shadowed_retains();
  if (step.by_exact) return set_by_flags_exact(row, row_count);
  for (FrameStep::ByFlags& flags : step.by) {
    if (!flags.failure.empty()) return fail(flags.failure);
    if (flags.here_automatic != kNone) {
      TV_TRY_STATUS(set_shadowed_by_flags(flags, row, row_count));
      continue;
    }
    Variable& v = step.variables[flags.variable];
    bool first = true;
    bool last = true;
    if (row > 0) {
      if (flags.known_row == row - 1) {
        first = !flags.known_same;
      } else {
        TV_ASSIGN_OR_RETURN(bool same, same_as_row(flags, *read_source(v), row - 1));
        first = !same;
      }
    }
    if (row + 1 < row_count) {
      if (row + 1 < step.batch_end) {
        if (const int same = same_in_batch(v, step.row_in_batch, step.row_in_batch + 1); same >= 0) {
          last = same == 0;
          flags.known_row = row;
          flags.known_same = same == 1;
          goto flagged;
        }
      }
      const RuntimeValue* here = read_source(v);
      const RuntimeValue* there = read_source_at(v, row + 1, flags.other);
      if (std::optional<bool> equal = plain_equal(*here, *there)) {
        last = !*equal;
        flags.known_row = row;
        flags.known_same = *equal;
      } else {
        TV_ASSIGN_OR_RETURN(bool same, values_equal(*here, *there, kByContext));
        last = !same;
      }
    }
  flagged:
    store_bool(step.automatics[flags.first_lower], first);
    if (flags.first_upper != flags.first_lower) store_bool(step.automatics[flags.first_upper], first);
    store_bool(step.automatics[flags.last_lower], last);
    if (flags.last_upper != flags.last_lower) store_bool(step.automatics[flags.last_upper], last);
  }
  return ok_status();
}

}  // namespace tarnvel::frame
