// A target's rows of a span the chunk finished (emit.h): its WHERE=
// (tested over the chunk, target_wheres.cpp), then its FIRSTOBS=/OBS=
// window, then the rows appended column by column, as emit() would append
// them one by one: a slot's values as the row ended (or as the OUTPUT saw
// them), an unwritten source column's cells from the input arrays (or,
// for kinds the decoder reads, from its decoded column), in bulk where the
// column's form allows (emit_columns.cpp). Writes the output collectors,
// the FIRSTOBS=/OBS= counters, the deferred rows, the decoded column of a
// source column only the output reads and, for rows emitted through
// emit(), the written variables.
#include <cstdint>
#include <new>
#include <stdexcept>

#include "runtime/chunks/emit/emit.h"
#include "runtime/row_output.h"
#include "source_view/source_view.h"

namespace tarnvel::frame::chunk {

Status emit_rows(FrameRunner& runner, size_t t, int64_t* rows, int64_t* positions, size_t count,
                 const PickedRows* picks, bool listed) {
  FrameStep& step = runner.step;
  if (count == 0) return ok_status();
  ChunkEngine& chunks = runner.chunks;
  const ChunkPlan& plan = *chunks.plan;
  ChunkScratch& scratch = *chunks.scratch;
  const ChunkPlan::Target& target = plan.targets[t];
  TV_DEBUG_CHECK(count + 8 <= scratch.rows.size(), "a span's rows within the room the plan gave them");
  // The rows by index, made from the bits the first time a copy asks for
  // them: where every column takes the bits, never.
  const auto list = [&] {
    if (!listed) listed_rows(*picks, rows);
    listed = true;
  };
  // A row's position among the target's marks: its row of the chunk where
  // the target has one a row.
  const auto position = [&](size_t k) { return positions != nullptr ? positions[k] : rows[k] - scratch.start; };
  TargetPlan& output_plan = step.plans[target.plan];
  const TargetColumns& columns = step.layout->targets[target.plan];
  if (!appends_directly(step, columns, target.implicit)) {
    // emit() tests WHERE= and counts FIRSTOBS=/OBS= itself.
    list();
    const uint64_t batch_first = step.source_view->batch_starts[step.batch];
    for (size_t k = 0; k < count; ++k) {
      step.row = batch_first + static_cast<uint64_t>(rows[k]);
      step.row_in_batch = rows[k];
      load_row(step, plan, scratch, target, rows[k], position(k));
      TV_TRY_STATUS(runner.emit(target.plan));
    }
    return ok_status();
  }
  PickedRows picked_here;
  if (target.where[static_cast<size_t>(step.layout - step.layouts.data())] != kNone) {
    const uint8_t* const passes = scratch.passes.lanes(plan.marks_lane(target), target.reaches);
    size_t kept = 0;
    if (positions == nullptr) {
      list();
      const RowsOf<const uint8_t> passes_by_row(passes, scratch.start);
      const int64_t end = rows[count - 1] + 1;
      for (size_t k = 0; k < count; ++k) {
        rows[kept] = rows[k];
        kept += passes_by_row[rows[k]];
      }
      if (picks != nullptr) picks = keep_passing(scratch, *picks, passes, end, picked_here);
    } else {
      for (size_t k = 0; k < count; ++k) {
        const uint8_t pass = passes[positions[k]];
        rows[kept] = rows[k];
        positions[kept] = positions[k];
        kept += pass;
      }
    }
    count = kept;
    if (count == 0) return ok_status();
  }
  if (output_plan.counter != nullptr) {
    list();
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
      if (*output_plan.counter < INT64_MAX) ++*output_plan.counter;
      if (!in_output_window(*output_plan.counter, output_plan.firstobs, output_plan.obs)) continue;
      rows[kept] = rows[k];
      if (positions != nullptr) positions[kept] = positions[k];
      ++kept;
    }
    count = kept;
    if (count == 0) return ok_status();
    picks = nullptr;  // the rows by index alone
  }
  // The implicit output's unchanged source columns wait as deferred
  // ranges while the rows they take may keep them runs of the input
  // arrays. Rows with gaps between them would end those runs anyway: then
  // the columns take the rows waiting and these now, like every other
  // column.
  const bool deferrable = target.implicit && step.any_deferred;
  bool deferring = deferrable;
  // The first and last rows, without the list (which WHERE= and
  // FIRSTOBS=/OBS= made, of the rows they kept).
  const int64_t first_kept = listed ? rows[0] : first_picked(*picks);
  const int64_t last_kept = listed ? rows[count - 1] : last_picked(*picks);
  if (deferring && last_kept - first_kept != static_cast<int64_t>(count) - 1) {
    TV_TRY_STATUS(runner.flush_deferred());
    deferring = false;
  }
  // The share of the rows here that reached the output.
  const double share = static_cast<double>(count) / static_cast<double>(last_kept - first_kept + 1);
  try {
    if (deferring) {
      list();
      step.deferred_rows.insert(step.deferred_rows.end(), rows, rows + count);
    }
    for (size_t i = 0; i < columns.variables.size(); ++i) {
      if (deferring && step.deferred[i]) continue;
      OutputColumn& column = *columns.columns[i];
      const uint32_t index = columns.variables[i];
      reserve_rows(step, chunks, t, i, column, index == kNone ? nullptr : &step.variables[index], first_kept, share);
      if (index == kNone) {
        for (size_t k = 0; k < count; ++k) column.append_null();
        continue;
      }
      const Variable& v = step.variables[index];
      const uint32_t slot = plan.slot_of[index];
      if (slot == kNone || !plan.slots[slot].written) {
        if (picks == nullptr || !takes_picked(column, v)) list();
        append_unwritten_rows(column, v, rows, count, chunks, picks);
        continue;
      }
      // Where the slot's rows are read (`at`, in order, a row of a repeated
      // target repeated): by row of the batch, or in a repeated target's
      // snapshot by its positions.
      const TargetSlotRows slot_rows_here = target_slot_rows(plan, scratch, target, slot);
      const bool by_position = positions != nullptr && slot_rows_here.snapshot;
      const int64_t* const at = by_position ? positions : rows;
      // The first and last of them (at[0] and at[count - 1] once listed).
      const int64_t at_first = by_position ? positions[0] : first_kept;
      const int64_t at_last = by_position ? positions[count - 1] : last_kept;
      const int64_t origin = by_position ? 0 : scratch.start;
      const RowsOf<const double> values(slot_rows_here.rows.values, origin);
      RowsOf<const uint8_t> forms(slot_rows_here.rows.forms, origin);
      const RowsOf<const uint8_t> set(slot_rows_here.rows.set, origin);
      RowsOf<const uint8_t> kinds(slot_rows_here.rows.kinds, origin);
      // A row that left a float64 source column unwritten shows its cell,
      // which the slot holds as it was read (load_column): once the
      // column holds numbers, append_element() appends it as a number.
      const bool cells = v.base == VarState::Source && v.direct == SourceReadCache::Kind::Float64 &&
                         chunks.batch.columns[slot].kind == BoundColumn::Kind::Float64 &&
                         column.form() == ColumnForm::Number;
      // Numbers written (or such cells) on every row: at once.
      bool every_row = true;
      // A slot written on every row that runs to the end may still be
      // unwritten where an OUTPUT before the write saw it (its snapshot).
      if ((!plan.slots[slot].always_written || slot_rows_here.snapshot) && !cells) {
        // Over the span the taken rows cover first (in order, which costs
        // less than picking the rows by index).
        const uint8_t unset = any_zero(set.at(at_first), at_last - at_first + 1);
        if (unset != 0 && v.base != VarState::Source) {
          // A name no source column binds shows missing where no statement
          // wrote it (append_unwritten): those rows as missing numbers.
          // The bounds and buffers in locals: a byte stored could otherwise
          // change them, which would keep the loop from running on vectors.
          uint8_t* const merged_forms = scratch.merged_forms.data();
          uint8_t* const merged_kinds = scratch.merged_kinds.data();
          const int64_t first = at_first - origin, last = at_last - origin;
          const uint8_t* const slot_set = set.data();
          const uint8_t* const slot_forms = forms.data();
          const uint8_t* const slot_kinds = kinds.data();
          TV_EACH_ROW for (int64_t i = first; i <= last; ++i) {
            const uint8_t written = static_cast<uint8_t>(0 - static_cast<uint8_t>(slot_set[i] != 0));
            merged_forms[i] = static_cast<uint8_t>((slot_forms[i] & written) | (kMissing & ~written));
            merged_kinds[i] = static_cast<uint8_t>(slot_kinds[i] & written);  // kFloat (0) where unwritten
          }
          forms = RowsOf<const uint8_t>(merged_forms, origin);
          kinds = RowsOf<const uint8_t>(merged_kinds, origin);
        } else if (unset != 0) {
          list();
          for (size_t k = 0; k < count; ++k) every_row &= set[at[k]] != 0;
        }
      }
      // The kinds or'ed together: floats and integers only while bit 1
      // (truth values, unsigned integers) stays clear.
      static_assert(kFloat == 0 && kInteger == 1 && (kBool & 2) != 0 && (kUnsigned & 2) != 0);
      // Over every row the taken ones span first (in order, which costs
      // less than picking the rows by index), then, only where that finds
      // kinds other than floats, over the taken rows.
      uint8_t kinds_seen = bytes_ored(kinds.at(at_first), at_last - at_first + 1);
      if (kinds_seen != kFloat) {
        list();
        kinds_seen = 0;
        for (size_t k = 0; k < count; ++k) kinds_seen |= kinds[at[k]];
      }
      const bool plain_kinds = (kinds_seen & 2) == 0;
      const bool any_integer = plain_kinds && (kinds_seen & kInteger) != 0;
      // Texts (literals, or what text calls gave), each well-formed, and
      // missing rows, into a column that holds texts already: the texts
      // between the missing rows at once.
      if (every_row && kinds_seen == kText && column.form() == ColumnForm::Text) {
        list();
        uint32_t* const which = reinterpret_cast<uint32_t*>(scratch.numbers.data());
        uint8_t* const gone = scratch.missing.data();
        const uint8_t* const valid = scratch.text_valid.data();
        bool usable = true;
        for (size_t k = 0; k < count; ++k) {
          const bool text = kinds[at[k]] == kText;
          const uint32_t index = text ? static_cast<uint32_t>(values[at[k]]) : 0;  // a number's value is no index
          gone[k] = static_cast<uint8_t>(forms[at[k]] != kNumber);
          usable &= (text && valid[index] != 0) || gone[k] != 0;
          which[k] = index;
        }
        if (usable) {
          size_t from = 0;
          for (size_t k = 0; k < count; ++k) {
            if (gone[k] == 0) continue;
            if (k > from) column.append_texts(scratch.text_views.data(), which + from, k - from);
            column.append_null();
            from = k + 1;
          }
          if (count > from) column.append_texts(scratch.text_views.data(), which + from, count - from);
          continue;
        }
      }
      // Dates (what input() read) and missing rows, into a column that
      // holds dates already: at once, as append_date() and append_null()
      // of each.
      if (every_row && kinds_seen == kDate && column.form() == ColumnForm::Date) {
        list();
        int64_t* const days = reinterpret_cast<int64_t*>(scratch.numbers.data());
        uint8_t* const gone = scratch.missing.data();
        for (size_t k = 0; k < count; ++k) {
          const int64_t row = at[k];
          gone[k] = static_cast<uint8_t>(forms[row] != kNumber);
          days[k] = gone[k] != 0 ? 0 : static_cast<int64_t>(values[row]);
        }
        column.append_dates(days, gone, count);
        continue;
      }
      // Integer rows among them where the column holds floats already.
      if (every_row && plain_kinds && (!any_integer || column.form() == ColumnForm::Number)) {
        // An emitted row's form is a number or missing, a missing row's
        // form non-zero; its kind 0 (a float) or 1 (an integer).
        static_assert(kNumber == 0 && kFloat == 0 && kInteger == 1);
        const double* numbers = values.at(at_first);
        const uint8_t* missing = forms.at(at_first);
        const uint8_t* marks = kinds.at(at_first);
        // (By row, a repeated target's rows may repeat: then they never are.)
        const bool contiguous =
            (positions == nullptr || by_position) && at_last - at_first == static_cast<int64_t>(count) - 1;
        if (!contiguous && !any_integer) {
          const PickedRows* const bits = by_position ? nullptr : picks;
          if (bits == nullptr || !column.takes_picked_numbers()) list();
          column.append_numbers_at(values, forms, at, count, scratch.missing.data(), bits);
          continue;
        }
        if (!contiguous) {
          list();
          double* gathered_numbers = scratch.numbers.data();
          uint8_t* gathered_missing = scratch.missing.data();
          uint8_t* gathered_marks = scratch.codes.data();
          for (size_t k = 0; k < count; ++k) {
            gathered_numbers[k] = values[at[k]];
            gathered_missing[k] = forms[at[k]];
            gathered_marks[k] = kinds[at[k]];
          }
          numbers = gathered_numbers;
          missing = gathered_missing;
          marks = gathered_marks;
        }
        if (!any_integer) {
          column.append_numbers(numbers, missing, count);
        } else {
          column.append_numbers(numbers, missing, marks, count);
        }
        continue;
      }
      // Integers only (and missing rows), into a column that does not hold
      // floats: at once, as append_integer() and append_null() of each. (A
      // float's kind is 0: the kinds or'ed together do not show one.)
      if (every_row && kinds_seen == kInteger) {
        list();
        int64_t* const integers = reinterpret_cast<int64_t*>(scratch.numbers.data());
        uint8_t* const gone = scratch.missing.data();
        bool integers_only = true;
        // Each row's parts read before anything is stored (a store could
        // otherwise change what the next read gives), no branch.
        for (size_t k = 0; k < count; ++k) {
          const int64_t row = at[k];
          const double x = values[row];
          const bool missing_row = forms[row] != kNumber;
          const bool integer = !missing_row && kinds[row] == kInteger;
          integers_only &= missing_row || integer;
          integers[k] = static_cast<int64_t>(integer ? x : 0.0);
          gone[k] = static_cast<uint8_t>(missing_row);
        }
        if (integers_only) {
          column.append_integers(integers, gone, count);
          continue;
        }
      }
      list();
      for (size_t k = 0; k < count; ++k) {
        const int64_t i = at[k];
        if (set[i] == 0) {
          append_unwritten(column, v, rows[k]);
        } else if (forms[i] != kNumber) {
          column.append(null_value());
        } else {
          append_written(column, values[i], kinds[i], scratch);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(kCollectionOutOfMemory);
  } catch (const std::length_error&) {
    return fail(kCollectionOutOfMemory);
  }
  output_plan.collector->row_count += count;
  if (deferrable) {
    if (!deferring) {
      runner.choose_deferred();
    } else if (step.deferred_rows.size() >= kDeferredRows) {
      TV_TRY_STATUS(runner.flush_deferred());
      runner.choose_deferred();
    }
  }
  return ok_status();
}

}  // namespace tarnvel::frame::chunk
