// What the files that run a chunk of rows share: ChunkRun, the chunk being
// run (its rows and their status, the plan, the batch's binding and the
// scratch), and the parts that run its statements and evaluate its
// expressions over it, each a small view of the ChunkRun made where it is
// called. The files by role:
//   bind_batch.cpp   whether the batch just entered runs in chunks, and
//                    what it binds (FrameRunner::enter_chunk_batch);
//   by_flags.cpp     the FIRST./LAST. flags over a chunk's rows, and
//                    whether a batch's BY comparisons may fail;
//   driver.cpp       the driver: a batch's chunks, each one's columns
//                    loaded and its statements run, its rows handed on
//                    (FrameRunner::run_chunks);
//   carried.cpp      what a row leaves the rows after it (SUM totals,
//                    RETAIN values, lag() queues): taken from the per-row
//                    path as a chunk begins, handed back after its rows;
//                    and a row's value as the per-row path holds it;
//   hand_on.cpp      where the chunks go on after a row that the per-row
//                    path takes;
//   statements.cpp   the statements over a chunk (Statements);
//   outputs.cpp      OUTPUT over a chunk: the rows that reach a target,
//                    and the slots it keeps as it saw them (Outputs);
//   retained.cpp     RETAIN names accumulated, or assigned once, over a
//                    chunk (RetainedRun);
//   expressions.cpp  expression nodes over a chunk (Expressions);
//   lags.cpp         lag() calls over a chunk (Lags);
//   text_calls.cpp   builtins called on each row of a chunk (TextCalls).
// Internal to the chunk engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "runtime/chunks/binding.h"
#include "runtime/chunks/kernels/kernels.h"
#include "runtime/chunks/lanes.h"
#include "runtime/chunks/plan.h"
#include "runtime/chunks/scratch.h"
#include "runtime/frame/runner.h"

namespace tarnvel::frame {
namespace [[gnu::visibility("hidden")]] chunk {  // see frame_step.h

constexpr size_t kMaxChunkArguments = kMaxLevels;

struct ChunkRun {
  FrameStep& step;
  const ChunkPlan& plan;
  const ChunkBinding& batch;
  ChunkScratch& scratch;
  ExecutionState& state;  // what a builtin is called with
  // The chunk's rows and their status. Each part reads them into locals
  // (n, status): with -fno-strict-aliasing a byte store could change the
  // members, which would keep the row loops from vectorising.
  const int64_t rows_;
  uint8_t* const status_;
  // No row has left the statements yet (none dropped or sent to the
  // per-row path): an assignment outside IF bodies then writes every row.
  bool clean = true;
  // The rows that run the statement being run (with the status): its
  // block's mask, or for an IF's test the rows still pending; null: every
  // row. A lag() call pushes on them.
  const uint8_t* statement_mask = nullptr;
  // The user's interrupt, looked for between a loop's iterations (where
  // it is seen, every row goes to the per-row path, which stops).
  InterruptPoll* interrupts = nullptr;

  // Every row of the chunk to the per-row path (a call run where the
  // compiler did not place it); the lane the caller hands on is then
  // never read.
  Lane every_row_per_row() {
    std::memset(status_, kPerRow, static_cast<size_t>(rows_));
    clean = false;
    return constant(0, kOther);
  }

  // Whether row i runs the statements of a block with `mask`.
  bool runs(const uint8_t* mask, int64_t i) const { return status_[i] == kEmitted && (mask == nullptr || mask[i] != 0); }

  // The slot of element reference `index` (one the compiler resolved) on
  // the iteration of its loop being run.
  uint32_t element_slot(uint32_t index) const {
    const ChunkPlan::Element& element = plan.element_refs[index];
    const ChunkPlan::Loop& loop = plan.loops[element.loop];
    const int64_t current = scratch.loop_current[element.loop];
    TV_DEBUG_CHECK(current >= loop.first && current <= loop.last && element.slots[current - 1] != kNone,
                   "an element the compiler resolved on every iteration of its loop");
    return element.slots[static_cast<size_t>(current - 1)];
  }
};

// What a part of the run reads of it: references made once where the part
// is called.
struct RunPart {
  ChunkRun& run;
  FrameStep& step;
  const ChunkPlan& plan;
  const ChunkBinding& batch;
  ChunkScratch& scratch;
  explicit RunPart(ChunkRun& run)
      : run(run), step(run.step), plan(run.plan), batch(run.batch), scratch(run.scratch) {}
};

// --- expressions (expressions.cpp) ---
// Node `index` (one the compiler took) over the chunk's rows, its scratch
// from level `level` up: as a value, or as a condition.
struct Expressions : RunPart {
  using RunPart::RunPart;
  Lane value(uint32_t index, size_t level);
  Truth truth(uint32_t index, size_t level);

 private:
  Lane slot_lane(uint32_t slot, uint8_t unbound) const;
  Lane year_of(uint32_t name, size_t level);
  Lane intervals_of(uint32_t index, size_t level);
  Lane other_row(uint32_t index, size_t level);
};

// --- lag() calls (lags.cpp) ---
struct Lags : RunPart {
  using RunPart::RunPart;
  Lane lag(uint32_t index, size_t level);

 private:
  Lane shared_lag(uint32_t lag_index, const Lane& pushed, const Lane& fallback, size_t level);
};

// --- builtins called on each row (text_calls.cpp) ---
struct TextCalls : RunPart {
  using RunPart::RunPart;
  Lane call(uint32_t index, const uint8_t* mask, size_t level = 0);

 private:
  ChunkScratch::ColumnCells* column_cells(const ChunkPlan::TextCall::Argument& argument);
  void make_text_views(size_t first_text, int64_t n, const std::string& bytes, const size_t* starts,
                       const uint8_t* has_text);
};

// --- statements (statements.cpp) ---
struct Statements : RunPart {
  using RunPart::RunPart;
  void test(uint32_t index, const uint8_t* mask);
  void block(const Block& body, const uint8_t* mask, size_t level);

 private:
  std::pair<bool, bool> test_branch(uint32_t index, uint8_t* pending, uint8_t* taken);
  void assign(uint32_t root, uint32_t slot, const uint8_t* mask);
  void store_counter(uint32_t slot, double x, const uint8_t* mask);
  void sum(const Op& op, const uint8_t* mask);
};

// --- OUTPUT (outputs.cpp) ---
struct Outputs : RunPart {
  using RunPart::RunPart;
  // The rows of `mask` that run the OUTPUT reach its targets.
  void output(const Op& op, const uint8_t* mask);

 private:
  void repeated_output(size_t target, const uint8_t* m);
};

// --- RETAIN names (retained.cpp) ---
struct RetainedRun : RunPart {
  using RunPart::RunPart;
  // The accumulation of RETAIN name `index` (its root `root`) on the rows
  // of `mask` (`any`: some row may run it).
  void accumulate(uint32_t index, uint32_t root, const uint8_t* mask, bool any);
  // Before the statements: a RETAIN name assigned once, carried over the
  // chunk; the rows that run the plain assignment after an accumulation.
  void carry_assigned(uint32_t index);
  void late_reset_rows(uint32_t index);

 private:
  SlotRows name_rows(const ChunkPlan::Retained& retained);
  void branch_rows(const Op* chain, uint32_t branch, uint8_t* runs);
  void keep_value(uint32_t index, uint32_t node);
};

// --- kernels the parts share ---
// The running rows of `m`, into `into` (or'ed in, with `add`); whether any
// (statements.cpp).
uint8_t running_rows(const uint8_t* status, const uint8_t* m, uint8_t* into, bool add, int64_t n);
// Byte i of `from` into `into[i * stride]` for i < n, every other byte of
// `into` as it was (a repeated target's snapshot bytes of one run;
// outputs.cpp).
void spread_bytes(const uint8_t* from, uint8_t* into, size_t stride, int64_t n);

// --- a row's value as the per-row path holds it (carried.cpp) ---
// A slot's value on a row (its number, form and kind) as the per-row path
// holds it in a variable.
void store_lane_value(const ChunkScratch& scratch, RuntimeValue& out, double x, uint8_t form, uint8_t kind);
// A value as a slot's row holds it (store_lane_value's inverse); false for
// one no slot holds (a text, an integer beyond 2^53). Null: missing.
bool lane_value_of(const RuntimeValue* value, double& x, uint8_t& form, uint8_t& kind);

// --- the driver's parts ---
// Whether the BY comparisons of this batch's rows may fail, and the
// FIRST./LAST. flags over rows [first, first + n) (by_flags.cpp).
bool by_comparisons_may_fail(const FrameStep& step);
void set_flags_by_rows(const FrameStep& step, ChunkScratch& scratch, int64_t first, int64_t n, uint8_t* status);
// The carried values as the chunk starts from them; false for the first
// row where one is a value no lane holds (carried.cpp). After rows
// [first, next) of the chunk went to their targets: each as those rows
// left it, for the per-row path and the next chunk.
bool start_carried(FrameStep& step, const ChunkPlan& plan, const ChunkBinding& batch, ChunkScratch& scratch);
void hand_back_carried(FrameStep& step, const ChunkPlan& plan, const ChunkBinding& batch,
                       const ChunkScratch& scratch, int64_t first, int64_t next);
// Where the chunks go on after the chunk's rows [first, next) finished
// (hand_on.cpp).
void hand_on(Pace& pace, ChunkScratch& scratch, int64_t first, int64_t next);

}  // namespace chunk
}  // namespace tarnvel::frame
