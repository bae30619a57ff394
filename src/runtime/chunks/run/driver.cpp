// The driver of straight-line statements a chunk of rows at a time (run.h):
// through a batch that runs in chunks (bind_batch.cpp), each chunk's
// columns loaded, the values the rows before left taken (carried.cpp) and
// its statements run over its rows; then the rows the chunk finished, up
// to the next one the per-row path must run, handed to each target in row
// order (emit/), and what they carry handed on (carried.cpp, hand_on.cpp).
// A row marked for the per-row path is run by run_source() in its place;
// every other row of the chunk is finished here, with exactly the values,
// types and output the per-row path would give it. Also the scratch's
// sizes, from the plan. Writes the scratch, the pace, the row counter and,
// through the parts it drives, the arrays' current definitions, the
// carried values and the output collectors.
#include <algorithm>
#include <cstring>

#include "runtime/chunks/emit/emit.h"
#include "runtime/chunks/run/run.h"
#include "source_view/source_view.h"

namespace tarnvel::frame {

using namespace chunk;

namespace chunk {

ChunkScratch::ChunkScratch(const ChunkPlan& plan, size_t by_variables) {
  const size_t chunk_rows = static_cast<size_t>(kRows);
  // The most rows one emission takes, and the rows of a target's lanes.
  const size_t emitted = plan.emitted_rows;
  const size_t stride = static_cast<size_t>(plan.most_rows);
  const size_t slots = plan.slots.size();
  values.assign(slots, chunk_rows);
  forms.assign(slots, chunk_rows);
  set.assign(slots, chunk_rows);
  kinds.assign(slots, chunk_rows);
  slot_lanes.resize(slots);
  level_values.assign(plan.levels, chunk_rows);
  level_forms.assign(plan.levels, chunk_rows);
  level_truths.assign(plan.levels, chunk_rows);
  level_others.assign(plan.levels, chunk_rows);
  masks.assign(2 * plan.block_depth, chunk_rows);
  status.resize(chunk_rows);
  codes.resize(emitted);
  by_flags.assign(plan.reads_by_flags ? 2 * by_variables : 0, chunk_rows);
  sum_starts.resize(plan.sums.size());
  totals.assign(plan.sums.size(), chunk_rows);
  reached.assign(plan.reach_count, stride);
  passes.assign(plan.reach_count, stride);
  reaches_run.resize(plan.targets.size());
  snapshot_values.assign(plan.snapshot_count, stride);
  snapshot_forms.assign(plan.snapshot_count, stride);
  snapshot_set.assign(plan.snapshot_count, stride);
  snapshot_kinds.assign(plan.snapshot_count, stride);
  loop_current.resize(plan.loops.size());
  retains.resize(plan.retains.size());
  for (size_t k = 0; k < plan.retains.size(); ++k) {
    if (!plan.retains[k].keeps_values()) continue;
    retains[k].runs.resize(chunk_rows);
    retains[k].values.resize(chunk_rows);
    retains[k].forms.resize(chunk_rows);
    retains[k].kinds.resize(chunk_rows);
  }
  lags.resize(plan.lags.size());
  for (size_t k = 0; k < plan.lags.size(); ++k) {
    const ChunkPlan::Lag& call = plan.lags[k];
    Lag& lag = lags[k];
    lag.result_kinds.resize(chunk_rows);
    if (!plan.owns_queue(call)) continue;  // the owner keeps the queue's values
    const size_t most = static_cast<size_t>(call.distance) + call.members * chunk_rows;
    lag.values.resize(most);
    lag.forms.resize(most);
    lag.kinds.resize(most);
    lag.pushes.resize(chunk_rows);
  }
  // The calls' texts after the literals', each at its own place for good.
  const size_t all_texts = plan.literal_texts + plan.text_calls.size() * chunk_rows;
  text_views = plan.text_views;
  text_views.resize(all_texts);
  text_valid = plan.text_valid;
  text_valid.resize(all_texts);
  text_starts.resize(chunk_rows + 1);
  text_rows.resize(chunk_rows);
  puts.resize(plan.text_calls.size());
  inputs.resize(plan.text_calls.size());
  call_kinds.assign(plan.text_calls.size(), chunk_rows);
  call_arguments.resize(plan.call_arguments);
  call_results.resize(plan.call_steps);
  rows.resize(emitted + 8);  // marked_rows() writes eight at a time
  if (plan.most_reaches > 1) positions.resize(emitted + 8);
  picked.resize(emitted / 8 + 8);
  numbers.resize(emitted);
  missing.resize(emitted);
  keys.resize(emitted);
  merged_forms.resize(emitted);
  merged_kinds.resize(emitted);
  counters_before.resize(plan.targets.size());
}

void ChunkScratch::begin(int64_t first, int64_t n, double first_row_count) {
  start = first;
  end = first + n;
  first_count = first_row_count;
  // (A step whose rows reach no target has no marks.)
  if (!reached.empty()) std::memset(reached.data(), 0, reached.size());
  std::fill(reaches_run.begin(), reaches_run.end(), 0);
  for (Retained& retained : retains) retained.scanned = false;
  for (Lag& lag : lags) {
    lag.evaluated = false;
    lag.held = 0;
  }
  call_blocks.used = 0;
  ++chunks_begun;
}

namespace {

// A slot's lane as the expressions read it (see ChunkScratch::slot_lanes).
Lane read_lane(const double* v, const uint8_t* f, const uint8_t* k, uint8_t ck) {
  Lane lane = rows_lane(v, f, k);
  lane.ck = ck;
  return lane;
}

// Runs the statements over rows [first, first + n) of the batch, the first
// of them counted `first_count`.
void compute_chunk(FrameStep& step, ChunkEngine& chunks, ExecutionState& state, InterruptPoll& interrupts,
                   int64_t first, int64_t n, double first_count) {
  const ChunkPlan& plan = *chunks.plan;
  const ChunkBinding& batch = chunks.batch;
  ChunkScratch& scratch = *chunks.scratch;
  scratch.begin(first, n, first_count);
  for (uint32_t s = 0; s < plan.slots.size(); ++s) {
    const BoundColumn& column = batch.columns[s];
    const SlotRows rows = scratch.slot(s);
    if (!plan.slots[s].written) {
      // Read where it is (a float64 column in place), its forms only
      // where it has missing rows.
      const Lane lane = load_column(column, first, n, rows.values, rows.forms, true);
      scratch.slot_lanes[s] = read_lane(lane.v, lane.f, nullptr, lane.ck);
      continue;
    }
    // A written slot holds every row's value: the column's until a
    // statement writes it (the output shows an unwritten row's cell).
    const Lane lane = load_column(column, first, n, rows.values, rows.forms, false);
    if (lane.f == nullptr) std::memset(rows.forms, lane.cf, static_cast<size_t>(n));
    std::memset(rows.set, 0, static_cast<size_t>(n));
    std::memset(rows.kinds, lane.ck, static_cast<size_t>(n));
    scratch.slot_lanes[s] = read_lane(rows.values, rows.forms, rows.kinds, kFloat);
  }
  uint8_t* const status = scratch.status.data();
  std::memset(status, kEmitted, static_cast<size_t>(n));
  if (plan.reads_by_flags) set_flags_by_rows(step, scratch, first, n, status);
  // A value the chunk starts from that no lane holds (a text, an integer
  // beyond 2^53) sends its first row to the per-row path.
  if (!start_carried(step, plan, batch, scratch)) status[0] = kPerRow;
  ChunkRun run{step, plan, batch, scratch, state, n, status};
  run.interrupts = &interrupts;
  if (plan.where != kNone) Statements{run}.test(plan.where, nullptr);
  for (uint32_t k = 0; k < plan.retains.size(); ++k) {
    if (plan.retains[k].assigned != kNone) RetainedRun{run}.carry_assigned(k);
    if (plan.retains[k].late_value != kNone) RetainedRun{run}.late_reset_rows(k);
  }
  Statements{run}.block(step.program, nullptr, 0);
  for (uint32_t k = 0; k < plan.retains.size(); ++k)
    if (!scratch.retains[k].scanned && plan.retains[k].assigned == kNone)
      RetainedRun{run}.accumulate(k, kNone, nullptr, false);
  test_target_wheres(step, plan, batch, scratch);
}

}  // namespace

}  // namespace chunk

Result<uint64_t> FrameRunner::run_chunks(uint64_t row) {
  const ChunkPlan& plan = *chunks.plan;
  ChunkScratch& scratch = *chunks.scratch;
  Pace& pace = chunks.pace;
  const uint64_t batch_first = step.source_view->batch_starts[step.batch];
  uint64_t at = row;
  while (at < step.batch_end) {
    const int64_t first = static_cast<int64_t>(at - batch_first);
    if (first < pace.row_by_row_until) break;  // see hand_on()
    if (first < scratch.start || first >= scratch.end) {
      // Each row counts one, whichever path runs it.
      compute_chunk(step, chunks, state, interrupts, first,
                    std::min({pace.span, chunks.ramp, plan.most_rows, static_cast<int64_t>(step.batch_end - at)}),
                    static_cast<double>(static_cast<int64_t>(row_counter + 1)));
      chunks.ramp = std::min(2 * chunks.ramp, kRows);
    }
    // The rows from `first` that the chunk finished, up to the next one
    // the per-row path must run.
    const int64_t from = first - scratch.start;  // `first` among the chunk's rows
    const uint8_t* const status = scratch.status.data();
    const void* per_row = std::memchr(status + from, kPerRow, static_cast<size_t>(scratch.end - first));
    const int64_t next =
        per_row == nullptr ? scratch.end : scratch.start + (static_cast<const uint8_t*>(per_row) - status);
    Status emitted = emit_targets(*this, first, next);
    if (!emitted.ok()) return fail(std::move(emitted).error());
    if (replay_end != 0) break;
    row_counter += static_cast<uint64_t>(next - first);
    at += static_cast<uint64_t>(next - first);
    const bool leaves = next < scratch.end;
    if (plan.carries_rows()) {
      hand_back_carried(step, plan, chunks.batch, scratch, first, next);
      hand_on(pace, scratch, first, next);
    }
    if (leaves) break;  // row `at` runs row by row
    // A batch may hold millions of rows: the user's interrupt is looked
    // for after each chunk (the caller sees it on its next poll).
    if (interrupts.poll(static_cast<uint64_t>(next - first))) break;
  }
  state.current_row = at == 0 ? 0 : at - 1;
  return at;
}

}  // namespace tarnvel::frame
