// The runner's calls that reach beyond the row: lead() and shift() of a
// literal name read from the current source's batches (other_row(), the
// chunk fill of their tape leaves), with the builtin's general lookup
// through the source's layout (ExecutionState::other_rows) for what they
// do not read themselves; lag() and shift() of a value on queues found once
// per call site; apply() with its argument labels and its registry entry
// found once. The argument checks and messages are the builtins' own
// (shift_builtins.cpp, apply_builtin.cpp). Writes the sites' per-source and
// per-batch fields, the nodes' results, `error`, the lag queues and
// ExecutionState::other_rows (which run_frame_loop() clears at its end).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "arrow_c/data_type.h"
#include "expressions/functions/apply_builtin.h"
#include "expressions/functions/builtin_args.h"
#include "expressions/functions/shift_builtins.h"
#include "output/column_append.h"
#include "runtime/frame/runner.h"
#include "source_view/source_view.h"

namespace tarnvel::frame {

namespace {

// Batch `batch`'s rows: its start and count.
std::pair<uint64_t, int64_t> batch_rows(const SourceView& view, size_t batch) {
  const uint64_t start = view.batch_starts[batch];
  const uint64_t end = batch + 1 < view.batch_starts.size() ? view.batch_starts[batch + 1] : view.row_count;
  return {start, static_cast<int64_t>(end - start)};
}

// How the frame reads the column at `slot` of batch `batch`: plain text from
// its buffers (`text`), any other form decoded (`column`). Neither where the
// read must go through the builtin, which then gives the general read's
// value or failure: a nested array, text offsets the decoder refuses, a
// column that fails to decode or is shorter than the batch.
void column_of_batch(SourceView& view, size_t batch, uint64_t slot, int64_t rows, const arrow_c::ArrayData*& text,
                     const DecodedColumn*& column) {
  text = nullptr;
  column = nullptr;
  const arrow_c::ArrayData& array = *view.batches[batch].columns[slot];
  if (arrow_c::is_nested_source_kind(array.type->id)) return;
  if (plain_text_type(array)) {
    if (array.length >= rows && direct_read_kind(array) != SourceReadCache::Kind::Decode) text = &array;
    return;
  }
  Result<const DecodedColumn*> decoded = decoded_column_at(view, batch, slot);
  if (decoded.ok() && decoded.value()->length >= rows) column = decoded.value();
}

}  // namespace

void FrameRunner::enter_source_calls(const Layout& layout) {
  state.other_rows = &layout.view;
  const size_t index = static_cast<size_t>(&layout - step.layouts.data());
  for (OtherRowSite& site : step.other_rows) {
    site.read = site.layout_reads[index];
    site.slot = site.layout_slots[index];
    // A Column read has one cursor, this source's: the smallest row count.
    site.rows = layout.source->cursor->row_count;
    site.batch_start = 0;
    site.batch_rows = 0;
    site.text = nullptr;
    site.column = nullptr;
    site.numbers = NumericColumn();
    site.other_batch = SIZE_MAX;
  }
}

void FrameRunner::enter_batch_calls(size_t batch) {
  if (step.other_rows.empty()) return;
  SourceView& view = *step.layout->source->cursor->view;
  for (OtherRowSite& site : step.other_rows) {
    if (site.read != OtherRowSite::Read::Column) continue;
    std::tie(site.batch_start, site.batch_rows) = batch_rows(view, batch);
    column_of_batch(view, batch, site.slot, site.batch_rows, site.text, site.column);
    site.numbers = NumericColumn::of(site.column);
  }
}

// The node's builtin on its evaluated arguments: the general road.
inline const RuntimeValue* FrameRunner::call_builtin(Node& node) {
  for (size_t i = 0; i < node.arguments.size(); ++i) {
    const RuntimeValue* argument = evaluate(node.arguments[i]);
    if (argument == nullptr) return nullptr;
    node.argument_values[i] = argument;
  }
  Result<RuntimeValue> value =
      (*node.builtin)(BuiltinArgs(std::span<const RuntimeValue* const>(node.argument_values)), {}, state);
  if (!value.ok()) {
    error = std::move(value).error();
    return nullptr;
  }
  node.result = std::move(value).value();
  return &node.result;
}

// Row `row` of the current source, which the lookup may reach, as the
// site's column holds it.
inline const RuntimeValue* FrameRunner::other_row_at(Node& node, OtherRowSite& site, uint64_t row) {
  const arrow_c::ArrayData* text = site.text;
  const DecodedColumn* column = site.column;
  uint64_t start = site.batch_start;
  if (row < site.batch_start || row - site.batch_start >= static_cast<uint64_t>(site.batch_rows)) {
    if (site.other_batch == SIZE_MAX || row < site.other_start ||
        row - site.other_start >= static_cast<uint64_t>(site.other_rows)) {
      SourceView& view = *step.layout->source->cursor->view;
      const auto after = std::upper_bound(view.batch_starts.begin(), view.batch_starts.end(), row);
      site.other_batch = static_cast<size_t>(after - view.batch_starts.begin()) - 1;
      std::tie(site.other_start, site.other_rows) = batch_rows(view, site.other_batch);
      column_of_batch(view, site.other_batch, site.slot, site.other_rows, site.other_text, site.other_column);
    }
    text = site.other_text;
    column = site.other_column;
    start = site.other_start;
  }
  const auto i = static_cast<int64_t>(row - start);
  if (text != nullptr) return read_text(*text, i, node.result);
  if (column != nullptr) return read_column_row(*column, i, node.result);
  return call_builtin(node);
}

const RuntimeValue* FrameRunner::other_row(Node& node) {
  OtherRowSite& site = step.other_rows[node.site];
  if (site.read == OtherRowSite::Read::Builtin) return call_builtin(node);
  if (site.read == OtherRowSite::Read::Column) {
    const int64_t row = static_cast<int64_t>(step.row) + site.offset;
    if (row >= 0 && static_cast<uint64_t>(row) < site.rows) return other_row_at(node, site, static_cast<uint64_t>(row));
  }
  // Past the source's ends, or a name the source does not have.
  return site.fallback != kNone ? step.nodes[site.fallback].literal : &null_value();
}

const RuntimeValue* FrameRunner::call_site(Node& node) {
  CallSite& site = step.calls[node.site];
  const size_t count = node.arguments.size();
  for (size_t i = 0; i < count; ++i) {
    const RuntimeValue* argument = evaluate(node.arguments[i]);
    if (argument == nullptr) {
      if (site.kind == CallSite::Kind::Apply && i > 0)
        error = "apply() argument " + std::to_string(i - 1) + " (" + site.labels[i - 1] +
                ") evaluation failed: " + error;
      return nullptr;
    }
    node.argument_values[i] = argument;
  }
  const BuiltinArgs args(std::span<const RuntimeValue* const>(node.argument_values));
  std::span<const std::string> labels;
  switch (site.kind) {
    case CallSite::Kind::Lag:
    case CallSite::Kind::ShiftQueue: {
      // shift() of a text looks the name up instead: the builtin's.
      if (site.kind == CallSite::Kind::ShiftQueue && args[0].kind() == ValueKind::Text) break;
      if (site.queue == nullptr) site.queue = find_lag_queue(state.lag_queues, site.distance);
      if (site.queue == nullptr) break;  // no memory for it: the builtin's failure
      Status pushed = push_lag_into(*site.queue, site.distance, args[0], count >= 3 ? args[2] : null_value(),
                                    node.result);
      if (!pushed.ok()) {
        error = std::move(pushed).error();
        return nullptr;
      }
      return &node.result;
    }
    case CallSite::Kind::Apply: {
      labels = site.labels;
      if (site.callable == nullptr) break;
      Result<RuntimeValue> value = call_apply(site.name, *site.callable, args.subspan(1), labels, state);
      if (!value.ok()) {
        error = std::move(value).error();
        return nullptr;
      }
      node.result = std::move(value).value();
      return &node.result;
    }
  }
  Result<RuntimeValue> value = (*node.builtin)(args, labels, state);
  if (!value.ok()) {
    error = std::move(value).error();
    return nullptr;
  }
  node.result = std::move(value).value();
  return &node.result;
}

// fill_chunk()'s step for an OtherRow leaf: rows [first, first + n) of the
// batch, each the column's value `offset` rows away as other_row_number()
// reads it (the site's column is int64 or float64 in this batch).
void FrameRunner::fill_other_row_chunk(const OtherRowSite& site, int64_t first, int64_t n, double* values,
                                       uint8_t* forms) {
  const NumericColumn& column = site.numbers;
  // The chunk's rows whose other row lies in the batch: [lo, hi).
  const int64_t lo = std::clamp<int64_t>(-site.offset - first, 0, n);
  const int64_t hi = std::clamp<int64_t>(site.batch_rows - site.offset - first, lo, n);
  std::fill(values, values + lo, 0.0);
  std::fill(forms, forms + lo, static_cast<uint8_t>(NumberForm::Other));
  std::fill(values + hi, values + n, 0.0);
  std::fill(forms + hi, forms + n, static_cast<uint8_t>(NumberForm::Other));
  // The column's element of chunk row i is base + i (at least the
  // column's offset for i in [lo, hi)).
  const int64_t base = column.offset + first + site.offset;
  if (column.kind == NumericColumn::Kind::Float64) {
    std::memcpy(values + lo, static_cast<const double*>(column.values) + (base + lo),
                static_cast<size_t>(hi - lo) * sizeof(double));
    std::fill(forms + lo, forms + hi, static_cast<uint8_t>(NumberForm::Number));
  } else {
    const int64_t* integers = static_cast<const int64_t*>(column.values);
    for (int64_t i = lo; i < hi; ++i) {
      const int64_t x = integers[base + i];
      values[i] = static_cast<double>(x);
      forms[i] = static_cast<uint8_t>(x < -kExactIntegerLimit || x > kExactIntegerLimit ? NumberForm::Other
                                                                                       : NumberForm::Number);
    }
  }
  if (column.validity != nullptr) {
    for (int64_t i = lo; i < hi; ++i)
      if (!arrow_c::bit_is_set(column.validity, base + i)) forms[i] = static_cast<uint8_t>(NumberForm::Missing);
  }
}

}  // namespace tarnvel::frame
