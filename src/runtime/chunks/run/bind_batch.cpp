// Binding a batch for the chunk engine (run.h): whether the batch just
// entered runs in chunks, and what it binds (ChunkBinding): each slot's
// column (numbers of every kind, plain or dictionary texts compared with
// literals, date32 days, a text call's cells), each lead() and shift()
// site's column and each lag() call's queue. A binding the chunks cannot
// run (a column the statements read of another kind, a WHERE= they do not
// test, a RETAIN name or SUM target a column binds, ...) leaves the whole
// batch to the per-row path. May decode source columns (as the per-row
// path would); writes the binding, the pace and the call sites' queues.
#include "runtime/chunks/run/run.h"
#include "source_view/source_view.h"

namespace tarnvel::frame {

using namespace chunk;

namespace {

// A source column of dictionary-encoded texts (each entry a text or
// missing) as the decoder gives it in this batch (decoded here where
// nothing did yet, as the output would decode it); null for any other.
const DecodedColumn* text_dictionary(FrameStep& step, Variable& v) {
  if (v.direct != SourceReadCache::Kind::Decode) return nullptr;
  if (v.column == nullptr) {
    Result<const DecodedColumn*> decoded = decoded_column_at(*step.layout->source->cursor->view, step.batch, v.slot);
    if (!decoded.ok()) return nullptr;
    v.column = decoded.value();
  }
  const DecodedColumn& column = *v.column;
  if (column.form != CellForm::Dictionary || column.entries->form != CellForm::Materialized) return nullptr;
  for (const RuntimeValue& entry : column.entries->materialized)
    if (!entry.is_null() && entry.kind() != ValueKind::Text) return nullptr;
  return &column;
}

// A plain text column (its texts valid UTF-8), read from its buffers.
BoundColumn text_column(const arrow_c::ArrayData& array) {
  BoundColumn column;
  column.kind =
      array.type->id == arrow_c::TypeId::LargeUtf8 ? BoundColumn::Kind::LargeText : BoundColumn::Kind::Text;
  column.validity = array.validity();
  const arrow_c::TextBuffers texts = arrow_c::TextBuffers::of(array);
  column.values = texts.offsets;
  column.bytes = texts.bytes;
  column.offset = array.offset;
  column.text = &array;
  return column;
}

}  // namespace

void FrameRunner::enter_chunk_batch() {
  // No chunk of the batch before is one of this batch's.
  if (chunks.scratch) chunks.scratch->start = chunks.scratch->end = 0;
  chunks.pace = Pace();
  ChunkBinding& binding = chunks.batch;
  binding.active = false;
  if (chunks.plan == nullptr) return;
  const ChunkPlan& plan = *chunks.plan;
  if (step.batch == 0) {
    for (size_t t = 0; t < plan.targets.size(); ++t)
      chunks.reserved[t].assign(step.layout->targets[plan.targets[t].plan].columns.size(), 0);
  }
  binding.columns.assign(plan.slots.size(), BoundColumn());
  binding.other_row_columns.assign(plan.reads_other_rows ? step.other_rows.size() : 0, BoundColumn());
  binding.queues.assign(plan.lags.size(), nullptr);
  if (!step.layout->failure.empty()) return;
  for (const ChunkPlan::Retained& retained : plan.retains)
    if (step.variables[retained.variable].base != VarState::Placeholder) return;
  // Each lag() call's queue, made once (it stays where it is).
  for (size_t k = 0; k < plan.lags.size(); ++k) {
    CallSite& site = step.calls[plan.lags[k].site];
    if (site.queue == nullptr) site.queue = find_lag_queue(state.lag_queues, plan.lags[k].distance);
    if (site.queue == nullptr) return;
    binding.queues[k] = site.queue;
  }
  // A format's name among a text call's arguments reads as its text only
  // where no column of the source binds it.
  for (const uint32_t variable : plan.fallback_names)
    if (step.variables[variable].base != VarState::Unbound) return;
  // BY flags read from the batch's int64 and float64 columns only; flags
  // no statement reads are not computed, where comparing them cannot fail.
  if (plan.reads_by_flags) {
    for (const FrameStep::ByFlags& flags : step.by)
      if (flags.column.kind == NumericColumn::Kind::None) return;
  } else if (!step.by.empty() && by_comparisons_may_fail(step)) {
    return;
  }
  const size_t layout = static_cast<size_t>(step.layout - step.layouts.data());
  for (const ChunkPlan::Target& target : plan.targets) {
    // A target whose WHERE= the chunk does not test here, or one whose
    // columns the general way appends (or a column that fails to decode
    // in this batch, which fails the row that emits it): the per-row path
    // gives them.
    if (!target.where_chunked[layout]) return;
    const TargetColumns& columns = step.layout->targets[target.plan];
    if (columns.special) return;
    for (uint32_t variable : columns.variables)
      if (variable != kNone && step.variables[variable].base == VarState::Failing) return;
  }
  for (size_t s = 0; s < plan.slots.size(); ++s) {
    const Variable& v = step.variables[plan.slots[s].variable];
    BoundColumn& column = binding.columns[s];
    // A SUM target that a source column binds starts each row as the
    // column's cell, not as the total: row by row. So does a RETAIN name.
    if (plan.slots[s].sum_target && v.base != VarState::Placeholder) return;
    if (plan.slots[s].text_read) {
      // Compared as text: only a plain text column (its texts valid
      // UTF-8, read from its buffers), or a dictionary-encoded one whose
      // entries are texts or missing, that no expression reads as a
      // number; any other binding runs row by row.
      if (v.base != VarState::Source || v.nested || plan.slots[s].read || plan.slots[s].presence_read ||
          plan.slots[s].year_read)
        return;
      if (v.text == nullptr) {
        const DecodedColumn* const dictionary = text_dictionary(step, step.variables[plan.slots[s].variable]);
        if (dictionary == nullptr) return;
        column.kind = BoundColumn::Kind::Dictionary;
        column.dictionary = dictionary;
        continue;
      }
      column = text_column(*v.text);
      continue;
    }
    switch (v.base) {
      case VarState::Source: {
        const ChunkPlan::Slot& slot = plan.slots[s];
        BoundColumn::Kind kind =
            v.text == nullptr && !v.nested ? loaded_kind(v.column) : BoundColumn::Kind::Other;
        // A date32 column that only missing() and year() read, as days.
        if (kind == BoundColumn::Kind::Other && v.text == nullptr && !v.nested && v.column != nullptr &&
            v.column->form == CellForm::Date32 && !slot.read && !slot.written)
          kind = BoundColumn::Kind::Date32;
        if (kind == BoundColumn::Kind::Other) {
          if (slot.read || slot.presence_read || slot.year_read) return;  // the per-row path reads it
          column.kind = BoundColumn::Kind::Other;
          break;
        }
        column.kind = kind;
        column.validity = v.column->validity;
        column.values = v.column->values;
        column.offset = v.column->offset;
        break;
      }
      case VarState::Placeholder: column.kind = BoundColumn::Kind::Missing; break;
      case VarState::Failing: return;  // read row by row, where it fails
      case VarState::Unbound:
      case VarState::Written: column.kind = BoundColumn::Kind::Unbound; break;
    }
    // A text call's argument: a source column's cells, as read_source()
    // reads them (a text column from its buffers, any other from its
    // decoded column); any other binding runs row by row.
    if (plan.slots[s].cell_read && plan.slots[s].written) {
      // Its slot holds its value on every row: missing until a statement
      // writes it (a source column's cell would not be a number's).
      if (v.base == VarState::Source) return;
    } else if (plan.slots[s].cell_read && !plan.slots[s].text_read) {
      if (v.base != VarState::Source || v.nested) return;
      if (v.text != nullptr) {
        if (plan.slots[s].read || plan.slots[s].presence_read || plan.slots[s].year_read) return;
        column = text_column(*v.text);
        continue;
      }
      // A column whose lane holds each cell as read_source() reads it
      // (the text call reads the lane): nothing to decode.
      if (lane_holds_cells(column.kind)) continue;
      Variable& cells = step.variables[plan.slots[s].variable];
      if (cells.column == nullptr) {
        Result<const DecodedColumn*> decoded =
            decoded_column_at(*step.layout->source->cursor->view, step.batch, cells.slot);
        if (!decoded.ok()) return;
        cells.column = decoded.value();
      }
      column.cells = cells.column;
    }
  }
  // lead() and shift() of a name: the column each reads in this batch (a
  // name the source does not have gives the default on every row); one
  // read through its builtin, or of a column the chunk does not load, is
  // read row by row.
  for (size_t k = 0; k < binding.other_row_columns.size(); ++k) {
    const OtherRowSite& site = step.other_rows[k];
    BoundColumn& column = binding.other_row_columns[k];
    if (site.read == OtherRowSite::Read::Fallback) continue;
    if (site.read != OtherRowSite::Read::Column || site.text != nullptr) return;
    column.kind = loaded_kind(site.column);
    if (column.kind == BoundColumn::Kind::Other) return;
    column.validity = site.column->validity;
    column.values = site.column->values;
    column.offset = site.column->offset;
  }
  binding.active = true;
}

}  // namespace tarnvel::frame
