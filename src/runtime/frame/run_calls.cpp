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
#include "expressions/lag_queues.h"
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
    if (array.length >= rows && direct_read_kind_at(view, batch, slot) != SourceReadCache::Kind::Decode) text = &array;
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

// Called as each batch begins (a source's sites are bound as its first
// batch begins: a call per source in run_source() would cost its row loop).
void FrameRunner::enter_batch_calls(size_t batch) {
  if (step.calls_layout != step.layout) {
    step.calls_layout = step.layout;
    enter_source_calls(*step.layout);
  }
  for (NumberStep& s : step.tape) {
    if (s.code != NumberStep::Code::Lag) continue;
    // As enter_batch() sets a Variable step's column.
    const uint32_t argument = step.calls[s.index].argument_variable;
    const Variable* v = argument == kNone ? nullptr : &step.variables[argument];
    const bool fixed = v != nullptr && !v->written && v->base == VarState::Source && !v->nested && v->text == nullptr;
    s.column = fixed ? NumericColumn::of(v->column) : NumericColumn();
  }
  if (step.other_rows.empty()) return;
  SourceView& view = *step.layout->source->cursor->view;
  for (OtherRowSite& site : step.other_rows) {
    if (site.read != OtherRowSite::Read::Column) continue;
    std::tie(site.batch_start, site.batch_rows) = batch_rows(view, batch);
    column_of_batch(view, batch, site.slot, site.batch_rows, site.text, site.column);
    site.numbers = NumericColumn::of(site.column);
  }
}

// evaluate() of a call's argument, a name or a literal read here.
inline const RuntimeValue* FrameRunner::call_argument(uint32_t index) {
  const Node& node = step.nodes[index];
  if (node.op == NodeOp::Variable) {
    Variable& v = step.variables[node.a];
    return v.state == VarState::Unbound ? &node.fallback : read(v);
  }
  if (node.op == NodeOp::Literal) return node.literal;
  return evaluate(index);
}

// The node's builtin on its evaluated arguments: the general road.
inline const RuntimeValue* FrameRunner::call_builtin(Node& node) {
  for (size_t i = 0; i < node.arguments.size(); ++i) {
    const RuntimeValue* argument = call_argument(node.arguments[i]);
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
  OtherRowSite& site = step.other_rows[node.a];
  if (site.read == OtherRowSite::Read::Builtin) return call_builtin(node);
  if (site.read == OtherRowSite::Read::Column) {
    const int64_t row = static_cast<int64_t>(step.row) + site.offset;
    if (row >= 0 && static_cast<uint64_t>(row) < site.rows) return other_row_at(node, site, static_cast<uint64_t>(row));
  }
  // Past the source's ends, or a name the source does not have.
  return site.fallback != kNone ? step.nodes[site.fallback].literal : &null_value();
}

const RuntimeValue* FrameRunner::call_site(Node& node) {
  CallSite& site = step.calls[node.a];
  if (site.pending) {
    // A lagged tape pushed it already in this evaluation.
    site.pending = false;
    return &node.result;
  }
  const size_t count = node.arguments.size();
  for (size_t i = 0; i < count; ++i) {
    const RuntimeValue* argument = call_argument(node.arguments[i]);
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
      if (push_lag_scalar(*site.queue, site.distance, args[0], node.result)) return &node.result;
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
      Status called = call_apply_into(site.name, *site.callable, args.subspan(1), labels, state, node.result);
      if (!called.ok()) {
        error = std::move(called).error();
        return nullptr;
      }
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

// A lag leaf on a lagged tape: its argument pushed and the value that
// comes out, as leaf_number() reads a value, the value itself kept in the
// node. Other without a push (`pushed` left false) only when the queue
// cannot be had or grow, which the evaluation in full then reports.
[[gnu::always_inline]] inline NumberForm FrameRunner::lag_leaf(const NumberStep& s, double& out, bool& pushed) {
  CallSite& site = step.calls[s.index];
  RuntimeValue& result = *site.result;
  if (site.queue == nullptr) site.queue = find_lag_queue(state.lag_queues, site.distance);
  if (site.queue == nullptr) return NumberForm::Other;
  // A number of an int64 or float64 column goes in as it is read, without
  // a value made of it, where a number of its kind comes out.
  const NumericColumn& column = s.column;
  if (column.kind != NumericColumn::Kind::None && column.present(step.row_in_batch)) {
    if (column.kind == NumericColumn::Kind::Float64) {
      if (push_lag_in_place(*site.queue, site.distance, column.number(step.row_in_batch), result)) {
        pushed = true;
        out = *std::get_if<double>(&result.v);
        return NumberForm::Number;
      }
    } else if (push_lag_in_place(*site.queue, site.distance, column.integer(step.row_in_batch), result)) {
      pushed = true;
      const int64_t x = *std::get_if<int64_t>(&result.v);
      if (x < -kExactIntegerLimit || x > kExactIntegerLimit) return NumberForm::Other;
      out = static_cast<double>(x);
      return NumberForm::Number;
    }
  }
  const Node& node = step.nodes[site.node];
  const RuntimeValue* value = call_argument(node.arguments[0]);  // a leaf: no failure
  if (!push_lag_scalar(*site.queue, site.distance, *value, result)) {
    const RuntimeValue& fallback = node.arguments.size() >= 3 ? *step.nodes[node.arguments[2]].literal : null_value();
    if (!push_lag_into(*site.queue, site.distance, *value, fallback, result).ok()) return NumberForm::Other;
  }
  pushed = true;
  if (plain_number(result, out)) return NumberForm::Number;
  return result.is_null() ? NumberForm::Missing : NumberForm::Other;
}

// A leaf of a lagged tape: a lag leaf pushed, lead() and shift() of a name
// as the long tape reads them, array elements (and dim()) as element_leaf()
// reads them, the constants, names and automatic variables as two_leaves()
// reads them.
[[gnu::always_inline]] inline NumberForm FrameRunner::lagged_leaf(const NumberStep& s, double& out, bool& pushed) {
  pushed = false;  // whether this leaf pushed
  if (s.code == NumberStep::Code::Lag) return lag_leaf(s, out, pushed);
  if (s.code == NumberStep::Code::OtherRow) return other_row_number(step.other_rows[s.index], out);
  return tape_leaf<false, true>(s, out);  // the kinds of NumberStep::is_leaf (any other gives Other there)
}

// A lagged tape that gives up at `last` (Other): the lag leaves it pushed,
// up to `last` (and `last` itself when that leaf pushed), wait for the evaluation
// in full, which reaches each of them before anything can fail (the leaves
// and operators before them read numbers, and evaluation goes in the
// tape's order) and takes their results instead of pushing again.
[[gnu::noinline]] NumberForm FrameRunner::lagged_gave_up(const NumberStep* begin, const NumberStep* last,
                                                         bool pushed) {
  for (const NumberStep* s = begin; s != last; ++s)
    if (s->code == NumberStep::Code::Lag) step.calls[s->index].pending = true;
  if (pushed) step.calls[last->index].pending = true;
  return NumberForm::Other;
}

// run_long_tape() of a tape with lag leaves: each lag leaf it reaches
// pushes once (see lagged_gave_up for a tape that gives up). Two leaves and
// an operator, the common shape, are read without the stack.
[[gnu::noinline]] NumberForm FrameRunner::run_lagged_tape(const Node& node, double& out) {
  const NumberStep* const begin = step.tape.data() + node.tape_begin;
  const NumberStep* const end = step.tape.data() + node.tape_end;
  bool pushed = false;
  if (end - begin == 3 && begin[2].code == NumberStep::Code::Binary) {
    double x = 0, y = 0;
    const NumberForm left = lagged_leaf(begin[0], x, pushed);
    if (left == NumberForm::Other) return lagged_gave_up(begin, begin, pushed);
    const NumberForm right = lagged_leaf(begin[1], y, pushed);
    if (right == NumberForm::Other) return lagged_gave_up(begin, begin + 1, pushed);
    if (left == NumberForm::Missing || right == NumberForm::Missing) return NumberForm::Missing;
    out = arithmetic(begin[2].binary, x, y);
    return NumberForm::Number;
  }
  return run_lagged_stack(begin, end, out);
}

[[gnu::noinline]] NumberForm FrameRunner::run_lagged_stack(const NumberStep* begin, const NumberStep* end,
                                                           double& out) {
  bool pushed = false;
  double stack[kMaxTapeDepth + 2];
  bool missing[kMaxTapeDepth + 2];
  size_t top = 0;
  for (const NumberStep* s = begin; s != end; ++s) {
    switch (s->code) {
      case NumberStep::Code::Negate: stack[top - 1] = -stack[top - 1]; continue;
      case NumberStep::Code::Binary:
        --top;
        if (missing[top]) {
          missing[top - 1] = true;
        } else if (!missing[top - 1]) {
          stack[top - 1] = arithmetic(s->binary, stack[top - 1], stack[top]);
        }
        continue;
      case NumberStep::Code::Compare: return lagged_gave_up(begin, s, false);  // never on an arithmetic tape
      case NumberStep::Code::Constant:
      case NumberStep::Code::Variable:
      case NumberStep::Code::Automatic:
      case NumberStep::Code::Element:
      case NumberStep::Code::OtherRow:
      case NumberStep::Code::Lag: break;  // the leaves, below
    }
    const NumberForm form = lagged_leaf(*s, stack[top], pushed);
    if (form == NumberForm::Other) return lagged_gave_up(begin, s, pushed);
    missing[top++] = form == NumberForm::Missing;
  }
  out = stack[0];
  return missing[0] ? NumberForm::Missing : NumberForm::Number;
}

// fill_chunk()'s step for an OtherRow leaf: rows [first, first + n) of the
// batch, each the column's value `offset` rows away as other_row_number()
// reads it (the site's column is int64 or float64 in this batch). The
// offset lies within kLargestOffset (call_site), so none of the sums below
// overflows.
void FrameRunner::fill_other_row_chunk(const OtherRowSite& site, int64_t first, int64_t n, double* values,
                                       uint8_t* forms) {
  const NumericColumn& column = site.numbers;
  // The chunk's rows whose other row lies in the batch: [lo, hi).
  const int64_t lo = std::clamp<int64_t>(-(first + site.offset), 0, n);
  const int64_t hi = std::clamp<int64_t>(site.batch_rows - site.offset - first, lo, n);
  std::fill(values, values + lo, 0.0);
  std::fill(forms, forms + lo, static_cast<uint8_t>(NumberForm::Other));
  std::fill(values + hi, values + n, 0.0);
  std::fill(forms + hi, forms + n, static_cast<uint8_t>(NumberForm::Other));
  // The column's element of chunk row i is base + i (at least the
  // column's offset for i in [lo, hi)). The buffers may lie at any address:
  // read by bytes, never through a double* or int64_t*.
  const int64_t base = column.offset + first + site.offset;
  switch (column.kind) {
    case NumericColumn::Kind::Float64:
      arrow_c::load_run(column.values, base + lo, hi - lo, values + lo);
      std::fill(forms + lo, forms + hi, static_cast<uint8_t>(NumberForm::Number));
      break;
    case NumericColumn::Kind::Int64:
      for (int64_t i = lo; i < hi; ++i) {
        const auto x = arrow_c::load<int64_t>(column.values, base + i);
        values[i] = static_cast<double>(x);
        forms[i] = static_cast<uint8_t>(x < -kExactIntegerLimit || x > kExactIntegerLimit ? NumberForm::Other
                                                                                         : NumberForm::Number);
      }
      break;
    case NumericColumn::Kind::None:  // never active (enter_batch): the rows read it in full
      std::fill(forms + lo, forms + hi, static_cast<uint8_t>(NumberForm::Other));
      return;
  }
  if (column.validity != nullptr) {
    for (int64_t i = lo; i < hi; ++i)
      if (!arrow_c::bit_is_set(column.validity, base + i)) forms[i] = static_cast<uint8_t>(NumberForm::Missing);
  }
}

}  // namespace tarnvel::frame
