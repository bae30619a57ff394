// The kernels of the chunk engine: each a loop over a chunk's rows that
// reads lanes or a batch's column and writes only the buffers it is
// given, built for each vector width (TV_KERNEL). The files by role:
//   loads.cpp       input columns of every numeric kind into lanes, and
//                   text columns read by comparisons and text functions;
//   arithmetic.cpp  arithmetic, comparisons, truth values and masks;
//   builtins.cpp    the numeric builtins over lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/chunks/binding.h"
#include "runtime/chunks/lanes.h"
#include "runtime/chunks/plan.h"
#include "runtime/frame/values.h"
#include "source_view/column_decode.h"

namespace tarnvel::frame {
namespace [[gnu::visibility("hidden")]] chunk {  // see frame_step.h

// --- arithmetic, comparisons, truth values (arithmetic.cpp) ---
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

// --- the numeric builtins (builtins.cpp) ---
Lane builtin(ChunkBuiltin which, const Lane* arguments, size_t count, double* out, uint8_t* out_f, int64_t n);

// --- input columns (loads.cpp) ---
// The batch's column `column` as the chunk reads it from row `first` of
// the batch: into `v` and `f` (`n` rows), or, for an aligned float64
// column a slot only reads, in place; the lane it gives.
Lane load_column(const BoundColumn& column, int64_t first, int64_t n, double* v, uint8_t* f, bool in_place);
// The value kind of a column's numbers.
uint8_t column_kind(BoundColumn::Kind kind);
// A decoded column's kind as the chunk loads it (Other: not loaded).
BoundColumn::Kind loaded_kind(const DecodedColumn* column);
// A text function (length, find, index, countw) of each of rows [first,
// first + n) of a text column (plain or dictionary-encoded) and the
// literals that follow it into `out`, as the builtin gives it, a missing
// text read as the empty one (`keys`: scratch of n for a dictionary's
// keys).
void text_numbers(ChunkBuiltin which, const BoundColumn& column, const std::string_view* literals, size_t count,
                  int64_t first, int64_t n, double* out, int64_t* keys);
// A text comparison over rows [first, first + n) of its plain text column.
Truth text_comparison(const ChunkPlan::TextComparison& comparison, const BoundColumn& column, int64_t first,
                      int64_t n, uint8_t* t, uint8_t* other, int64_t* keys);

}  // namespace chunk
}  // namespace tarnvel::frame
