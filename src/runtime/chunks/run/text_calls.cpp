// Builtins called on each row of a chunk (run.h; see ChunkPlan::TextCall):
// a call of builtins that give texts, as an assignment's whole value, or
// of one that gives a number from texts, read by the expressions: each
// builtin called on a row as evaluate() calls it, with the row's cells of
// the names it reads, the texts kept in the scratch for the output.
// Reads the batch's columns and the chunk's lanes; writes only the scratch.
#include <span>
#include <vector>

#include "expressions/functions/builtin_args.h"
#include "runtime/chunks/run/run.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame::chunk {

namespace {

// A name's value on row `row` of the batch, as read_source() reads it
// (into `scratch` where it is made): a plain text column's text, any
// other column's cell from its decoded column (a dictionary's entry).
const RuntimeValue* text_argument(const BoundColumn& column, int64_t row, RuntimeValue& scratch) {
  if (column.text != nullptr) return read_text(*column.text, row, scratch);
  TV_DEBUG_CHECK(column.cells != nullptr || column.dictionary != nullptr,
                 "a text call's name bound to a column it reads");
  return FrameRunner::read_column_row(column.cells != nullptr ? *column.cells : *column.dictionary, row, scratch);
}

}  // namespace

// Text call `index` (see ChunkPlan::TextCall) on the rows that run it:
// its builtins called on each, as evaluate() calls them, the outermost's
// text kept for the output (kText, its index in the scratch's `texts`), missing where it
// gives the missing value; a failure, or any other value, leaves the row
// to the per-row path (Other), which gives that row exactly.
//
// A call that gives a number (TextCall::number) leaves its rows' numbers
// in scratch lane `level`, as evaluate() would give them: a number, an
// integer, unsigned integer or truth value that a float holds exactly, or
// missing; any other value leaves the row to the per-row path.
Lane TextCalls::call(uint32_t index, const uint8_t* mask, size_t level) {
  using Argument = ChunkPlan::TextCall::Argument;
  const int64_t n = run.rows_;
  const ChunkPlan::TextCall& text_call = plan.text_calls[index];
  double* const out = scratch.level_values.lane(level);
  uint8_t* const out_f = scratch.level_forms.lane(level);
  uint8_t* const out_k = scratch.call_kinds.lane(index);
  const size_t first_text = plan.literal_texts + static_cast<size_t>(index) * static_cast<size_t>(kRows);
  // Each step's arguments as lent to its builtin: literals, formats' names
  // and earlier steps' results in place once, the names' values read
  // anew on each row.
  std::vector<std::vector<const RuntimeValue*>> lent(text_call.steps.size());
  struct Read {
    const RuntimeValue** into;
    const Argument* argument;
  };
  std::vector<Read> reads;
  for (size_t k = 0; k < text_call.steps.size(); ++k) {
    const std::vector<Argument>& arguments = text_call.steps[k].arguments;
    lent[k].assign(arguments.size(), nullptr);
    for (size_t a = 0; a < arguments.size(); ++a) {
      const Argument& argument = arguments[a];
      switch (argument.from) {
        case Argument::From::Literal: lent[k][a] = step.nodes[argument.index].literal; break;
        case Argument::From::Fallback: lent[k][a] = &step.nodes[argument.index].fallback; break;
        case Argument::From::Step: lent[k][a] = &scratch.call_results[argument.index]; break;
        case Argument::From::Column:
        case Argument::From::Slot: reads.push_back(Read{&lent[k][a], &argument}); break;
      }
    }
  }
  // Step k on the row, its arguments in place.
  const auto run_step = [&](size_t k) -> Result<RuntimeValue> {
    return (*step.nodes[text_call.steps[k].node].builtin)(
        BuiltinArgs(std::span<const RuntimeValue* const>(lent[k])), {}, run.state);
  };
  const size_t last = text_call.steps.size() - 1;
  for (int64_t i = 0; i < n; ++i) {
    out[i] = 0;
    out_f[i] = kMissing;
    out_k[i] = kFloat;
    if (!run.runs(mask, i)) continue;
    // A name's value on the row that only the per-row path has leaves the
    // row to it.
    bool undecided = false;
    for (const Read& read : reads) {
      const Argument& argument = *read.argument;
      if (argument.from == Argument::From::Column) {
        *read.into = text_argument(batch.columns[argument.index], scratch.start + i,
                                   scratch.call_arguments[argument.scratch]);
        continue;
      }
      RuntimeValue& made = scratch.call_arguments[argument.scratch];
      const Lane& slot = scratch.slot_lanes[argument.index];
      const uint8_t form = slot.f[i];
      undecided |= form == kOther;
      store_lane_value(scratch, made, slot.v[i], form, slot.k != nullptr ? slot.k[i] : slot.ck);
      *read.into = &made;
    }
    bool failed = undecided;
    for (size_t k = 0; k < last && !failed; ++k) {
      Result<RuntimeValue> inner = run_step(k);
      failed = !inner.ok();
      if (!failed) scratch.call_results[k] = std::move(inner).value();
    }
    if (failed) {
      out_f[i] = kOther;
      continue;
    }
    Result<RuntimeValue> result = run_step(last);
    if (!result.ok()) {
      out_f[i] = kOther;
      continue;
    }
    if (result.value().is_null()) continue;
    if (text_call.number) {
      if (!lane_value_of(&result.value(), out[i], out_f[i], out_k[i])) out_f[i] = kOther;
      continue;
    }
    if (result.value().kind() != ValueKind::Text) {
      out_f[i] = kOther;
      continue;
    }
    const size_t at = first_text + static_cast<size_t>(i);
    RuntimeValue& held = scratch.call_texts[at - plan.literal_texts];
    held = std::move(result).value();
    const std::string_view text = held.as_text();
    scratch.text_views[at] = text;
    scratch.text_valid[at] = static_cast<uint8_t>(unicode::is_valid_utf8(text));
    out[i] = static_cast<double>(at);
    out_f[i] = kNumber;
    out_k[i] = kText;
  }
  Lane lane;
  lane.v = out;
  lane.f = out_f;
  lane.k = out_k;
  return lane;
}

}  // namespace tarnvel::frame::chunk
