// After a chunk's statements (emit.h): the rows of the span the chunk
// finished, to each target in row order, as bits where many of them go to
// it, as indices where few do, by their marked positions for a target a
// row may reach more than once; and, where a row fails to reach its
// target, the span's rows run again row by row. Writes the scratch's
// emission room, the FIRSTOBS=/OBS= counters and, through emit_rows(),
// the output collectors.
#include "runtime/chunks/emit/emit.h"
#include "source_view/source_view.h"

namespace tarnvel::frame::chunk {

namespace {

// The rows i in [first, end) that reached repeated target `target`, each
// as often as it did, in the order of its marked positions (the scratch's
// `positions`): row by row, a row's in the order the chunk ran the OUTPUTs
// (the scratch's `rows`); their count.
size_t reached_rows(const ChunkPlan& plan, ChunkScratch& scratch, const ChunkPlan::Target& target, int64_t first,
                    int64_t end) {
  const int64_t reaches = target.reaches;
  int64_t* const positions = scratch.positions.data();
  TV_DEBUG_CHECK(static_cast<size_t>((end - first) * reaches) + 8 <= scratch.positions.size(),
                 "a span's positions within the room the plan gave them");
  const size_t count = marked_rows(scratch.reached.lanes(plan.marks_lane(target), target.reaches),
                                   (first - scratch.start) * reaches, (end - scratch.start) * reaches, positions);
  // Position p is row p / reaches of the chunk: the quotient as the
  // product with 2^32 / reaches rounded up, exact while p * reaches stays
  // below 2^32 (p below most_rows * reaches, at most 64 * 1024 rows).
  const uint64_t reciprocal = (uint64_t{1} << 32) / static_cast<uint64_t>(reaches) + 1;
  int64_t* const rows = scratch.rows.data();
  const int64_t start = scratch.start;
  for (size_t k = 0; k < count; ++k)
    rows[k] = start + static_cast<int64_t>((static_cast<uint64_t>(positions[k]) * reciprocal) >> 32);
  return count;
}

}  // namespace

Status emit_targets(FrameRunner& runner, int64_t first, int64_t next) {
  FrameStep& step = runner.step;
  const ChunkPlan& plan = *runner.chunks.plan;
  ChunkScratch& scratch = *runner.chunks.scratch;
  const int64_t from = first - scratch.start;  // `first` among the chunk's rows
  const uint8_t* const status = scratch.status.data();
  // Each target's rows among them, in row order: those that ran to the
  // end (kEmitted, 1) for the implicit output, those an OUTPUT reached
  // for the others.
  for (size_t t = 0; t < plan.targets.size(); ++t) {
    const ChunkPlan::Target& target = plan.targets[t];
    const int64_t* const counter = step.plans[target.plan].counter;
    scratch.counters_before[t] = counter != nullptr ? *counter : 0;
    Status emitted = ok_status();
    if (target.repeated()) {
      const size_t count = reached_rows(plan, scratch, target, first, next);
      emitted = emit_rows(runner, t, scratch.rows.data(), scratch.positions.data(), count, nullptr);
    } else {
      const uint8_t* marks = target.implicit ? status : scratch.reached.lane(plan.marks_lane(target));
      const PickedRows picks = picked_rows(marks + from, first, next - first, scratch.picked.data());
      const size_t count = picked_count(picks);
      // Bits cost a vector a byte of the span, indices a step a row: the
      // bits where a quarter of the rows or more go to the target, with
      // the indices only where a column's copy asks for them.
      if (4 * count < static_cast<size_t>(next - first)) {
        listed_rows(picks, scratch.rows.data());
        emitted = emit_rows(runner, t, scratch.rows.data(), nullptr, count, nullptr);
      } else {
        emitted = emit_rows(runner, t, scratch.rows.data(), nullptr, count, &picks, false);
      }
    }
    if (emitted.ok()) continue;
    runner.chunk_failure_in_statement = !target.implicit;
    if (emitted.error() == kCollectionOutOfMemory) return emitted;
    // A row failed to reach this target. Which row and OUTPUT fail first
    // over all targets, the per-row path tells: it runs the span's rows
    // again, from the totals, values and counts they started with (the
    // call fails, so the rows some targets took twice are never seen).
    for (size_t k = 0; k <= t; ++k) {
      int64_t* const reset = step.plans[plan.targets[k].plan].counter;
      if (reset != nullptr) *reset = scratch.counters_before[k];
    }
    runner.chunks.pace.row_by_row_until = next;
    scratch.start = scratch.end = 0;
    runner.replay_end = step.source_view->batch_starts[step.batch] + static_cast<uint64_t>(next);
    break;
  }
  return ok_status();
}

}  // namespace tarnvel::frame::chunk
