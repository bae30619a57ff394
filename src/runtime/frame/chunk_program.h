// Straight-line statements a chunk of rows at a time: what the compiler
// decides about the step (compile_chunks.cpp) and the buffers the runner
// fills for each chunk (run_chunks.cpp). A step whose every row depends on
// nothing an earlier row left behind (no RETAIN, SUM, BY, lag(), OUTPUT,
// STOP, automatic variable read) and whose statements are assignments of
// numeric tapes, names and number constants, subsetting IFs, IF/ELSE
// chains of such statements and DELETE runs them over up to
// kRows rows of a batch at once:
// each tape (or copied name, or number constant) as a loop per step over
// the chunk, each condition as a mask, and the rows that reach the
// implicit output appended column by column. DO loops with bounds known
// before the first row run an iteration at a time over the chunk, with the
// ARRAY statements ahead of them and the element reads, element stores and
// missing() tests whose index is a loop's counter.
// A row on which a value is neither a plain number nor missing (a text, an
// integer beyond 2^53, a comparison with a missing value or NaN) is left to
// the per-row path, which gives its values or its failure exactly; the rows
// around it stay in the chunk. Types only: this header is included by
// frame_step.h and owns nothing else.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnvel {
namespace [[gnu::visibility("hidden")]] frame {  // see frame_step.h

struct ChunkProgram {
  static constexpr int64_t kRows = 2048;
  // Row status within a computed chunk.
  static constexpr uint8_t kDropped = 0;   // deleted, or rejected by WHERE
  static constexpr uint8_t kEmitted = 1;   // ran to the end: the implicit output takes it
  static constexpr uint8_t kPerRow = 2;    // the per-row path runs it

  // --- decided by the compiler ---
  bool enabled = false;
  uint32_t where = UINT32_MAX;  // the step WHERE's node, or none
  // The frame variables the statements read or write, each with a slot of
  // kRows values: slot_of[variable] (UINT32_MAX: none).
  std::vector<uint32_t> slot_of;
  struct Slot {
    uint32_t variable = 0;
    bool written = false;  // an assignment's target
    bool read = false;     // a tape's leaf
    // Written by an assignment outside every IF body: every row that
    // reaches the output has it written.
    bool always_written = false;
  };
  std::vector<Slot> slots;
  size_t depth = 1;         // the deepest stack of any tape
  size_t block_depth = 1;   // the deepest nesting of IF bodies
  // An iterative DO loop with bounds known before the first row (numbers,
  // or dim() of an array only one ARRAY statement defines, ahead of the
  // loop) whose body never writes its counter: on every row of the chunk
  // the counter takes the same values, so each iteration runs the body over
  // the chunk's rows at once. `current` is the iteration being run.
  struct Loop {
    int64_t first = 0, last = 0;
    uint32_t counter = 0;  // the counter's slot
    int64_t current = 0;
  };
  std::vector<Loop> loops;
  // Per FrameStep::elements entry the statements read or write: dim() of
  // such an array (its size), or an element whose index is a chunked
  // loop's counter, which picks the variable of one position on every row
  // of an iteration (`slots`, by position from 1; every position the loop
  // reaches is a frame variable). `loop` UINT32_MAX: not resolved here.
  struct Element {
    uint32_t loop = UINT32_MAX;
    bool dim = false;
    double size = 0;
    std::vector<uint32_t> slots;
  };
  std::vector<Element> element_refs;

  // --- per batch, set as it begins ---
  bool active = false;  // every name the statements read is a number column here, or none
  // Per slot: what the name starts each row as in this batch. Int64 and
  // Float64: the batch's column, read in place; Missing: an owned column
  // this source does not bind; Unbound: a name no source column or
  // assignment binds (each tape leaf knows its form); Other: any other
  // column, which the statements may write but not read.
  struct Column {
    enum class Kind : uint8_t { Missing, Unbound, Int64, Float64, Other };
    Kind kind = Kind::Missing;
    const uint8_t* validity = nullptr;
    const void* values = nullptr;
    int64_t offset = 0;
  };
  std::vector<Column> columns;

  // --- the chunk being run: rows [start, end) of the batch ---
  int64_t start = 0, end = 0;
  std::vector<double> values;     // per slot, kRows each
  std::vector<uint8_t> forms;     // per slot (NumberForm)
  std::vector<uint8_t> set;       // per written slot: the row's statements wrote it
  // Per written slot: the row's value is an integer (held exactly: within
  // 2^53), as an assignment of an integer constant or column gives it.
  std::vector<uint8_t> integers;
  std::vector<double> stack_values;   // the tapes' stack, kRows per level
  std::vector<uint8_t> stack_forms;
  // The two sides of a comparison where one is a constant, spread over
  // the chunk's rows.
  std::vector<double> spread_values;
  std::vector<uint8_t> spread_forms;
  // Per nesting level of IF bodies, two masks of kRows: the rows whose
  // chain has not yet found its branch, and the rows running the branch.
  std::vector<uint8_t> masks;
  std::vector<uint8_t> status;    // per row: kDropped, kEmitted or kPerRow
  std::vector<uint8_t> codes;     // per row: a comparison's outcome
  std::vector<uint8_t> number_forms;  // kRows of NumberForm::Number, for columns without nulls
  std::vector<uint8_t> ones;          // kRows of 1: every row of an int64 column is an integer
  std::vector<uint8_t> zeros;         // kRows of 0: no row is an integer
  std::vector<int64_t> rows;      // the rows of a run that the output takes
  // A column's cells of those rows, gathered for the output's bulk appends.
  std::vector<int64_t> elements;
  std::vector<double> numbers;
  std::vector<uint8_t> missing;
  // Per column of the implicit output: its buffers were given room for the
  // rest of the source (see reserve_rows in run_chunks.cpp).
  std::vector<uint8_t> reserved;
  // Per slot, where the chunk's tapes read it: the slot's own values, or
  // an unwritten float64 column in place.
  std::vector<const double*> lane_values;
  std::vector<const uint8_t*> lane_forms;
  std::vector<const uint8_t*> lane_integers;  // null: none of the rows
};

}  // namespace frame
}  // namespace tarnvel
