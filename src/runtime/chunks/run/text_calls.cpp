// Builtins called on each row of a chunk (run.h; see ChunkPlan::TextCall):
// a call of builtins that give texts, as an assignment's whole value, or
// of one that gives a number from texts, read by the expressions: each
// builtin called on a row as evaluate() calls it, with the row's cells of
// the names it reads. A builtin that always gives a text writes it at the
// end of a buffer (its TextAppender) rather than into a value of its own:
// the last step's into the run's block of texts, an inner step's into the
// value its next step reads. put() and input() of a format that is the
// same on every row read the format once (PreparedPut, PreparedInput).
// Reads the batch's columns and the chunk's lanes; writes only the scratch.
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "calendar/civil_date.h"
#include "expressions/functions/builtin_args.h"
#include "expressions/functions/builtin_formats.h"
#include "expressions/functions/dispatch.h"
#include "expressions/functions/format_builtins.h"
#include "runtime/chunks/run/run.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame::chunk {

namespace {

using Argument = ChunkPlan::TextCall::Argument;

// A name's value on row `row` of the batch, as read_source() reads it
// (into `scratch` where it is made): a plain text column's text, any
// other column's cell from its decoded column (a dictionary's entry).
const RuntimeValue* text_argument(const BoundColumn& column, int64_t row, RuntimeValue& scratch) {
  if (column.text != nullptr) return read_text(*column.text, row, scratch);
  TV_DEBUG_CHECK(column.cells != nullptr || column.dictionary != nullptr,
                 "a text call's name bound to a column it reads");
  return FrameRunner::read_column_row(column.cells != nullptr ? *column.cells : *column.dictionary, row, scratch);
}

// The text a value holds, emptied for a builtin to write into (its room
// kept from row to row).
std::string& emptied_text(RuntimeValue& value) {
  std::string* text = std::get_if<std::string>(&value.v);
  if (text == nullptr) text = &value.v.emplace<std::string>();
  text->clear();
  return *text;
}

// Whether every byte of `text` is ASCII, eight at a time.
bool all_ascii(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  uint64_t any = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & kHighBits) == 0 && (any & 0x80) == 0;
}

// input() of a value with its format read once.
Result<RuntimeValue> read_input(const PreparedInput& input, const RuntimeValue& value) {
  return value.kind() == ValueKind::Text ? input.read_text(value.as_text()) : input.read(value);
}

// input() of row `row` of a plain text column, its text read where it is.
Result<RuntimeValue> read_input_at(const PreparedInput& input, const arrow_c::ArrayData& array, int64_t row) {
  const int64_t i = array.offset + row;
  const uint8_t* const validity = array.validity();
  if (validity != nullptr && !arrow_c::bit_is_set(validity, i)) return input.read(null_value());
  return input.read_text(arrow_c::string_element(array, i));
}

// Whether an argument holds the same value on every row: a literal, or a
// format's name read as its own text.
bool constant_argument(const Argument& argument) {
  return argument.from == Argument::From::Literal || argument.from == Argument::From::Fallback;
}

}  // namespace

// Text call `index` (see ChunkPlan::TextCall) on the rows that run it:
// its builtins called on each, as evaluate() calls them, the outermost's
// text kept for the output (kText, its index in the scratch's texts),
// missing where it gives the missing value; a failure, or any other value,
// leaves the row to the per-row path (Other), which gives that row exactly.
//
// A call that gives a number (TextCall::number) leaves its rows' numbers
// in scratch lane `level`, as evaluate() would give them: a number, an
// integer, unsigned integer or truth value that a float holds exactly, or
// missing; any other value leaves the row to the per-row path.
Lane TextCalls::call(uint32_t index, const uint8_t* mask, size_t level) {
  const int64_t n = run.rows_;
  const ChunkPlan::TextCall& text_call = plan.text_calls[index];
  double* const out = scratch.level_values.lane(level);
  uint8_t* const out_f = scratch.level_forms.lane(level);
  uint8_t* const out_k = scratch.call_kinds.lane(index);
  const size_t first_text = plan.literal_texts + static_cast<size_t>(index) * static_cast<size_t>(kRows);
  const size_t steps = text_call.steps.size();
  const size_t last = steps - 1;
  // Each step's arguments as lent to its builtin: literals, formats' names
  // and earlier steps' results in place once, the names' values read
  // anew on each row; and each step's appending form, where it has one.
  std::vector<std::vector<const RuntimeValue*>> lent(steps);
  std::vector<TextAppender> appenders(steps, nullptr);
  struct Read {
    const RuntimeValue** into;
    const Argument* argument;
    ChunkScratch::ColumnCells* cells;  // a text column's (see column_cells())
  };
  std::vector<Read> reads;
  for (size_t k = 0; k < steps; ++k) {
    const std::vector<Argument>& arguments = text_call.steps[k].arguments;
    lent[k].assign(arguments.size(), nullptr);
    for (size_t a = 0; a < arguments.size(); ++a) {
      const Argument& argument = arguments[a];
      switch (argument.from) {
        case Argument::From::Literal: lent[k][a] = step.nodes[argument.index].literal; break;
        case Argument::From::Fallback: lent[k][a] = &step.nodes[argument.index].fallback; break;
        case Argument::From::Step: lent[k][a] = &scratch.call_results[argument.index]; break;
        case Argument::From::Column:
        case Argument::From::Slot: reads.push_back(Read{&lent[k][a], &argument, column_cells(argument)}); break;
      }
    }
    const ResolvedBuiltin& builtin = *step.nodes[text_call.steps[k].node].builtin;
    if (builtin.arity_fits(arguments.size())) appenders[k] = builtin.appender();
  }
  // put() or input() as the last step, its format the same on every row:
  // read once, as the first chunk calls it.
  const PreparedPut* put = nullptr;
  const PreparedInput* input = nullptr;
  {
    const std::vector<Argument>& arguments = text_call.steps[last].arguments;
    const ResolvedBuiltin& builtin = *step.nodes[text_call.steps[last].node].builtin;
    if (arguments.size() == 2 && constant_argument(arguments[1]) && builtin.arity_fits(2)) {
      const std::string_view name = builtin.name();
      if (name == "put" && !text_call.number) {
        if (!scratch.puts[index]) scratch.puts[index].emplace(*lent[last][1], run.state);
        put = &*scratch.puts[index];
      } else if (name == "input") {
        if (!scratch.inputs[index]) scratch.inputs[index].emplace(*lent[last][1], run.state);
        input = &*scratch.inputs[index];
      }
    }
  }
  // Each step's arguments as its builtin takes them, made once (built
  // afresh on every row, they would be read back before their stores
  // land).
  std::vector<BuiltinArgs> step_args;
  step_args.reserve(steps);
  for (size_t k = 0; k < steps; ++k) step_args.emplace_back(std::span<const RuntimeValue* const>(lent[k]));
  // Step k on the row, its arguments in place.
  const auto run_step = [&](size_t k) -> Result<RuntimeValue> {
    return (*step.nodes[text_call.steps[k].node].builtin)(step_args[k], {}, run.state);
  };
  const auto args_of = [&](size_t k) -> const BuiltinArgs& { return step_args[k]; };
  // The texts of this run's rows, one after the other in a block of its
  // own: where each starts (the views are made once the block is full).
  std::string& bytes = scratch.call_blocks.next();
  size_t* const starts = scratch.text_starts.data();
  uint8_t* const has_text = scratch.text_rows.data();
  // A text column's cell on row `row`, read once a chunk by whichever call
  // reads it first.
  const auto shared_cell = [&](ChunkScratch::ColumnCells& cells, uint32_t slot, size_t row, uint64_t chunk) {
    if (cells.chunk[row] != chunk) {
      cells.read[row] = text_argument(batch.columns[slot], scratch.start + static_cast<int64_t>(row), cells.values[row]);
      cells.chunk[row] = chunk;
    }
    return cells.read[row];
  };
  // Row i missing until it gives a value; whether the run takes it.
  const auto begin_row = [&](int64_t i) {
    out[i] = 0;
    out_f[i] = kMissing;
    out_k[i] = kFloat;
    has_text[i] = 0;
    return run.runs(mask, i);
  };
  // Row i's text: the block's bytes from `start` to its end.
  const auto text_row = [&](int64_t i, size_t start) {
    starts[i] = start;
    has_text[i] = 1;
    out[i] = static_cast<double>(first_text + static_cast<size_t>(i));
    out_f[i] = kNumber;
    out_k[i] = kText;
  };
  // put() alone, of a builtin format, over a lane of floats: each row's
  // text written by the format straight into the block (what put() gives
  // for a float and for a missing value), with no value made for it.
  const Argument* const value = steps == 1 ? &text_call.steps[0].arguments[0] : nullptr;
  const BuiltinFormat* const put_format =
      put != nullptr && value != nullptr &&
              (value->from == Argument::From::Slot ||
               (value->from == Argument::From::Column && lane_holds_cells(batch.columns[value->index].kind)))
          ? put->builtin_format()
          : nullptr;
  const Lane floats = put_format != nullptr ? scratch.slot_lanes[value->index] : Lane();
  if (put_format != nullptr && floats.v != nullptr && floats.k == nullptr && floats.ck == kFloat) {
    for (int64_t i = 0; i < n; ++i) {
      if (!begin_row(i)) continue;
      const uint8_t form = floats.form(i);
      if (form != kNumber) {
        if (form == kOther) out_f[i] = kOther;
        continue;
      }
      const size_t start = bytes.size();
      bool written = false;
      try {
        written = put_format->append_number(bytes, floats.v[i]).ok();
      } catch (const std::bad_alloc&) {
      }
      if (!written) {
        // The per-row path gives the row's failure as put() words it.
        bytes.resize(start);
        out_f[i] = kOther;
        continue;
      }
      text_row(i, start);
    }
    make_text_views(first_text, n, bytes, starts, has_text);
    return rows_lane(out, out_f, out_k);
  }
  // One builtin that appends its text, whose names are all text columns
  // (upcase(s), cats(a, '-', b)...): the loop below without what such a
  // call never needs.
  bool column_texts = steps == 1 && appenders[0] != nullptr && !text_call.number;
  for (const Read& read : reads) column_texts &= read.cells != nullptr;
  if (column_texts) {
    const TextAppender append = appenders[0];
    const BuiltinArgs& args = step_args[0];
    const uint64_t chunk = scratch.chunks_begun;
    for (int64_t i = 0; i < n; ++i) {
      if (!begin_row(i)) continue;
      const auto row = static_cast<size_t>(i);
      for (const Read& read : reads) *read.into = shared_cell(*read.cells, read.argument->index, row, chunk);
      const size_t start = bytes.size();
      if (!append(args, bytes).ok()) {
        out_f[i] = kOther;
        continue;
      }
      text_row(i, start);
    }
    make_text_views(first_text, n, bytes, starts, has_text);
    return rows_lane(out, out_f, out_k);
  }
  // input() alone of a plain text column: each row's text read where it
  // is, with no copy made for the call.
  const arrow_c::ArrayData* const input_texts =
      input != nullptr && value != nullptr && value->from == Argument::From::Column
          ? batch.columns[value->index].text
          : nullptr;
  const auto input_result = [&](int64_t i) {
    return input_texts != nullptr ? read_input_at(*input, *input_texts, scratch.start + i)
                                  : read_input(*input, *lent[last][0]);
  };
  for (int64_t i = 0; i < n; ++i) {
    if (!begin_row(i)) continue;
    // A name's value on the row that only the per-row path has leaves the
    // row to it.
    bool undecided = false;
    if (input_texts == nullptr) for (const Read& read : reads) {
      const Argument& argument = *read.argument;
      if (read.cells != nullptr) {
        *read.into = shared_cell(*read.cells, argument.index, static_cast<size_t>(i), scratch.chunks_begun);
        continue;
      }
      if (argument.from == Argument::From::Column && !lane_holds_cells(batch.columns[argument.index].kind)) {
        *read.into = text_argument(batch.columns[argument.index], scratch.start + i,
                                   scratch.call_arguments[argument.scratch]);
        continue;
      }
      // A slot's value, or a number column's cell, from the slot's lane.
      RuntimeValue& made = scratch.call_arguments[argument.scratch];
      const Lane& slot = scratch.slot_lanes[argument.index];
      const uint8_t form = slot.form(i);
      undecided |= form == kOther;
      store_lane_value(scratch, made, slot.v[i], form, slot.kind(i));
      *read.into = &made;
    }
    bool failed = undecided;
    for (size_t k = 0; k < last && !failed; ++k) {
      if (appenders[k] != nullptr) {
        failed = !appenders[k](args_of(k), emptied_text(scratch.call_results[k])).ok();
        continue;
      }
      Result<RuntimeValue> inner = run_step(k);
      failed = !inner.ok();
      if (!failed) scratch.call_results[k] = std::move(inner).value();
    }
    if (failed) {
      out_f[i] = kOther;
      continue;
    }
    if (!text_call.number) {
      // The text, at the end of the block.
      const size_t start = bytes.size();
      bool text = true;
      if (appenders[last] != nullptr) {
        failed = !appenders[last](args_of(last), bytes).ok();
      } else if (put != nullptr) {
        const RuntimeValue& value = *lent[last][0];
        Result<bool> given = value.kind() == ValueKind::Number ? put->append_number(value.as_number(), bytes)
                                                               : put->append(value, bytes);
        failed = !given.ok();
        text = !failed && given.value();
      } else {
        Result<RuntimeValue> result = input == nullptr ? run_step(last) : input_result(i);
        failed = !result.ok();
        if (!failed && !result.value().is_null() && result.value().kind() != ValueKind::Text) {
          // input()'s value: a date as its days, a number as a number.
          const RuntimeValue& value = result.value();
          if (value.kind() == ValueKind::Date) {
            out[i] = static_cast<double>(value.as_date().day_number - calendar::kUnixEpochDayNumber);
            out_f[i] = kNumber;
            out_k[i] = kDate;
          } else if (!lane_value_of(&value, out[i], out_f[i], out_k[i])) {
            out_f[i] = kOther;
          }
          continue;
        }
        text = !failed && !result.value().is_null();
        if (text) bytes += result.value().as_text();
      }
      if (failed) {
        out_f[i] = kOther;
        continue;
      }
      if (!text) continue;  // missing
      text_row(i, start);
      continue;
    }
    Result<RuntimeValue> result = input == nullptr ? run_step(last) : input_result(i);
    if (!result.ok()) {
      out_f[i] = kOther;
      continue;
    }
    if (result.value().is_null()) continue;
    if (!lane_value_of(&result.value(), out[i], out_f[i], out_k[i])) out_f[i] = kOther;
  }
  if (!text_call.number) make_text_views(first_text, n, bytes, starts, has_text);
  return rows_lane(out, out_f, out_k);
}

// The cells of a text call's argument that is a plain text column, which
// every call reading that column on the chunk's rows shares; null for any
// other argument.
ChunkScratch::ColumnCells* TextCalls::column_cells(const ChunkPlan::TextCall::Argument& argument) {
  if (argument.from != Argument::From::Column || batch.columns[argument.index].text == nullptr) return nullptr;
  if (scratch.column_cells.size() <= argument.index) scratch.column_cells.resize(argument.index + 1);
  std::unique_ptr<ChunkScratch::ColumnCells>& cells = scratch.column_cells[argument.index];
  if (!cells) cells = std::make_unique<ChunkScratch::ColumnCells>();
  return cells.get();
}

// The views of the rows' texts (has_text[i]: row i's text starts at
// starts[i] and ends where the next row's starts), the block full; where
// its bytes are all ASCII every text is well-formed.
void TextCalls::make_text_views(size_t first_text, int64_t n, const std::string& bytes, const size_t* starts,
                                const uint8_t* has_text) {
  const bool ascii = all_ascii(bytes);
  size_t end = bytes.size();
  for (int64_t i = n - 1; i >= 0; --i) {
    if (has_text[i] == 0) continue;
    const size_t at = first_text + static_cast<size_t>(i);
    const std::string_view text(bytes.data() + starts[i], end - starts[i]);
    end = starts[i];
    scratch.text_views[at] = text;
    scratch.text_valid[at] = static_cast<uint8_t>(ascii || unicode::is_valid_utf8(text));
  }
}

}  // namespace tarnvel::frame::chunk
