// What the files that run a chunk of rows share (chunk_program.h is the
// compiled side): a lane of values over the chunk's rows, a condition's
// truth over them, the kernels that compute both, and ChunkRun, which runs
// the statements (run_chunks.cpp) and evaluates their expressions
// (chunk_expressions.cpp). The files by role:
//   chunk_loads.cpp        input columns of every numeric kind into lanes;
//   chunk_arithmetic.cpp   arithmetic, comparisons, truth values and masks;
//   chunk_builtins.cpp     the numeric builtins over lanes;
//   chunk_expressions.cpp  expression nodes evaluated over the chunk;
//   chunk_emit.cpp         the rows that reach each target, appended;
//   run_chunks.cpp         the driver: batches, chunks, statements.
// Internal to those files.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/frame/runner.h"

// The loops over a chunk's rows read and write each row on its own (an
// output may be one of the inputs, row for row): vectorisable. (clang's
// counterpart warns wherever it cannot vectorise, as in the sanitised
// builds, so it is left out.)
#if defined(__GNUC__) && !defined(__clang__)
#define TV_EACH_ROW _Pragma("GCC ivdep")
#else
#define TV_EACH_ROW
#endif

// The kernels' loops are built three times: for the baseline processor,
// for one with 256-bit vectors (whose byte selects let the loops over
// forms and masks vectorise), and for one with 512-bit vectors and mask
// registers (twice the rows an instruction, and int64 to double in one);
// the loader picks the one the processor runs. All give the same bits:
// the same IEEE operations, no contraction (the build turns it off).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TV_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define TV_KERNEL
#endif

namespace tarnvel::frame {
namespace [[gnu::visibility("hidden")]] chunk {  // see frame_step.h

constexpr int64_t kRows = ChunkProgram::kRows;
constexpr size_t kMaxChunkArguments = ChunkProgram::kMaxLevels;
constexpr uint8_t kNumber = static_cast<uint8_t>(NumberForm::Number);
constexpr uint8_t kMissing = static_cast<uint8_t>(NumberForm::Missing);
constexpr uint8_t kOther = static_cast<uint8_t>(NumberForm::Other);
constexpr uint8_t kFloat = ChunkProgram::kFloat;
constexpr uint8_t kInteger = ChunkProgram::kInteger;
constexpr uint8_t kBool = ChunkProgram::kBool;
constexpr uint8_t kUnsigned = ChunkProgram::kUnsigned;

// A value over the chunk's rows. Each of its three parts is per row, or,
// where its pointer is null, the same for every row: the values (`c`),
// the forms (`cf`: a lane whose rows are all numbers needs no form per
// row) and the kinds of the numbers (`ck`). A missing row's value is
// anything, except in a constant, where it is 0.
struct Lane {
  const double* v = nullptr;
  const uint8_t* f = nullptr;
  const uint8_t* k = nullptr;
  double c = 0;
  uint8_t cf = kNumber;
  uint8_t ck = kFloat;
  bool scalar() const { return v == nullptr; }
  // Row i: its value (a missing row's read as 0), form and kind. Read
  // through a local copy of the lane in a loop, whose parts no store to a
  // row's bytes can then change.
  double value(int64_t i) const { return v != nullptr ? v[i] : c; }
  uint8_t form(int64_t i) const { return f != nullptr ? f[i] : cf; }
  uint8_t kind(int64_t i) const { return k != nullptr ? k[i] : ck; }
  double zeroed(int64_t i) const {
    if (v == nullptr) return c;
    if (f == nullptr) return v[i];
    return f[i] == kMissing ? 0.0 : v[i];
  }
};

// A chunk's scratch read by the batch's rows: row r of the batch is
// data[r - origin] (origin: the chunk's first row, or 0 for a scratch by
// position), so that no pointer is formed before the buffer.
template <typename T>
struct RowsOf {
  T* data = nullptr;
  int64_t origin = 0;
  T& operator[](int64_t row) const { return data[row - origin]; }
  T* at(int64_t row) const { return data + (row - origin); }
};

// A lane of the rows' own values, forms and kinds.
inline Lane rows_lane(const double* v, const uint8_t* f, const uint8_t* k) {
  Lane lane;
  lane.v = v;
  lane.f = f;
  lane.k = k;
  return lane;
}

inline Lane constant(double x, uint8_t form, uint8_t kind = kFloat) {
  Lane lane;
  lane.c = form == kMissing ? 0.0 : x;
  lane.cf = form;
  lane.ck = kind;
  return lane;
}

// A lane's values as a kernel's loop reads them, one shape each, so that
// the loop has no choice of shape per row and vectorises: per row
// (`ManyRows`), one constant (`OneRow`), or per row with the missing rows
// read as 0 (`ZeroedRows`).
struct ManyRows {
  const double* p;
  double operator[](int64_t i) const { return p[i]; }
};
struct OneRow {
  double c;
  double operator[](int64_t) const { return c; }
};
struct ZeroedRows {
  const double* p;
  const uint8_t* f;
  // The value's bits cleared where missing (0.0), without a branch or a
  // masked load.
  double operator[](int64_t i) const {
    const uint64_t keep = 0 - static_cast<uint64_t>(f[i] != kMissing);
    return std::bit_cast<double>(std::bit_cast<uint64_t>(p[i]) & keep);
  }
};

// `body` called with the reader of the lane's values read as Lane::zeroed
// reads them (a missing row as 0).
template <typename Body>
[[gnu::always_inline]] inline void with_zeroed_rows(const Lane& lane, Body&& body) {
  if (lane.scalar()) {
    body(OneRow{lane.c});  // a constant's missing value holds 0 already
  } else if (lane.f == nullptr) {
    body(ManyRows{lane.v});
  } else {
    body(ZeroedRows{lane.v, lane.f});
  }
}

// A condition over the chunk's rows: its truth per row, and the rows it
// cannot decide (`other`; null: none), which the per-row path runs.
struct Truth {
  const uint8_t* t = nullptr;
  const uint8_t* other = nullptr;
};

// --- arithmetic, comparisons, truth values (chunk_arithmetic.cpp) ---
// `out` and `out_f` are the result's buffers; the returned lane uses them
// where its parts are per row. An arithmetic result is a float; missing
// when an operand is, Other when an operand is (as run_tape gives it).
Lane arithmetic(BinaryOperator op, const Lane& l, const Lane& r, double* out, uint8_t* out_f, int64_t n);
Lane negate(const Lane& in, double* out, uint8_t* out_f, int64_t n);
// A comparison of two values by the operators' rules: a missing value
// compares as 0, equality has the absolute tolerance, ordering a NaN
// fails (undecided here).
Truth compare(BinaryOperator op, const Lane& l, const Lane& r, uint8_t* t, uint8_t* other, int64_t n);
// A value as a condition: a number is true unless within 2^-52 of 0 (NaN
// is false), missing is false.
Truth truth_of(const Lane& in, uint8_t* t, uint8_t* other, int64_t n);
// AND, OR (both operands were evaluated: a row either leaves undecided is
// undecided) and NOT.
Truth logical(BinaryOperator op, const Truth& l, const Truth& r, uint8_t* t, uint8_t* other, int64_t n);
Truth negation(const Truth& in, uint8_t* t, int64_t n);
// missing() of a value: true for a missing row.
Truth missing_of(const Lane& in, uint8_t* t, uint8_t* other, int64_t n);
// A condition's truth as a value: 1 or 0, a truth value's kind.
Lane truth_value(const Truth& in, double* out, uint8_t* out_f, int64_t n);

// --- the numeric builtins (chunk_builtins.cpp) ---
Lane builtin(ChunkBuiltin which, const Lane* arguments, size_t count, double* out, uint8_t* out_f, int64_t n);

// --- input columns (chunk_loads.cpp) ---
// The batch's column `column` as the chunk reads it from row `first` of
// the batch: into `v` and `f` (`n` rows), or, for an aligned float64
// column a slot only reads, in place; the lane it gives.
Lane load_column(const ChunkProgram::Column& column, int64_t first, int64_t n, double* v, uint8_t* f, bool in_place);
// The value kind of a column's numbers.
uint8_t column_kind(ChunkProgram::Column::Kind kind);
// A decoded column's kind as the chunk loads it (Other: not loaded).
ChunkProgram::Column::Kind loaded_kind(const DecodedColumn* column);
// A text function (length, find, index, countw) of each of rows [first,
// first + n) of a text column (plain or dictionary-encoded) and the
// literals that follow it into `out`, as the builtin gives it, a missing
// text read as the empty one (`keys`: scratch of n for a dictionary's
// keys).
void text_numbers(ChunkBuiltin which, const ChunkProgram::Column& column, const std::string_view* literals,
                  size_t count, int64_t first, int64_t n, double* out, int64_t* keys);
// A text comparison over rows [first, first + n) of its plain text column.
Truth text_comparison(const ChunkProgram::TextComparison& comparison, const ChunkProgram::Column& column,
                      int64_t first, int64_t n, uint8_t* t, uint8_t* other, int64_t* keys);

// Byte i of `from` into `into[i * stride]` for i < n, every other byte of
// `into` as it was (a repeated target's snapshot bytes of one run;
// run_chunks.cpp).
void spread_bytes(const uint8_t* from, uint8_t* into, size_t stride, int64_t n);

// --- the statements and their expressions ---
struct ChunkRun {
  FrameStep& step;
  ChunkProgram& chunks;
  ExecutionState& state;  // what a builtin is called with
  // The chunk's rows and their status. Each member function reads them
  // into locals (n, status): with -fno-strict-aliasing a byte store could
  // change the members, which would keep the row loops from vectorising.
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
    std::memset(status_, ChunkProgram::kPerRow, static_cast<size_t>(rows_));
    clean = false;
    return constant(0, kOther);
  }

  // Whether row i runs the statements of a block with `mask`.
  bool runs(const uint8_t* mask, int64_t i) const {
    return status_[i] == ChunkProgram::kEmitted && (mask == nullptr || mask[i] != 0);
  }

  // --- expressions (chunk_expressions.cpp) ---
  Lane slot_lane(uint32_t slot, uint8_t unbound) const;
  uint32_t element_slot(uint32_t index) const;
  // Node `index` (one the compiler took) over the chunk's rows, its
  // scratch from lane `level` up.
  Lane value(uint32_t index, size_t level);
  Truth truth(uint32_t index, size_t level);
  Lane lag(uint32_t index, size_t level);
  Lane text_call(uint32_t call, const uint8_t* mask, size_t level = 0);
  Lane year_of(uint32_t name, size_t level);
  Lane intervals_of(uint32_t index, size_t level);
  Lane shared_lag(ChunkProgram::Lag& lag, const Lane& pushed, const Lane& fallback, size_t level);
  Lane other_row(uint32_t index, size_t level);

  // --- statements (run_chunks.cpp) ---
  void test(uint32_t index, const uint8_t* mask);
  std::pair<bool, bool> test_branch(uint32_t index, uint8_t* pending, uint8_t* taken);
  void assign(uint32_t root, uint32_t slot, const uint8_t* mask);
  void store_counter(uint32_t slot, double x, const uint8_t* mask);
  void sum(const Op& op, const uint8_t* mask);
  void accumulate(uint32_t index, uint32_t root, const uint8_t* mask, bool any);
  void carry_assigned(ChunkProgram::Retained& retained);
  void late_reset_rows(ChunkProgram::Retained& retained);
  void branch_rows(const Op* chain, uint32_t branch, uint8_t* runs);
  void keep_value(ChunkProgram::Retained& retained, uint32_t node);
  void output(const Op& op, const uint8_t* mask);
  void repeated_output(ChunkProgram::Target& target, const uint8_t* m);
  void block(const Block& body, const uint8_t* mask, size_t level);
};

// --- the rows that reach each target (chunk_emit.cpp) ---
// A slot's value on a row (its number, form and kind) as the per-row path
// holds it in a variable.
void store_lane_value(const ChunkProgram& chunks, RuntimeValue& out, double x, uint8_t form, uint8_t kind);
// A value as a slot's row holds it (store_lane_value's inverse); false for
// one no slot holds (a text, an integer beyond 2^53). Null: missing.
bool lane_value_of(const RuntimeValue* value, double& x, uint8_t& form, uint8_t& kind);
// The rows first + i, i in [0, n), whose mark marks[i] is 1 (marks are 0
// or 1 there) as bits into `bits` (room for (n + 7) / 8 bytes).
PickedRows picked_rows(const uint8_t* marks, int64_t first, int64_t n, uint8_t* bits);
// Once a chunk's statements ran: each target's WHERE= over the rows that
// reach it (a row it cannot decide goes to the per-row path).
void test_target_wheres(FrameStep& step);
// How many rows `picks` picks, the first and the last (of a span that
// picks one at least), and their indices into `rows` (which has room for
// eight more than the span's rows).
size_t picked_count(const PickedRows& picks);
int64_t first_picked(const PickedRows& picks);
int64_t last_picked(const PickedRows& picks);
void listed_rows(const PickedRows& picks, int64_t* rows);
// The rows `rows[0, count)` of the batch, which the chunk finished, to
// target `target`, as emit() would append them one by one; for a
// repeated target, each as its snapshots show it at `positions[k]` (null:
// a target reached at most once a row, whose positions are its rows).
// `picks`, where given, are the same rows as bits, in chunks.picked; where
// `listed` is false, `rows` is only room for their indices, which
// listed_rows() makes the first time a copy needs them.
Status emit_rows(FrameRunner& runner, const ChunkProgram::Target& target, int64_t* rows, int64_t* positions,
                 size_t count, const PickedRows* picks, bool listed = true);

}  // namespace chunk
}  // namespace tarnvel::frame
