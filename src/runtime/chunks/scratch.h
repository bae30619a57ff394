// What the chunk being run computes: the rows of the batch it holds, each
// slot's values over them, the expressions' intermediate lanes, the
// masks of IF bodies, each row's status, the marks and snapshots of the
// targets, the SUM totals, RETAIN values and lag() queues as its rows
// leave them, the texts its calls gave, and the room the emission of its
// rows works in. Owned by the run (ChunkEngine), sized once from the plan;
// begin() resets it for each chunk, so that nothing a chunk computed is
// read by the next as if it were its own. Types only (the constructor is
// in run/driver.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/functions/format_builtins.h"
#include "expressions/value.h"
#include "runtime/chunks/lanes.h"
#include "runtime/chunks/plan.h"

namespace tarnvel::frame {
namespace [[gnu::visibility("hidden")]] chunk {  // see frame_step.h

struct ChunkScratch {
  ChunkScratch(const ChunkPlan& plan, size_t by_variables);
  // Not copied: its texts and its slots' lanes point into its own buffers.
  ChunkScratch(const ChunkScratch&) = delete;
  ChunkScratch& operator=(const ChunkScratch&) = delete;

  // Begins the chunk of rows [first, first + n) of the batch, the first
  // counted `first_row_count` (_N_): what a chunk reads before it writes
  // (its rows' marks, how often an OUTPUT ran, whether a lag() call or a
  // RETAIN accumulation ran, how many values a queue held, the calls'
  // blocks of texts in use) is reset, so
  // that nothing of the chunk before is seen as this one's; the rest
  // (the slots' rows, the status, the totals, the snapshots at the
  // positions marked, the calls' texts) each chunk writes before it reads.
  void begin(int64_t first, int64_t n, double first_row_count);

  // The chunk's rows of the batch: [start, end) (the driver moves `end`
  // back to the row after one the per-row path takes, so that the rows
  // after it are computed again), and _N_ on its first row.
  int64_t start = 0, end = 0;
  double first_count = 1;

  // Per slot, kRows each: the values the statements leave (NumberForm
  // forms; for a written slot, whether a statement wrote the row and the
  // kind of the row's value).
  LaneBuffer<double> values;
  LaneBuffer<uint8_t> forms, set, kinds;
  SlotRows slot(uint32_t s) { return SlotRows{values.lane(s), forms.lane(s), set.lane(s), kinds.lane(s)}; }
  ConstSlotRows slot(uint32_t s) const {
    return ConstSlotRows{values.lane(s), forms.lane(s), set.lane(s), kinds.lane(s)};
  }
  // Per slot, where the chunk's expressions read it: the slot's own
  // values, or an unwritten float64 column in place; the kinds of its
  // rows (null: every row is `ck`).
  std::vector<Lane> slot_lanes;

  // Scratch for the expressions' intermediate values, `levels` lanes of
  // kRows: values, forms, and truth values with the rows a condition
  // cannot decide.
  LaneBuffer<double> level_values;
  LaneBuffer<uint8_t> level_forms, level_truths, level_others;
  // Per nesting level of IF bodies, two masks of kRows: the rows whose
  // chain has not yet found its branch, and the rows running the branch.
  LaneBuffer<uint8_t> masks;
  std::vector<uint8_t> status;  // per row: kDropped, kEmitted or kPerRow
  std::vector<uint8_t> codes;   // per row: scratch
  LaneBuffer<double> by_flags;  // per BY flag (see ChunkPlan::by_flag_of_automatic): 0 or 1
  // Per SUM: the total the chunk starts with, and its total after each row.
  std::vector<double> sum_starts;
  LaneBuffer<double> totals;

  // Per target (see ChunkPlan::Target), lanes of most_rows: the rows an
  // OUTPUT reached (explicit targets), and those its WHERE= lets through;
  // how many times an OUTPUT to it ran over the chunk.
  LaneBuffer<uint8_t> reached, passes;
  std::vector<uint32_t> reaches_run;
  // Per snapshot of a target: the slot's rows as the OUTPUT saw them.
  LaneBuffer<double> snapshot_values;
  LaneBuffer<uint8_t> snapshot_forms, snapshot_set, snapshot_kinds;
  // Snapshot lanes [lane, lane + reaches), as one run of positions.
  SlotRows snapshot(size_t lane, size_t reaches) {
    return SlotRows{snapshot_values.lanes(lane, reaches), snapshot_forms.lanes(lane, reaches),
                    snapshot_set.lanes(lane, reaches), snapshot_kinds.lanes(lane, reaches)};
  }
  ConstSlotRows snapshot(size_t lane, size_t reaches) const {
    return ConstSlotRows{snapshot_values.lanes(lane, reaches), snapshot_forms.lanes(lane, reaches),
                         snapshot_set.lanes(lane, reaches), snapshot_kinds.lanes(lane, reaches)};
  }

  // Per loop of the plan: the iteration being run.
  std::vector<int64_t> loop_current;

  // Per RETAIN name (ChunkPlan::Retained): the value r starts the chunk
  // with (as a slot's row holds one); whether the chunk ran the
  // accumulation; and, where the plan keeps them (keeps_values()), the
  // rows that run the assignment and e's values computed before the
  // statements (or v's, for a plain assignment after the accumulation).
  struct Retained {
    double start = 0;
    uint8_t start_form = 0, start_kind = 0;
    bool scanned = false;
    std::vector<double> values;
    std::vector<uint8_t> forms, kinds;
    std::vector<uint8_t> runs;
  };
  std::vector<Retained> retains;

  // Per lag() call (ChunkPlan::Lag): on a queue's owner, the values the
  // queue held as the chunk started (`held` of them, oldest first), then
  // those the chunk's rows pushed, as a slot's rows hold values, and per
  // row of the chunk how many it and the rows before it pushed; on every
  // call, the kinds of the values the rows took and whether the chunk ran
  // the call.
  struct Lag {
    std::vector<double> values;
    std::vector<uint8_t> forms, kinds;
    size_t held = 0;
    std::vector<uint32_t> pushes;
    std::vector<uint8_t> result_kinds;
    bool evaluated = false;
  };
  std::vector<Lag> lags;

  // The text literals (the plan's) and the texts of the text calls on the
  // chunk's rows (see ChunkPlan::TextCall) at the indices the rows' values
  // hold (kText), each as its view and whether it is well-formed UTF-8;
  // the kinds of a call's rows (a lane per call), each argument's text
  // read from its column, and the results of a call's inner steps on the
  // row being run.
  std::vector<std::string_view> text_views;
  std::vector<uint8_t> text_valid;
  LaneBuffer<uint8_t> call_kinds;
  std::vector<RuntimeValue> call_arguments;
  std::vector<RuntimeValue> call_results;
  // Per slot of a text column that text calls read (made as the first
  // call reads it): each row's value, read once a chunk however many calls
  // read it. A row's value is good while `chunk[i]` is the chunk's count.
  struct ColumnCells {
    std::vector<RuntimeValue> values = std::vector<RuntimeValue>(kRows);
    std::vector<const RuntimeValue*> read = std::vector<const RuntimeValue*>(kRows, nullptr);
    std::vector<uint64_t> chunk = std::vector<uint64_t>(kRows, 0);
  };
  std::vector<std::unique_ptr<ColumnCells>> column_cells;  // by slot
  uint64_t chunks_begun = 0;
  // The bytes of the texts the calls gave: each run of a call over the
  // chunk's rows writes its rows' texts one after the other into a block
  // of its own, which nothing changes until the next chunk (so that the
  // views of a run's rows stay good while a later run, as of a loop's next
  // iteration, writes its own); the blocks' room is kept from chunk to
  // chunk. Where each row's text starts in its block (kRows + 1).
  struct TextBlocks {
    std::vector<std::string> blocks;
    size_t used = 0;
    std::string& next() {
      if (used == blocks.size()) blocks.emplace_back();
      std::string& block = blocks[used++];
      block.clear();
      return block;
    }
  };
  TextBlocks call_blocks;
  std::vector<size_t> text_starts;
  std::vector<uint8_t> text_rows;  // per row: whether the run gave it a text
  // Per text call whose last step is put() or input() of a format that is
  // the same on every row: the format read once (made as the first chunk
  // calls it).
  std::vector<std::optional<PreparedPut>> puts;
  std::vector<std::optional<PreparedInput>> inputs;

  // The emission of the rows to a target: the rows of a span it takes (a
  // row as often as it reached the target), and for a target reached more
  // than once a row, the position of each among its marks; the same rows
  // as bits (see PickedRows); a column's cells of those rows, gathered for
  // the output's bulk appends; the keys of a dictionary-encoded source
  // column's rows; a slot's forms and kinds with its unwritten rows as
  // missing numbers; per target, its FIRSTOBS=/OBS= count before the span
  // being emitted.
  std::vector<int64_t> rows;
  std::vector<int64_t> positions;
  std::vector<uint8_t> picked;
  std::vector<double> numbers;
  std::vector<uint8_t> missing;
  std::vector<int64_t> keys;
  std::vector<uint8_t> merged_forms, merged_kinds;
  std::vector<int64_t> counters_before;
};

}  // namespace chunk
}  // namespace tarnvel::frame
