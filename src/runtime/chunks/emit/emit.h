// The rows a chunk finished, to their targets: what the files of the
// emission share. The files by role:
//   emit_targets.cpp   after a chunk's statements: each target's rows of
//                      the span the chunk finished, in row order, and a
//                      span's rows run again row by row where one fails
//                      to reach its target (emit_targets());
//   target_wheres.cpp  each target's WHERE= over the rows that reach it;
//   picked_rows.cpp    rows as bits and bits as rows: marks packed, the
//                      rows a target takes listed;
//   emit_rows.cpp      a target's rows appended column by column, after
//                      its WHERE= and its FIRSTOBS=/OBS= window;
//   emit_columns.cpp   the columns' appends: unwritten source columns in
//                      bulk, decoded cells, dictionaries' texts, the room
//                      a column is given, rows emitted one by one.
// Internal to the chunk engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "calendar/civil_date.h"
#include "output/picked_rows.h"
#include "runtime/chunks/run/run.h"

namespace tarnvel::frame {
namespace [[gnu::visibility("hidden")]] chunk {  // see frame_step.h

// --- after a chunk (emit_targets.cpp) ---
// The chunk's rows [first, next) of the batch, which it finished, to each
// target in row order: those that ran to the end for the implicit output,
// those an OUTPUT reached for the others. Where a row fails to reach its
// target, the runner is set to run the span's rows again row by row
// (FrameRunner::replay_end), from the counts they started with; a failure
// it returns is memory that ran out.
Status emit_targets(FrameRunner& runner, int64_t first, int64_t next);

// --- WHERE= (target_wheres.cpp) ---
// Once a chunk's statements ran: each target's WHERE= over the rows that
// reach it (a row it cannot decide goes to the per-row path).
void test_target_wheres(const FrameStep& step, const ChunkPlan& plan, const ChunkBinding& batch,
                        ChunkScratch& scratch);

// --- rows as bits (picked_rows.cpp) ---
// The rows first + i, i in [0, n), whose mark marks[i] is 1 (marks are 0
// or 1 there) as bits into `bits` (room for (n + 7) / 8 bytes).
PickedRows picked_rows(const uint8_t* marks, int64_t first, int64_t n, uint8_t* bits);
// The rows i in [first, end) whose mark is 1 (marks are 0 or 1 there),
// into `rows` (which has room for eight more than the rows); their count.
size_t marked_rows(const uint8_t* marks, int64_t first, int64_t end, int64_t* rows);
// How many rows `picks` picks, the first and the last (of a span that
// picks one at least), and their indices into `rows` (which has room for
// eight more than the span's rows).
size_t picked_count(const PickedRows& picks);
int64_t first_picked(const PickedRows& picks);
int64_t last_picked(const PickedRows& picks);
void listed_rows(const PickedRows& picks, int64_t* rows);

// --- a target's rows (emit_rows.cpp) ---
// The rows `rows[0, count)` of the batch, which the chunk finished, to
// target `t` of the plan, as emit() would append them one by one; for a
// repeated target, each as its snapshots show it at `positions[k]` (null:
// a target reached at most once a row, whose positions are its rows).
// `picks`, where given, are the same rows as bits, in the scratch's
// `picked`; where `listed` is false, `rows` is only room for their
// indices, which listed_rows() makes the first time a copy needs them.
Status emit_rows(FrameRunner& runner, size_t t, int64_t* rows, int64_t* positions, size_t count,
                 const PickedRows* picks, bool listed = true);

// --- the columns' appends (emit_columns.cpp) ---
// Where a written slot's rows are read for a target: as the OUTPUT saw
// them (by the target's positions, see ChunkPlan::Target), or as the row
// ended (by row of the chunk).
struct TargetSlotRows {
  ConstSlotRows rows;
  bool snapshot;  // as an OUTPUT saw them
};
inline TargetSlotRows target_slot_rows(const ChunkPlan& plan, const ChunkScratch& scratch,
                                       const ChunkPlan::Target& target, uint32_t slot) {
  const uint32_t snapshot = slot < target.snapshot_of.size() ? target.snapshot_of[slot] : kNone;
  if (snapshot != kNone) return TargetSlotRows{scratch.snapshot(plan.snapshot_lane(target, snapshot), target.reaches), true};
  return TargetSlotRows{scratch.slot(slot), false};
}
// The written variables as the per-row path leaves them after row `row`
// of the batch (as the OUTPUT saw them, for an OUTPUT's target: at the
// target's position `position`).
void load_row(FrameStep& step, const ChunkPlan& plan, const ChunkScratch& scratch, const ChunkPlan::Target& target,
              int64_t row, int64_t position);
// Whether every column of a target can take the chunk's rows here (the
// others are appended through emit(), row by row).
bool appends_directly(FrameStep& step, const TargetColumns& columns, bool implicit);
// Of the rows `picks` picks, up to row `end`, those whose byte of
// `passes` (by row of the chunk; 0 or 1) is 1, as bits in the scratch's
// `picked`, which `picks` may point into.
const PickedRows* keep_passing(ChunkScratch& scratch, const PickedRows& picks, const uint8_t* passes, int64_t end,
                               PickedRows& out);
// Gives output column `i` of target `t` room for the rest of the source.
void reserve_rows(const FrameStep& step, ChunkEngine& chunks, size_t t, size_t i, OutputColumn& column,
                  const Variable* v, int64_t row, double share);
// The unwritten cells of a variable at the rows `rows[0, count)`, a source
// column's at once; whether they are copied by the bits alone, never
// reading their indices.
void append_unwritten_rows(OutputColumn& column, const Variable& v, const int64_t* rows, size_t count,
                           ChunkEngine& chunks, const PickedRows* picks);
bool takes_picked(const OutputColumn& column, const Variable& v);
// The bytes or'ed together, and whether any is zero.
uint8_t bytes_ored(const uint8_t* bytes, int64_t n);
uint8_t any_zero(const uint8_t* bytes, int64_t n);

// A decoded source cell of the batch's row `row`, as emit() appends it
// (`scratch` holds it where the decoder builds it).
inline void append_decoded(OutputColumn& column, const DecodedColumn& decoded, int64_t row, RuntimeValue& scratch) {
  column.append(*FrameRunner::read_column_row(decoded, row, scratch));
}

// A variable's cell as emit() appends it when the row did not write it.
inline void append_unwritten(OutputColumn& column, const Variable& v, int64_t row) {
  switch (v.base) {
    case VarState::Source: {
      if (v.direct == SourceReadCache::Kind::Decode) {
        RuntimeValue scratch;
        append_decoded(column, *v.column, row, scratch);
        break;
      }
      const int64_t element = (*v.array)->offset + row;
      if (!column.extend_run(*v.array, element, v.direct)) column.append_element(**v.array, element, v.direct);
      break;
    }
    case VarState::Placeholder: column.append(null_value()); break;
    case VarState::Unbound:
    case VarState::Written:
    case VarState::Failing: column.append_null(); break;
  }
}

// A written row's number as emit() appends the variable's value.
inline void append_written(OutputColumn& column, double x, uint8_t kind, const ChunkScratch& scratch) {
  switch (kind) {
    case kInteger: column.append_integer(static_cast<int64_t>(x)); break;
    case kBool: column.append_bool(x != 0); break;
    case kUnsigned: column.append(RuntimeValue::unsigned_int(static_cast<uint64_t>(x))); break;
    case kText: column.append(RuntimeValue::text(std::string(scratch.text_views[static_cast<size_t>(x)]))); break;
    case kDate:
      column.append(RuntimeValue::date(Date{static_cast<int32_t>(x + calendar::kUnixEpochDayNumber)}));
      break;
    default: column.append_number(x); break;
  }
}

}  // namespace chunk
}  // namespace tarnvel::frame
