// Rows over a chunk as every part of the chunk engine reads them: a Lane
// (a value over the chunk's rows, each part per row or the same for every
// row) and a Truth (a condition's); the buffers of lanes the scratch keeps
// (LaneBuffer, one lane per slot, level or target, indexed by lane, never
// by arithmetic on a flat buffer), a slot's rows in them (SlotRows) and
// rows read by their row of the batch (RowsOf, support/rows_of.h). Also the macros that make
// a loop over the rows vectorise and a kernel be built for each vector
// width. Types and inline helpers only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/chunks/plan.h"
#include "runtime/frame/frame_step.h"
#include "support/debug_check.h"
#include "support/rows_of.h"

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

constexpr uint8_t kNumber = static_cast<uint8_t>(NumberForm::Number);
constexpr uint8_t kMissing = static_cast<uint8_t>(NumberForm::Missing);
constexpr uint8_t kOther = static_cast<uint8_t>(NumberForm::Other);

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

// A buffer of lanes: `count` lanes of `rows` elements each (one per slot,
// per scratch level, per target's mark...), lane k's element i at
// lane(k)[i]. The count is the plan's (how many slots, how deep an
// expression): a lane beyond it is a plan the runner does not follow.
template <typename T>
class LaneBuffer {
 public:
  void assign(size_t count, size_t rows, T value = T()) {
    data_.assign(count * rows, value);
    count_ = count;
    rows_ = rows;
  }
  T* lane(size_t k) {
    TV_DEBUG_CHECK(k < count_, "a lane within the plan's");
    return data_.data() + k * rows_;
  }
  const T* lane(size_t k) const {
    TV_DEBUG_CHECK(k < count_, "a lane within the plan's");
    return data_.data() + k * rows_;
  }
  // Lanes [k, k + n) as one run of n lanes' elements (a repeated target's
  // marks or snapshot, `reaches` lanes long).
  T* lanes(size_t k, size_t n) {
    TV_DEBUG_CHECK(k + n <= count_, "lanes within the plan's");
    return data_.data() + k * rows_;
  }
  const T* lanes(size_t k, size_t n) const {
    TV_DEBUG_CHECK(k + n <= count_, "lanes within the plan's");
    return data_.data() + k * rows_;
  }
  bool empty() const { return data_.empty(); }
  T* data() { return data_.data(); }
  size_t size() const { return data_.size(); }

 private:
  std::vector<T> data_;
  size_t count_ = 0, rows_ = 0;
};

// A slot's rows over the chunk as the statements leave them (or a
// snapshot of them, by a target's positions): the values, the forms
// (NumberForm), whether a statement wrote the row and the kinds; row i of
// the chunk (or position i) at [i] of each.
template <typename Value, typename Byte>
struct SlotRowsOf {
  Value* values = nullptr;
  Byte* forms = nullptr;
  Byte* set = nullptr;
  Byte* kinds = nullptr;
};
using SlotRows = SlotRowsOf<double, uint8_t>;
using ConstSlotRows = SlotRowsOf<const double, const uint8_t>;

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

// Rows of constant bytes a condition or an assignment reads where it has
// no mask, no undecided rows or no form per row (never written).
struct ConstantRows {
  alignas(64) uint8_t ones[kRows] = {};
  alignas(64) uint8_t zeros[kRows] = {};
  constexpr ConstantRows() {
    for (int64_t i = 0; i < kRows; ++i) ones[i] = 1;
  }
};
inline constexpr ConstantRows kConstantRows;
// Every row running; no row undecided; every row's form a number.
inline const uint8_t* every_row() { return kConstantRows.ones; }
inline const uint8_t* no_row() { return kConstantRows.zeros; }
inline const uint8_t* number_forms() {
  static_assert(kNumber == 0, "a number's form is a zero byte");
  return kConstantRows.zeros;
}

}  // namespace chunk
}  // namespace tarnvel::frame
