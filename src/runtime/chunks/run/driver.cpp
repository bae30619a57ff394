// The driver of straight-line statements a chunk of rows at a time
// (chunk_program.h, chunk_run.h): whether the batch just entered can run
// them, each chunk's columns loaded and its statements run over its rows
// (assignments, SUM statements adding in row order, conditions as masks,
// DELETE, loops an iteration at a time, OUTPUT marking the rows that reach
// a target), and the rows the chunk finished handed to each target in row
// order, with the SUM totals they leave. A row whose statements
// meet a value that is not a plain number or missing, or that fail, is
// marked for the per-row path, which run_source() runs in its place; every
// other row of the chunk is finished here, with exactly the values, types
// and output the per-row path would give it. Writes FrameStep::chunks, the
// arrays' current definitions, the row counter, the SUM totals and,
// through chunk_emit.cpp, the output collectors.
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "expressions/functions/numeric_kernels.h"
#include "expressions/lag_queues.h"
#include "expressions/ordered_arithmetic.h"
#include "arrow_c/buffer_reader.h"
#include "runtime/chunks/run/run.h"
#include "source_view/source_view.h"

namespace tarnvel::frame {

using namespace chunk;

namespace chunk {

namespace {

static_assert(ChunkProgram::kDropped == 0 && ChunkProgram::kEmitted == 1);

// The loops below select bytes with masks, not branches, so that they
// vectorise: `(0 - bit)` is all ones for a set bit.

// The running rows of mask `m` whose condition is false are dropped, the
// undecided ones go to the per-row path; whether any row changed.
TV_KERNEL uint8_t drop_untrue(uint8_t* status, const uint8_t* m, const uint8_t* t, const uint8_t* other, int64_t n) {
  uint8_t left = 0;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const uint8_t was = status[i];
    const uint8_t run = static_cast<uint8_t>(0 - static_cast<uint8_t>((was == ChunkProgram::kEmitted) & (m[i] != 0)));
    const uint8_t undecided = static_cast<uint8_t>(other[i] != 0);
    // kPerRow (2) where undecided, else the truth (kEmitted or kDropped).
    const uint8_t decided = static_cast<uint8_t>((undecided << 1) | ((t[i] != 0) & (undecided ^ 1)));
    const uint8_t now = static_cast<uint8_t>((decided & run) | (was & ~run));
    left |= static_cast<uint8_t>(now ^ was);
    status[i] = now;
  }
  return left;
}

// The running rows of a branch's `pending` rows whose condition is true
// are marked in `taken`, the undecided ones go to the per-row path, and
// those neither took stay pending (all in one pass); which of them any row
// is, in the bits kUndecided, kTaken and kPending of the result.
constexpr uint8_t kUndecided = 1, kTaken = 2, kPending = 4;
TV_KERNEL uint8_t mark_taken(uint8_t* status, uint8_t* pending, const uint8_t* t, const uint8_t* other, uint8_t* taken,
                             int64_t n) {
  uint8_t left = 0, any_taken = 0, any_pending = 0;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const uint8_t was = status[i];
    const uint8_t run = static_cast<uint8_t>((was == ChunkProgram::kEmitted) & (pending[i] != 0));
    const uint8_t undecided = static_cast<uint8_t>(run & (other[i] != 0));
    left |= undecided;
    const uint8_t to_row = static_cast<uint8_t>(0 - undecided);
    status[i] = static_cast<uint8_t>((ChunkProgram::kPerRow & to_row) | (was & ~to_row));
    const uint8_t took = static_cast<uint8_t>(run & (undecided ^ 1) & (t[i] != 0));
    taken[i] = took;
    any_taken |= took;
    const uint8_t still = static_cast<uint8_t>(run & (undecided ^ 1) & (took ^ 1));
    pending[i] = still;
    any_pending |= still;
  }
  return static_cast<uint8_t>((left != 0 ? kUndecided : 0) | (any_taken != 0 ? kTaken : 0) |
                              (any_pending != 0 ? kPending : 0));
}

// A value to a slot on the running rows of `m`; a row whose value is
// Other goes to the per-row path (whether any did).
TV_KERNEL uint8_t write_rows(uint8_t* status, const uint8_t* m, const double* from_values, const uint8_t* from_forms,
                             const uint8_t* from_kinds, double* values, uint8_t* forms, uint8_t* kinds, uint8_t* set,
                             int64_t n) {
  uint8_t changed = 0;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const uint8_t form = from_forms[i];
    const uint8_t was = status[i];
    const uint8_t run = static_cast<uint8_t>((was == ChunkProgram::kEmitted) & (m[i] != 0));
    const uint8_t other = static_cast<uint8_t>(run & (form == kOther));
    changed |= other;
    const uint8_t to_row = static_cast<uint8_t>(0 - other);
    status[i] = static_cast<uint8_t>((ChunkProgram::kPerRow & to_row) | (was & ~to_row));
    const uint8_t write = static_cast<uint8_t>(run & (other ^ 1));
    const uint8_t byte_mask = static_cast<uint8_t>(0 - write);
    const uint64_t word_mask = 0 - static_cast<uint64_t>(write);
    values[i] = std::bit_cast<double>((std::bit_cast<uint64_t>(from_values[i]) & word_mask) |
                                      (std::bit_cast<uint64_t>(values[i]) & ~word_mask));
    forms[i] = static_cast<uint8_t>((form & byte_mask) | (forms[i] & ~byte_mask));
    kinds[i] = static_cast<uint8_t>((from_kinds[i] & byte_mask) | (kinds[i] & ~byte_mask));
    set[i] |= write;
  }
  return changed;
}

TV_KERNEL uint8_t any_other(const uint8_t* forms, int64_t n) {
  uint8_t any = 0;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) any |= static_cast<uint8_t>(forms[i] == kOther);
  return any;
}

// The running rows of `m`, into `into` (or'ed in, with `add`); whether any.
TV_KERNEL uint8_t running_rows(const uint8_t* status, const uint8_t* m, uint8_t* into, bool add, int64_t n) {
  uint8_t any = 0;
  if (add) {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const uint8_t run = static_cast<uint8_t>((status[i] == ChunkProgram::kEmitted) & (m[i] != 0));
      into[i] |= run;
      any |= run;
    }
  } else {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const uint8_t run = static_cast<uint8_t>((status[i] == ChunkProgram::kEmitted) & (m[i] != 0));
      into[i] = run;
      any |= run;
    }
  }
  return any;
}

// A slot's rows, as the running rows of `m` hold them now, into its
// snapshot.
TV_KERNEL void snapshot_rows(const uint8_t* status, const uint8_t* m, const double* v, const uint8_t* f,
                             const uint8_t* set, const uint8_t* k, double* sv, uint8_t* sf, uint8_t* ss, uint8_t* sk,
                             int64_t n) {
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const uint8_t run = static_cast<uint8_t>((status[i] == ChunkProgram::kEmitted) & (m[i] != 0));
    const uint8_t byte_mask = static_cast<uint8_t>(0 - run);
    const uint64_t word_mask = 0 - static_cast<uint64_t>(run);
    sv[i] = std::bit_cast<double>((std::bit_cast<uint64_t>(v[i]) & word_mask) |
                                  (std::bit_cast<uint64_t>(sv[i]) & ~word_mask));
    sf[i] = static_cast<uint8_t>((f[i] & byte_mask) | (sf[i] & ~byte_mask));
    ss[i] = static_cast<uint8_t>((set[i] & byte_mask) | (ss[i] & ~byte_mask));
    sk[i] = static_cast<uint8_t>((k[i] & byte_mask) | (sk[i] & ~byte_mask));
  }
}

// Row i's value (or byte) into `into[i * stride]`.
template <typename T>
TV_KERNEL void spread_rows(const T* from, T* into, size_t stride, int64_t n) {
  for (int64_t i = 0; i < n; ++i) into[static_cast<size_t>(i) * stride] = from[i];
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Per stride (up to 16) and block of 16 bytes that sixteen rows span:
// where each of the block's bytes comes from among the sixteen rows, and
// which of them are a row's (the rest are kept).
struct SpreadShuffles {
  alignas(16) uint8_t sources[17][16][16] = {};
  alignas(16) uint8_t rows_here[17][16][16] = {};
  constexpr SpreadShuffles() {
    for (size_t stride = 1; stride <= 16; ++stride) {
      for (size_t block = 0; block < stride; ++block) {
        for (size_t b = 0; b < 16; ++b) {
          const size_t at = block * 16 + b;
          const bool row = at % stride == 0;
          sources[stride][block][b] = row ? static_cast<uint8_t>(at / stride) : 0x80;
          rows_here[stride][block][b] = row ? 0xFF : 0x00;
        }
      }
    }
  }
};
constexpr SpreadShuffles kSpreadShuffles;

// spread_bytes() sixteen rows at a time, for strides up to 16: the stride
// blocks of 16 bytes the rows span are read, each row's byte shuffled into
// its place, the others kept, and written back. The blocks end before the
// last row's byte (so they stay within the bytes between this run's rows,
// whatever lies after them); the rows they leave go one at a time.
__attribute__((target("ssse3,sse4.1"))) static void spread_bytes_shuffled(const uint8_t* from, uint8_t* into,
                                                                           size_t stride, int64_t n) {
  const auto& sources = kSpreadShuffles.sources[stride];
  const auto& rows_here = kSpreadShuffles.rows_here[stride];
  int64_t i = 0;
  for (; i + 17 <= n; i += 16) {
    const __m128i rows = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    uint8_t* const out = into + static_cast<size_t>(i) * stride;
    for (size_t block = 0; block < stride; ++block) {
      __m128i* const at = reinterpret_cast<__m128i*>(out + block * 16);
      const __m128i placed = _mm_shuffle_epi8(rows, _mm_load_si128(reinterpret_cast<const __m128i*>(sources[block])));
      _mm_storeu_si128(at, _mm_blendv_epi8(_mm_loadu_si128(at), placed,
                                           _mm_load_si128(reinterpret_cast<const __m128i*>(rows_here[block]))));
    }
  }
  for (; i < n; ++i) into[static_cast<size_t>(i) * stride] = from[i];
}
#endif

}  // namespace

void spread_bytes(const uint8_t* from, uint8_t* into, size_t stride, int64_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool shuffles = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  if (shuffles && stride >= 2 && stride <= 16) {
    spread_bytes_shuffled(from, into, stride, n);
    return;
  }
#endif
  spread_rows(from, into, stride, n);
}

// The rows of `mask` (every row running the statements when null) for
// which the condition is not true are dropped, or, with `taken`, marked
// there as those for which it is; the rows it cannot decide go to the
// per-row path.
void ChunkRun::test(uint32_t index, const uint8_t* mask) {
  const int64_t n = rows_;
  uint8_t* const status = status_;
  statement_mask = mask;
  const Truth condition = truth(index, 0);
  const uint8_t* const t = condition.t;
  const uint8_t* const other = condition.other != nullptr ? condition.other : chunks.zeros.data();
  // Without a mask every row runs (no branch in the loops).
  const uint8_t* const m = mask != nullptr ? mask : chunks.ones.data();
  if (drop_untrue(status, m, t, other, n) != 0) clean = false;
}

// A branch's test over its pending rows: the rows it takes into `taken`,
// those left pending for the branches after it; whether any row took it,
// whether any is still pending.
std::pair<bool, bool> ChunkRun::test_branch(uint32_t index, uint8_t* pending, uint8_t* taken) {
  statement_mask = pending;
  const Truth condition = truth(index, 0);
  const uint8_t* const other = condition.other != nullptr ? condition.other : chunks.zeros.data();
  const uint8_t found = mark_taken(status_, pending, condition.t, other, taken, rows_);
  if ((found & kUndecided) != 0) clean = false;
  return {(found & kTaken) != 0, (found & kPending) != 0};
}

// `root`'s value to the slot on the rows that run the statement.
void ChunkRun::assign(uint32_t root, uint32_t slot, const uint8_t* mask) {
  const int64_t n = rows_;
  uint8_t* const status = status_;
  statement_mask = mask;
  // A text literal: its index, of kind kText. The `e` of a RETAIN name
  // assigned once: its values as computed before the statements ran.
  const uint32_t text = chunks.text_of_node[root];
  const uint32_t call = chunks.text_call_of_node[root];
  const uint32_t assigned = chunks.assigned_of_node[root];
  Lane computed;
  if (text != kNone) {
    computed = constant(static_cast<double>(text), kNumber, ChunkProgram::kText);
  } else if (call != kNone) {
    computed = text_call(call, mask);
  } else if (assigned != kNone) {
    const ChunkProgram::Retained& retained = chunks.retains[assigned];
    computed.v = retained.values.data();
    computed.f = retained.forms.data();
    computed.k = retained.kinds.data();
  } else {
    computed = value(root, 0);
  }
  double* const values = chunks.values.data() + slot * kRows;
  uint8_t* const forms = chunks.forms.data() + slot * kRows;
  uint8_t* const set = chunks.set.data() + slot * kRows;
  uint8_t* const kinds = chunks.kinds.data() + slot * kRows;
  // The value's parts per row: a constant part spread over the rows (into
  // scratch lane 0, which a constant part does not use).
  const double* from_values = computed.v;
  if (from_values == nullptr) {
    double* spread = chunks.scratch_values.data();
    std::fill(spread, spread + n, computed.c);
    from_values = spread;
  }
  const uint8_t* from_forms = computed.f;
  if (from_forms == nullptr) {
    if (computed.cf == kNumber) {
      from_forms = chunks.number_forms.data();
    } else {
      uint8_t* spread = chunks.scratch_forms.data();
      std::memset(spread, computed.cf, static_cast<size_t>(n));
      from_forms = spread;
    }
  }
  const uint8_t* from_kinds = computed.k;
  if (from_kinds == nullptr) {
    uint8_t* spread = chunks.codes.data();
    std::memset(spread, computed.ck, static_cast<size_t>(n));
    from_kinds = spread;
  }
  if (mask == nullptr && clean) {
    // Every row runs the assignment: unless a value needs the per-row
    // path, it is a copy.
    const bool other = computed.f == nullptr ? computed.cf == kOther : any_other(from_forms, n) != 0;
    if (!other) {
      if (values != from_values) std::memcpy(values, from_values, static_cast<size_t>(n) * sizeof(double));
      if (forms != from_forms) std::memcpy(forms, from_forms, static_cast<size_t>(n));
      if (kinds != from_kinds) std::memcpy(kinds, from_kinds, static_cast<size_t>(n));
      std::memset(set, 1, static_cast<size_t>(n));
      return;
    }
  }
  const uint8_t* const m = mask != nullptr ? mask : chunks.ones.data();  // no branch in the loop
  const uint8_t changed = write_rows(status, m, from_values, from_forms, from_kinds, values, forms, kinds, set, n);
  if (changed != 0) clean = false;
}

// A loop's counter set to `x` (a float, as the loop stores it) on the
// rows that run the loop.
void ChunkRun::store_counter(uint32_t slot, double x, const uint8_t* mask) {
  const int64_t n = rows_;
  double* const values = chunks.values.data() + slot * kRows;
  uint8_t* const forms = chunks.forms.data() + slot * kRows;
  uint8_t* const set = chunks.set.data() + slot * kRows;
  uint8_t* const kinds = chunks.kinds.data() + slot * kRows;
  if (mask == nullptr && clean) {
    std::fill(values, values + n, x);
    std::memset(forms, kNumber, static_cast<size_t>(n));
    std::memset(kinds, kFloat, static_cast<size_t>(n));
    std::memset(set, 1, static_cast<size_t>(n));
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (!runs(mask, i)) continue;
    values[i] = x;
    forms[i] = kNumber;
    kinds[i] = kFloat;
    set[i] = 1;
  }
}

// A SUM statement on the rows that run it: each row's increment (a
// missing one counts as 0) added, in row order, to the target's value
// where the row assigned it (a missing value counting as 0), else to the
// total the rows before it left, as the per-row path adds it; the new
// total is the target's value on the row. Each row's total, whether it ran the statement or not,
// goes to `totals`, for the driver to hand on. A row whose increment is
// neither a number nor missing goes to the per-row path: the totals after
// it are computed again once it has run.
void ChunkRun::sum(const Op& op, const uint8_t* mask) {
  const int64_t n = rows_;
  uint8_t* const status = status_;
  statement_mask = mask;
  const uint32_t variable = std::get<RuntimeNameTarget>(op.sum->target).frame_variable;
  const uint32_t slot = chunks.slot_of[variable];
  size_t index = 0;
  while (chunks.sums[index].slot != slot) ++index;
  const Lane increment = value(op.sum->increment.frame_node, 0);
  double* const values = chunks.values.data() + slot * kRows;
  uint8_t* const forms = chunks.forms.data() + slot * kRows;
  uint8_t* const set = chunks.set.data() + slot * kRows;
  uint8_t* const kinds = chunks.kinds.data() + slot * kRows;
  double* const totals = chunks.totals.data() + index * kRows;
  double total = chunks.sums[index].start;
  for (int64_t i = 0; i < n; ++i) {
    if (status[i] == ChunkProgram::kEmitted && (mask == nullptr || mask[i] != 0)) {
      const uint8_t form = increment.f != nullptr ? increment.f[i] : increment.cf;
      if (form == kOther) {
        status[i] = ChunkProgram::kPerRow;
        clean = false;
      } else {
        const double x = form == kMissing ? 0.0 : increment.v != nullptr ? increment.v[i] : increment.c;
        // An assigned value is a number or missing (write_rows sends any
        // other to the per-row path).
        const double base = set[i] == 0 ? total : forms[i] == kMissing ? 0.0 : values[i];
        total = add_in_order(base, x);
        values[i] = total;
        forms[i] = kNumber;
        kinds[i] = kFloat;
        set[i] = 1;
      }
    }
    totals[i] = total;
  }
}

namespace {

// A lane's values and forms over the chunk into `values` and `forms`
// (either may be the lane's own), a missing row's value 0.
TV_KERNEL void dense_lane(const Lane& in, double* values, uint8_t* forms, int64_t n) {
  // The lane's parts in locals: a store could otherwise change them, which
  // would keep the loops from running on vectors. (`values` may be the
  // lane's own.)
  const Lane lane = in;
  const double* const v = lane.v;
  const uint8_t* const f = lane.f;
  if (v != nullptr && f != nullptr) {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const uint8_t form = f[i];
      values[i] = form == kMissing ? 0.0 : v[i];
      forms[i] = form;
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t form = f != nullptr ? f[i] : lane.cf;
    values[i] = form == kMissing ? 0.0 : v != nullptr ? v[i] : lane.c;
    forms[i] = form;
  }
}

// A lane's kinds over the chunk into `kinds`.
void dense_kinds(const Lane& lane, uint8_t* kinds, int64_t n) {
  if (lane.k == nullptr) {
    std::memset(kinds, lane.ck, static_cast<size_t>(n));
  } else if (lane.k != kinds) {
    std::memcpy(kinds, lane.k, static_cast<size_t>(n));
  }
}

// The operands of an accumulation over the chunk, each dense: e's values
// and forms, which rows run it, and for a reset c's and v's (v's kinds
// too).
struct AccumulationOperands {
  const double* e;
  const uint8_t* e_forms;
  const uint8_t* runs;
  const double* c;
  const uint8_t* c_forms;
  const double* v;
  const uint8_t* v_forms;
  const uint8_t* v_kinds;
};

// How an accumulation combines r (x and its form) with a row's e, as the
// per-row path combines them: `+` (None, r first: a missing operand makes
// the sum missing), or the builtin's loop over its two arguments in their
// order, r first unless kEFirst (sum(): the present ones added to 0, in
// order; max() and min(): the extreme of the present ones, NaN only where
// both are NaN, missing where neither is present). The order shows only
// in the sign of a zero and the bits of a NaN, which the per-row path
// gives as it takes them.
template <ChunkBuiltin kCombined, bool kEFirst>
[[gnu::always_inline]] inline void combine(double& x, uint8_t& form, double e, uint8_t e_form) {
  if constexpr (kCombined == ChunkBuiltin::Sum) {
    double total = 0.0;
    if constexpr (kEFirst) {
      if (e_form == kNumber) total = ordered_add(total, e);
      if (form == kNumber) total = ordered_add(total, x);
    } else {
      if (form == kNumber) total = ordered_add(total, x);
      if (e_form == kNumber) total = ordered_add(total, e);
    }
    x = total;
    form = kNumber;
  } else if constexpr (kCombined == ChunkBuiltin::Max || kCombined == ChunkBuiltin::Min) {
    numeric_kernels::Extreme<kCombined == ChunkBuiltin::Max> best;
    if constexpr (kEFirst) {
      if (e_form == kNumber) best.add(e);
      if (form == kNumber) best.add(x);
    } else {
      if (form == kNumber) best.add(x);
      if (e_form == kNumber) best.add(e);
    }
    x = best.any_present ? best.result() : 0.0;
    form = best.any_present ? kNumber : kMissing;
  } else {
    const bool missing = (form == kMissing) | (e_form == kMissing);
    x = missing ? 0.0 : add_in_order(x, e);
    form = missing ? kMissing : kNumber;
  }
}

// The pass of ChunkRun::accumulate, with the combination and the reset's
// comparison `compare` (1 or 0, or -1 where the per-row path decides)
// fixed in the loop: each pass a function of its own, so that its loop
// keeps r and the pointers in registers whichever way it combines.
template <bool kResets, ChunkBuiltin kCombined, bool kEFirst, typename Compare>
[[gnu::noinline]] bool accumulate_rows(const AccumulationOperands operands, double* values, uint8_t* forms,
                                       uint8_t* set, uint8_t* kinds, uint8_t* status, double& carried,
                                       uint8_t& carried_form, uint8_t& carried_kind, int64_t n, Compare compare) {
  // r and the operands in locals over the loop (the stores to the slot's
  // bytes could reach what a reference points at, which would then be
  // read again from memory on every row).
  const AccumulationOperands in = operands;
  double x = carried;
  uint8_t form = carried_form, kind = carried_kind;
  bool left = false;
  for (int64_t i = 0; i < n; ++i) {
    if (set[i] != 0) {
      x = values[i];
      form = forms[i];
      kind = kinds[i];
    }
    if (in.runs[i] != 0) {
      const uint8_t f = in.e_forms[i];
      if (f == kOther) [[unlikely]] {
        status[i] = ChunkProgram::kPerRow;
        left = true;
      } else {
        combine<kCombined, kEFirst>(x, form, in.e[i], f);
        kind = kFloat;
        if constexpr (kResets) {
          // `IF r op c THEN r = v;`, a missing value compared as 0.
          const int truth = in.c_forms[i] == kOther ? -1 : compare(x, in.c[i]);
          if (truth != 0) {
            const uint8_t vf = in.v_forms[i];
            if (truth < 0 || vf == kOther) [[unlikely]] {
              status[i] = ChunkProgram::kPerRow;
              left = true;
            } else {
              x = in.v[i];
              form = vf;
              kind = in.v_kinds[i];
            }
          }
        }
      }
    }
    values[i] = x;
    forms[i] = form;
    kinds[i] = kind;
    set[i] = 1;
  }
  carried = x;
  carried_form = form;
  carried_kind = kind;
  return left;
}

// The reset's comparison of r with c as compare_plain() makes it, with its
// operator and r's side fixed for the pass.
template <BinaryOperator kOp, bool kRight>
[[gnu::always_inline]] inline int reset_truth(double r, double c) {
  return kRight ? compare_plain(kOp, c, r) : compare_plain(kOp, r, c);
}

template <bool kRight, typename Pass>
bool with_reset_comparison(BinaryOperator op, const Pass& pass) {
  switch (op) {
    case BinaryOperator::Greater:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::Greater, kRight>(r, c); });
    case BinaryOperator::GreaterEqual:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::GreaterEqual, kRight>(r, c); });
    case BinaryOperator::Less:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::Less, kRight>(r, c); });
    case BinaryOperator::LessEqual:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::LessEqual, kRight>(r, c); });
    case BinaryOperator::Equal:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::Equal, kRight>(r, c); });
    default:  // the compiler takes comparisons only
      return pass([](double r, double c) { return reset_truth<BinaryOperator::NotEqual, kRight>(r, c); });
  }
}

// `pass(combination, e first)` with the accumulation's way of combining
// as constants.
template <typename Pass>
bool with_combination(const ChunkProgram::Retained& retained, const Pass& pass) {
  const auto in_order = [&](auto combined) {
    if (retained.name_second) return pass(combined, std::true_type{});
    return pass(combined, std::false_type{});
  };
  switch (retained.combined) {
    case ChunkBuiltin::Sum: return in_order(std::integral_constant<ChunkBuiltin, ChunkBuiltin::Sum>{});
    case ChunkBuiltin::Max: return in_order(std::integral_constant<ChunkBuiltin, ChunkBuiltin::Max>{});
    case ChunkBuiltin::Min: return in_order(std::integral_constant<ChunkBuiltin, ChunkBuiltin::Min>{});
    default: return pass(std::integral_constant<ChunkBuiltin, ChunkBuiltin::None>{}, std::false_type{});
  }
}

}  // namespace

// The accumulation `r = r + e` (or sum(), max() or min() of r and e) of a
// RETAIN name on the rows that run it (a null mask: none does), in row
// order: each such row combines r, as the row assigned it or, unassigned,
// as the row before left it, with e; every other
// row keeps r as it assigned it or as the row before left it. Every row's
// r is in the slot afterwards, set: what the output shows and what the
// next row starts from. A row whose e is neither a number nor missing
// goes to the per-row path (the rows after it are computed again once it
// has run).
void ChunkRun::accumulate(uint32_t index, uint32_t root, const uint8_t* mask, bool any) {
  const int64_t n = rows_;
  uint8_t* const status = status_;
  ChunkProgram::Retained& retained = chunks.retains[index];
  retained.scanned = true;
  const uint32_t slot = retained.slot;
  double* const values = chunks.values.data() + slot * kRows;
  uint8_t* const forms = chunks.forms.data() + slot * kRows;
  uint8_t* const set = chunks.set.data() + slot * kRows;
  uint8_t* const kinds = chunks.kinds.data() + slot * kRows;
  double x = retained.start;
  uint8_t form = retained.start_form, kind = retained.start_kind;
  if (retained.late_value != kNone) {
    // A row still running that will assign r after the accumulation hands
    // the next row v, unless that row writes r itself before it.
    const uint8_t* const late = retained.runs.data();
    const double* const late_values = retained.values.data();
    const uint8_t* const late_forms = retained.forms.data();
    const uint8_t* const late_kinds = retained.kinds.data();
    for (int64_t i = 0; i + 1 < n; ++i) {
      if (late[i] == 0 || status[i] != ChunkProgram::kEmitted || set[i + 1] != 0) continue;
      values[i + 1] = late_values[i];
      forms[i + 1] = late_forms[i];
      kinds[i + 1] = late_kinds[i];
      set[i + 1] = 1;
    }
  }
  // The operands, dense in the scratch lanes they were computed in (and
  // which rows run the statement in `codes`).
  AccumulationOperands in{};
  double* const e = chunks.scratch_values.data();
  uint8_t* const e_forms = chunks.scratch_forms.data();
  if (any) {
    const Node& combination = step.nodes[root];
    const uint32_t increment = retained.combined == ChunkBuiltin::None ? combination.b
                               : combination.arguments[retained.name_second ? 0 : 1];
    dense_lane(value(increment, 0), e, e_forms, n);
  } else {
    std::memset(e_forms, kMissing, static_cast<size_t>(n));
  }
  in.e = e;
  in.e_forms = e_forms;
  const bool resets = any && retained.reset != kNone;
  // Which rows run it (after the operands: nothing computing them uses
  // `codes`).
  const auto mark_runs = [&] {
    uint8_t* const runs = chunks.codes.data();
    if (any) {
      running_rows(status, mask, runs, false, n);
    } else {
      std::memset(runs, 0, static_cast<size_t>(n));
    }
    in.runs = runs;
  };
  bool left = false;
  if (!resets) {
    mark_runs();
    left = with_combination(retained, [&](auto combined, auto e_first) {
      return accumulate_rows<false, decltype(combined)::value, decltype(e_first)::value>(
          in, values, forms, set, kinds, status, x, form, kind, n, [](double, double) { return 0; });
    });
  } else {
    const Node& condition = step.nodes[retained.reset];
    double* const c = chunks.scratch_values.data() + retained.compared_level * kRows;
    uint8_t* const c_forms = chunks.scratch_forms.data() + retained.compared_level * kRows;
    dense_lane(value(retained.reset_right ? condition.a : condition.b, retained.compared_level), c, c_forms, n);
    double* const v = chunks.scratch_values.data() + retained.value_level * kRows;
    uint8_t* const v_forms = chunks.scratch_forms.data() + retained.value_level * kRows;
    uint8_t* const v_kinds = chunks.scratch_truths.data() + retained.value_level * kRows;
    const Lane assigned = value(retained.reset_value, retained.value_level);
    dense_kinds(assigned, v_kinds, n);
    dense_lane(assigned, v, v_forms, n);
    mark_runs();
    in.c = c;
    in.c_forms = c_forms;
    in.v = v;
    in.v_forms = v_forms;
    in.v_kinds = v_kinds;
    // r compared on the side it is written, a missing r as 0 (a missing
    // sum is 0 in the pass).
    const auto pass = [&](auto compare) {
      return with_combination(retained, [&](auto combined, auto e_first) {
        return accumulate_rows<true, decltype(combined)::value, decltype(e_first)::value>(
            in, values, forms, set, kinds, status, x, form, kind, n, compare);
      });
    };
    left = retained.reset_right ? with_reset_comparison<true>(condition.binary, pass)
                                : with_reset_comparison<false>(condition.binary, pass);
  }
  if (left) clean = false;
}

// The rows of the chunk that take branch `branch` of IF chain `chain`, as
// far as its conditions tell before the statements run (every row of the
// chunk still running), into `runs`.
void ChunkRun::branch_rows(const Op* chain, uint32_t branch, uint8_t* runs) {
  const int64_t n = rows_;
  const uint8_t* const status = status_;
  statement_mask = nullptr;
  running_rows(status, chunks.ones.data(), runs, false, n);
  if (chain == nullptr) return;
  for (uint32_t b = 0; b <= branch; ++b) {
    const uint32_t condition = chain->branches[b].condition;
    if (condition == kNone) continue;  // ELSE: every row still pending
    const Truth truth_here = truth(condition, 0);
    const uint8_t* const t = truth_here.t;
    const uint8_t* const other = truth_here.other != nullptr ? truth_here.other : chunks.zeros.data();
    const uint8_t taken = static_cast<uint8_t>(b == branch);
    for (int64_t i = 0; i < n; ++i)
      runs[i] &= static_cast<uint8_t>(((t[i] != 0) == (taken != 0)) & (other[i] == 0));
  }
}

// A value computed before the statements, dense in a Retained's buffers.
void ChunkRun::keep_value(ChunkProgram::Retained& retained, uint32_t node) {
  const int64_t n = rows_;
  const Lane e = value(node, 0);
  dense_kinds(e, retained.kinds.data(), n);
  dense_lane(e, retained.values.data(), retained.forms.data(), n);
}

// A RETAIN name's plain assignment after its accumulation (see
// ChunkProgram::Retained::late_value): the rows that will run it and v.
// A row that the assignment's condition cannot decide runs its branch
// nowhere here: it goes to the per-row path when the chain runs.
void ChunkRun::late_reset_rows(ChunkProgram::Retained& retained) {
  branch_rows(retained.late_chain, retained.late_branch, retained.runs.data());
  keep_value(retained, retained.late_value);
}

// A RETAIN name assigned once (`r = e`, see ChunkProgram::Retained): e
// over the chunk, kept for the assignment, and on each row the value r
// starts with: the e of the last row before it that ran the assignment
// (every row the step's WHERE kept, or, in a branch of an IF chain, those
// of them that take the branch), or the value the chunk started with. A
// row whose condition the chunk cannot decide goes to the per-row path
// when the chain runs; the rows after it are computed again.
void ChunkRun::carry_assigned(ChunkProgram::Retained& retained) {
  const int64_t n = rows_;
  uint8_t* const runs = retained.runs.data();
  branch_rows(retained.chain, retained.branch, runs);
  // e kept dense for the assignment.
  keep_value(retained, retained.assigned);
  const double* const kept_values = retained.values.data();
  const uint8_t* const kept_forms = retained.forms.data();
  const uint8_t* const kept_kinds = retained.kinds.data();
  const size_t at = retained.slot * kRows;
  double* const values = chunks.values.data() + at;
  uint8_t* const forms = chunks.forms.data() + at;
  uint8_t* const set = chunks.set.data() + at;
  uint8_t* const kinds = chunks.kinds.data() + at;
  double x = retained.start;
  uint8_t form = retained.start_form, kind = retained.start_kind;
  for (int64_t i = 0; i < n; ++i) {
    values[i] = x;
    forms[i] = form;
    kinds[i] = kind;
    set[i] = 1;
    const double e_value = kept_values[i];
    const uint8_t e_form = kept_forms[i];
    const uint8_t e_kind = kept_kinds[i];
    // Without a branch: the rows that run it cannot be predicted.
    const bool runs_it = runs[i] != 0;
    x = runs_it ? e_value : x;
    form = runs_it ? e_form : form;
    kind = runs_it ? e_kind : kind;
  }
}

// Whether a block holds the accumulation of a RETAIN name, which runs over
// the chunk even where no row takes the block.
static bool holds_accumulation(const ChunkProgram& chunks, const Block& body) {
  for (const Op& op : body) {
    if (op.kind == Op::Kind::Assign && op.root != kNone && chunks.retained_of_node[op.root] != kNone) return true;
    if (op.kind == Op::Kind::Chain)
      for (const Branch& branch : op.branches)
        if (holds_accumulation(chunks, branch.body)) return true;
  }
  return false;
}

// An OUTPUT: the rows that run it reach its targets, each of which keeps
// the slots a later statement may write as they are now (a repeated
// target at the positions of this run of an OUTPUT to it).
void ChunkRun::output(const Op& op, const uint8_t* mask) {
  const int64_t n = rows_;
  const uint8_t* const status = status_;
  const uint8_t* const m = mask != nullptr ? mask : chunks.ones.data();
  for (uint32_t plan : step.outputs[op.output->frame_output].plans) {
    ChunkProgram::Target& target = chunks.targets[chunks.target_of_plan[plan]];
    if (target.repeated()) {
      if (target.reaches_run == target.reaches) {  // more runs than the compiler counted
        every_row_per_row();
        return;
      }
      repeated_output(target, m);
      continue;
    }
    uint8_t* const reached = chunks.reached.data() + chunks.marks_at(target);
    running_rows(status, m, reached, true, n);
    if (target.snapshots == 0) continue;
    for (size_t s = 0; s < target.snapshot_of.size(); ++s) {
      if (target.snapshot_of[s] == kNone) continue;
      const size_t to = chunks.snapshot_at(target, target.snapshot_of[s]);
      const size_t from = s * kRows;
      double* const sv = chunks.snapshot_values.data() + to;
      uint8_t* const sf = chunks.snapshot_forms.data() + to;
      uint8_t* const ss = chunks.snapshot_set.data() + to;
      uint8_t* const sk = chunks.snapshot_kinds.data() + to;
      const double* const v = chunks.values.data() + from;
      const uint8_t* const f = chunks.forms.data() + from;
      const uint8_t* const set = chunks.set.data() + from;
      const uint8_t* const k = chunks.kinds.data() + from;
      snapshot_rows(status, m, v, f, set, k, sv, sf, ss, sk, n);
    }
  }
}

// The same for a repeated target: the running rows marked, and the slots
// kept, at their positions of this run (every row's: the positions of
// rows not marked are never read).
void ChunkRun::repeated_output(ChunkProgram::Target& target, const uint8_t* m) {
  const int64_t n = rows_;
  const uint8_t* const status = status_;
  const size_t reaches = target.reaches;
  const size_t run = target.reaches_run++;
  // The running rows side by side first (a loop that vectorises), then
  // to their places.
  uint8_t running[kRows];
  running_rows(status, m, running, false, n);
  spread_bytes(running, chunks.reached.data() + chunks.marks_at(target) + run, reaches, n);
  for (size_t s = 0; s < target.snapshot_of.size(); ++s) {
    if (target.snapshot_of[s] == kNone) continue;
    const size_t to = chunks.snapshot_at(target, target.snapshot_of[s]) + run;
    const size_t from = s * kRows;
    spread_rows(chunks.values.data() + from, chunks.snapshot_values.data() + to, reaches, n);
    spread_bytes(chunks.forms.data() + from, chunks.snapshot_forms.data() + to, reaches, n);
    spread_bytes(chunks.set.data() + from, chunks.snapshot_set.data() + to, reaches, n);
    spread_bytes(chunks.kinds.data() + from, chunks.snapshot_kinds.data() + to, reaches, n);
  }
}

void ChunkRun::block(const Block& body, const uint8_t* mask, size_t level) {
  const int64_t n = rows_;
  uint8_t* const status = status_;
  for (const Op& op : body) {
    switch (op.kind) {
      case Op::Kind::Assign:
        if (chunks.retained_of_node[op.root] != kNone) {
          accumulate(chunks.retained_of_node[op.root], op.root, mask != nullptr ? mask : chunks.ones.data(), true);
        } else {
          assign(op.root, chunks.slot_of[op.target], mask);
        }
        break;
      case Op::Kind::AssignElement: assign(op.root, element_slot(op.target), mask); break;
      case Op::Kind::Subset: test(op.condition, mask); break;
      case Op::Kind::Delete:
        for (int64_t i = 0; i < n; ++i) {
          if (runs(mask, i)) {
            status[i] = ChunkProgram::kDropped;
            clean = false;
          }
        }
        break;
      case Op::Kind::Output: output(op, mask); break;
      case Op::Kind::Sum: sum(op, mask); break;
      case Op::Kind::Chain: {
        // A RETAIN name's reset, which its accumulation ran.
        if (op.branches.front().condition != kNone && chunks.reset_of_node[op.branches.front().condition]) break;
        uint8_t* const pending = chunks.masks.data() + 2 * level * kRows;
        uint8_t* const taken = pending + kRows;
        const uint8_t* const m = mask != nullptr ? mask : chunks.ones.data();
        uint8_t any_pending = running_rows(status, m, pending, false, n);
        bool any = any_pending != 0;
        for (const Branch& branch : op.branches) {
          if (!any) {
            // No row left for this branch: an accumulation in it still
            // carries r over the rows.
            if (holds_accumulation(chunks, branch.body)) {
              std::memset(taken, 0, static_cast<size_t>(n));
              block(branch.body, taken, level + 1);
            }
            continue;
          }
          if (branch.condition == kNone) {
            // ELSE takes the rows still pending, as they are (some row
            // is); none is left for a branch after it.
            block(branch.body, pending, level + 1);
            any = false;
            continue;
          }
          const auto [any_taken, still] = test_branch(branch.condition, pending, taken);
          any = still;
          if (any_taken || holds_accumulation(chunks, branch.body)) block(branch.body, taken, level + 1);
        }
        break;
      }
      case Op::Kind::Loop: {
        ChunkProgram::Loop& loop = chunks.loops[op.chunk_loop];
        if (loop.last < loop.first) break;
        for (int64_t k = loop.first;; ++k) {
          // Once every row has left (deleted, or gone to the per-row
          // path), the iterations left have nothing to do.
          if (!clean) {
            bool any = false;
            for (int64_t i = 0; i < n && !any; ++i) any = runs(mask, i);
            if (!any) break;
          }
          loop.current = k;
          store_counter(loop.counter, static_cast<double>(k), mask);
          block(op.body, mask, level);
          if (k == loop.last) break;
          if (interrupts != nullptr && interrupts->poll(static_cast<uint64_t>(n))) {
            every_row_per_row();
            break;
          }
        }
        break;
      }
      case Op::Kind::Array: {
        // The definition becomes current as define_array() makes it.
        bool any = false;
        for (int64_t i = 0; i < n; ++i) any |= runs(mask, i);
        ArrayName& array = step.arrays[op.target];
        if (!any || array.current == op.root) break;
        const ArrayDefinition& definition = step.array_definitions[op.root];
        array.current = op.root;
        array.slots = definition.slots.data();
        array.size = definition.slots.size();
        array.bound = static_cast<double>(array.size) + 1.0;
        break;
      }
      case Op::Kind::Stop:
      case Op::Kind::Fail:
      case Op::Kind::ExactChain:
      case Op::Kind::Special: break;  // never in a chunked program
    }
  }
}

}  // namespace chunk

// A source column of dictionary-encoded texts (each entry a text or
// missing) as the decoder gives it in this batch (decoded here where
// nothing did yet, as the output would decode it); null for any other.
static const DecodedColumn* text_dictionary(FrameStep& step, Variable& v) {
  if (v.direct != SourceReadCache::Kind::Decode) return nullptr;
  if (v.column == nullptr) {
    Result<const DecodedColumn*> decoded = decoded_column_at(*step.layout->source->cursor->view, step.batch, v.slot);
    if (!decoded.ok()) return nullptr;
    v.column = decoded.value();
  }
  const DecodedColumn& column = *v.column;
  if (column.form != CellForm::Dictionary || column.entries->form != CellForm::Materialized) return nullptr;
  for (const RuntimeValue& entry : column.entries->materialized)
    if (!entry.is_null() && entry.kind() != ValueKind::Text) return nullptr;
  return &column;
}

// A plain text column (its texts valid UTF-8), read from its buffers.
static ChunkProgram::Column text_column(const arrow_c::ArrayData& array) {
  ChunkProgram::Column column;
  column.kind = array.type->id == arrow_c::TypeId::LargeUtf8 ? ChunkProgram::Column::Kind::LargeText
                                                             : ChunkProgram::Column::Kind::Text;
  column.validity = array.validity();
  const arrow_c::TextBuffers texts = arrow_c::TextBuffers::of(array);
  column.values = texts.offsets;
  column.bytes = texts.bytes;
  column.offset = array.offset;
  column.text = &array;
  return column;
}

// Whether the BY comparisons of this batch's rows (each row against the
// row before and the row after it, across the batch's edges too) may fail,
// where no statement reads the flags and the chunks would not compute
// them: the rows must still fail where the per-row path's comparison does.
// Two neighbours of one column compare without failing unless one of them
// is missing and the other is an integer beyond 2^53 or a value of a kind
// that compares only with its own (a raw time, a decimal, anything other
// than numbers, texts and dates): only such a pair sends the batch to the
// per-row path, which fails on its row.
static bool by_comparisons_may_fail(const FrameStep& step) {
  const SourceView& view = *step.source_view;
  const uint64_t batch_first = view.batch_starts[step.batch];
  const uint64_t lo = batch_first == 0 ? 0 : batch_first - 1;
  const uint64_t hi = std::min<uint64_t>(step.batch_end + 1, view.row_count);
  for (const FrameStep::ByFlags& flags : step.by) {
    if (!flags.failure.empty()) return true;
    if (flags.here_automatic != kNone) continue;  // an automatic value: a number or a truth value
    const Variable& v = step.variables[flags.variable];
    if (v.base == VarState::Failing) return true;
    if (v.base != VarState::Source || v.nested) continue;
    enum class Risk { None, WideIntegers, AnyMissing, Always };
    // The batches rows lo .. hi - 1 lie in: this one and its neighbours.
    const size_t from = step.batch == 0 ? 0 : step.batch - 1;
    const size_t to = std::min(step.batch + 2, view.batches.size());
    const auto risk_of = [&](size_t b) {
      const arrow_c::DataType* type = view.batches[b].columns[v.slot]->type.get();
      // A dictionary's values decide; one of risky values (missing also
      // where an entry is) goes row by row.
      const bool dictionary = type->id == arrow_c::TypeId::Dictionary;
      if (dictionary) type = type->value_type.get();
      switch (type->id) {
        case arrow_c::TypeId::Null:
        case arrow_c::TypeId::Boolean:
        case arrow_c::TypeId::Int8:
        case arrow_c::TypeId::Int16:
        case arrow_c::TypeId::Int32:
        case arrow_c::TypeId::UInt8:
        case arrow_c::TypeId::UInt16:
        case arrow_c::TypeId::UInt32:
        case arrow_c::TypeId::Float32:
        case arrow_c::TypeId::Float64:
        case arrow_c::TypeId::Utf8:
        case arrow_c::TypeId::LargeUtf8:
        case arrow_c::TypeId::Date32:
        case arrow_c::TypeId::Date64: return Risk::None;
        case arrow_c::TypeId::Int64:
        case arrow_c::TypeId::UInt64: return dictionary ? Risk::Always : Risk::WideIntegers;
        default: return dictionary ? Risk::Always : Risk::AnyMissing;
      }
    };
    bool any_missing = false, risky = false;
    for (size_t b = from; b < to; ++b) {
      const Risk risk = risk_of(b);
      if (risk == Risk::Always) return true;
      risky |= risk != Risk::None;
      any_missing |= view.batches[b].columns[v.slot]->validity() != nullptr;
      if (risk == Risk::AnyMissing && view.batches[b].columns[v.slot]->validity() != nullptr) return true;
    }
    if (!risky || !any_missing) continue;
    // Row by row over the edges' rows too: whether each is present, and
    // whether it is an integer beyond 2^53 (or a value of another risky
    // kind).
    const auto look = [&](uint64_t row, bool& present, bool& wide) {
      size_t b = step.batch;
      if (row < batch_first) b = step.batch - 1;
      else if (row >= step.batch_end) b = step.batch + 1;
      const arrow_c::ArrayData& array = *view.batches[b].columns[v.slot];
      const int64_t i = array.offset + static_cast<int64_t>(row - view.batch_starts[b]);
      const uint8_t* const validity = array.validity();
      present = validity == nullptr || arrow_c::bit_is_set(validity, i);
      wide = false;
      if (!present) return;
      constexpr uint64_t kLimit = static_cast<uint64_t>(kExactIntegerLimit);
      switch (risk_of(b)) {
        case Risk::None: return;
        case Risk::AnyMissing:
        case Risk::Always: wide = true; return;
        case Risk::WideIntegers: break;
      }
      const uint64_t bits = arrow_c::load<uint64_t>(array.buffers[1], i);
      wide = array.type->id == arrow_c::TypeId::Int64 ? bits + kLimit > 2 * kLimit : bits > kLimit;
    };
    bool present_before = false, wide_before = false;
    look(lo, present_before, wide_before);
    for (uint64_t row = lo + 1; row < hi; ++row) {
      bool present = false, wide = false;
      look(row, present, wide);
      if (present != present_before && (wide || wide_before)) return true;
      present_before = present;
      wide_before = wide;
    }
  }
  return false;
}

void FrameRunner::enter_chunk_batch() {
  ChunkProgram& chunks = step.chunks;
  chunks.start = chunks.end = 0;
  chunks.span = kRows;
  chunks.row_by_row_until = 0;
  chunks.dense = 0;
  chunks.stalls = 0;
  chunks.active = false;
  if (!chunks.enabled) return;
  if (step.batch == 0) {
    for (size_t t = 0; t < chunks.targets.size(); ++t)
      chunks.reserved[t].assign(step.layout->targets[chunks.targets[t].plan].columns.size(), 0);
  }
  if (!step.layout->failure.empty()) return;
  for (const ChunkProgram::Retained& retained : chunks.retains)
    if (step.variables[retained.variable].base != VarState::Placeholder) return;
  // Each lag() call's queue, made once (it stays where it is).
  for (ChunkProgram::Lag& lag : chunks.lags) {
    if (lag.queue == nullptr) lag.queue = find_lag_queue(state.lag_queues, lag.distance);
    if (lag.queue == nullptr) return;
    step.calls[lag.site].queue = lag.queue;
  }
  // A format's name among a text call's arguments reads as its text only
  // where no column of the source binds it.
  for (const uint32_t variable : chunks.fallback_names)
    if (step.variables[variable].base != VarState::Unbound) return;
  // BY flags read from the batch's int64 and float64 columns only; flags
  // no statement reads are not computed, where comparing them cannot fail.
  if (chunks.reads_by_flags) {
    for (const FrameStep::ByFlags& flags : step.by)
      if (flags.column.kind == NumericColumn::Kind::None) return;
  } else if (!step.by.empty() && by_comparisons_may_fail(step)) {
    return;
  }
  const size_t layout = static_cast<size_t>(step.layout - step.layouts.data());
  for (const ChunkProgram::Target& target : chunks.targets) {
    // A target whose WHERE= the chunk does not test here, or one whose
    // columns the general way appends (or a column that fails to decode
    // in this batch, which fails the row that emits it): the per-row path
    // gives them.
    if (!target.where_chunked[layout]) return;
    const TargetColumns& columns = step.layout->targets[target.plan];
    if (columns.special) return;
    for (uint32_t variable : columns.variables)
      if (variable != kNone && step.variables[variable].base == VarState::Failing) return;
  }
  for (size_t s = 0; s < chunks.slots.size(); ++s) {
    const Variable& v = step.variables[chunks.slots[s].variable];
    ChunkProgram::Column& column = chunks.columns[s];
    column = ChunkProgram::Column();
    // A SUM target that a source column binds starts each row as the
    // column's cell, not as the total: row by row. So does a RETAIN name.
    if (chunks.slots[s].sum_target && v.base != VarState::Placeholder) return;
    if (chunks.slots[s].text_read) {
      // Compared as text: only a plain text column (its texts valid
      // UTF-8, read from its buffers), or a dictionary-encoded one whose
      // entries are texts or missing, that no expression reads as a
      // number; any other binding runs row by row.
      if (v.base != VarState::Source || v.nested || chunks.slots[s].read || chunks.slots[s].presence_read ||
          chunks.slots[s].year_read)
        return;
      if (v.text == nullptr) {
        const DecodedColumn* const dictionary = text_dictionary(step, step.variables[chunks.slots[s].variable]);
        if (dictionary == nullptr) return;
        column.kind = ChunkProgram::Column::Kind::Dictionary;
        column.dictionary = dictionary;
        continue;
      }
      column = text_column(*v.text);
      continue;
    }
    switch (v.base) {
      case VarState::Source: {
        const ChunkProgram::Slot& slot = chunks.slots[s];
        ChunkProgram::Column::Kind kind =
            v.text == nullptr && !v.nested ? loaded_kind(v.column) : ChunkProgram::Column::Kind::Other;
        // A date32 column that only missing() and year() read, as days.
        if (kind == ChunkProgram::Column::Kind::Other && v.text == nullptr && !v.nested && v.column != nullptr &&
            v.column->form == CellForm::Date32 && !slot.read && !slot.written)
          kind = ChunkProgram::Column::Kind::Date32;
        if (kind == ChunkProgram::Column::Kind::Other) {
          if (slot.read || slot.presence_read || slot.year_read) return;  // the per-row path reads it
          column.kind = ChunkProgram::Column::Kind::Other;
          break;
        }
        column.kind = kind;
        column.validity = v.column->validity;
        column.values = v.column->values;
        column.offset = v.column->offset;
        break;
      }
      case VarState::Placeholder: column.kind = ChunkProgram::Column::Kind::Missing; break;
      case VarState::Failing: return;  // read row by row, where it fails
      case VarState::Unbound:
      case VarState::Written: column.kind = ChunkProgram::Column::Kind::Unbound; break;
    }
    // A text call's argument: a source column's cells, as read_source()
    // reads them (a text column from its buffers, any other from its
    // decoded column); any other binding runs row by row.
    if (chunks.slots[s].cell_read && chunks.slots[s].written) {
      // Its slot holds its value on every row: missing until a statement
      // writes it (a source column's cell would not be a number's).
      if (v.base == VarState::Source) return;
    } else if (chunks.slots[s].cell_read && !chunks.slots[s].text_read) {
      if (v.base != VarState::Source || v.nested) return;
      if (v.text != nullptr) {
        if (chunks.slots[s].read || chunks.slots[s].presence_read || chunks.slots[s].year_read) return;
        column = text_column(*v.text);
        continue;
      }
      Variable& cells = step.variables[chunks.slots[s].variable];
      if (cells.column == nullptr) {
        Result<const DecodedColumn*> decoded =
            decoded_column_at(*step.layout->source->cursor->view, step.batch, cells.slot);
        if (!decoded.ok()) return;
        cells.column = decoded.value();
      }
      column.cells = cells.column;
    }
  }
  // lead() and shift() of a name: the column each reads in this batch (a
  // name the source does not have gives the default on every row); one
  // read through its builtin, or of a column the chunk does not load, is
  // read row by row.
  for (size_t k = 0; k < chunks.other_row_columns.size(); ++k) {
    const OtherRowSite& site = step.other_rows[k];
    ChunkProgram::Column& column = chunks.other_row_columns[k];
    column = ChunkProgram::Column();
    if (site.read == OtherRowSite::Read::Fallback) continue;
    if (site.read != OtherRowSite::Read::Column || site.text != nullptr) return;
    column.kind = loaded_kind(site.column);
    if (column.kind == ChunkProgram::Column::Kind::Other) return;
    column.validity = site.column->validity;
    column.values = site.column->values;
    column.offset = site.column->offset;
  }
  chunks.active = true;
}

// The FIRST. and LAST. flags of each BY variable over rows [first, first +
// n) of the batch, as set_by_flags() sets them: a row's value against the
// row before and the row after it, by plain_equal's rule. The source's
// first row is FIRST., its last LAST.; a row whose neighbour is in another
// batch, or that the rule leaves to the general comparison (a missing
// value beside a present one), goes to the per-row path.
static void set_flags_by_rows(FrameStep& step, int64_t first, int64_t n, uint8_t* status) {
  ChunkProgram& chunks = step.chunks;
  const SourceView& view = *step.source_view;
  const int64_t batch_first = static_cast<int64_t>(view.batch_starts[step.batch]);
  const int64_t batch_rows = static_cast<int64_t>(step.batch_end) - batch_first;
  const int64_t source_rows = static_cast<int64_t>(view.row_count);
  // same[i]: rows first + i - 1 and first + i compared (i in [0, n]):
  // 1 or 0, or -1 where the per-row path decides.
  int8_t same[kRows + 1];
  // The rows inside the batch are same[from, to]; the others are its edges
  // (row 0 and row batch_rows, where the chunk reaches them).
  const int64_t from = std::max<int64_t>(1 - first, 0);
  const int64_t to = std::min<int64_t>(n, batch_rows - 1 - first);
  // At an edge: before the source's first row or after its last a group
  // ends; elsewhere the neighbour is in another batch.
  const auto edge = [&](int64_t i) -> int8_t {
    const int64_t row = batch_first + first + i;
    return row == 0 || row == source_rows ? 0 : -1;
  };
  for (size_t k = 0; k < step.by.size(); ++k) {
    const NumericColumn& column = step.by[k].column;
    for (int64_t i = 0; i < from; ++i) same[i] = edge(i);
    for (int64_t i = std::max(to + 1, from); i <= n; ++i) same[i] = edge(i);
    if (column.validity != nullptr) {
      for (int64_t i = from; i <= to; ++i) same[i] = static_cast<int8_t>(column.same(first + i - 1, first + i));
    } else if (column.kind == NumericColumn::Kind::Int64) {
      // Without missing values: at once.
      const int64_t base = column.offset + first;
      for (int64_t i = from; i <= to; ++i)
        same[i] = static_cast<int8_t>(arrow_c::load<int64_t>(column.values, base + i - 1) ==
                                      arrow_c::load<int64_t>(column.values, base + i));
    } else {
      const int64_t base = column.offset + first;
      for (int64_t i = from; i <= to; ++i)
        same[i] = static_cast<int8_t>(std::fabs(arrow_c::load<double>(column.values, base + i - 1) -
                                                arrow_c::load<double>(column.values, base + i)) < kEqualityTolerance);
    }
    double* const first_flags = chunks.by_flags.data() + 2 * k * kRows;
    double* const last_flags = first_flags + kRows;
    // Without branches: a group's edges cannot be predicted.
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const int8_t before = same[i], after = same[i + 1];
      first_flags[i] = static_cast<double>(before == 0);
      last_flags[i] = static_cast<double>(after == 0);
      const uint8_t undecided = static_cast<uint8_t>(0 - static_cast<uint8_t>((before | after) < 0));
      status[i] = static_cast<uint8_t>((ChunkProgram::kPerRow & undecided) | (status[i] & ~undecided));
    }
  }
}

// A RETAIN name's value as the per-row path left it (in place where it
// carries it, else saved), as a slot's row holds one; false for a value no
// slot holds.
static bool retained_start(FrameStep& step, ChunkProgram::Retained& retained) {
  const Variable& v = step.variables[retained.variable];
  const std::optional<RuntimeValue>& saved = step.retained[retained.entries.front()];
  const RuntimeValue* value = v.carried ? &v.value : saved ? &*saved : nullptr;
  return lane_value_of(value, retained.start, retained.start_form, retained.start_kind);
}

// The values a lag() call's queue holds, oldest first, as the chunk starts
// from them; false where one is a value no slot holds.
static bool lag_start(ChunkProgram::Lag& lag) {
  lag.evaluated = false;
  lag.held = 0;
  const LagQueue& queue = *lag.queue;
  const size_t size = queue.slots.size();
  for (size_t k = 0; k < size; ++k) {
    // A full queue's oldest value is the one the next push hands out.
    const RuntimeValue& value = queue.slots[size == lag.distance ? (queue.oldest + k) % size : k];
    if (!lane_value_of(&value, lag.values[k], lag.forms[k], lag.kinds[k])) return false;
  }
  lag.held = size;
  return true;
}

// Runs the statements over rows [first, first + n) of the batch.
static void compute_chunk(FrameStep& step, ExecutionState& state, InterruptPoll& interrupts, int64_t first,
                          int64_t n) {
  ChunkProgram& chunks = step.chunks;
  chunks.start = first;
  chunks.end = first + n;
  for (size_t s = 0; s < chunks.slots.size(); ++s) {
    const ChunkProgram::Column& column = chunks.columns[s];
    double* const values = chunks.values.data() + s * kRows;
    uint8_t* const forms = chunks.forms.data() + s * kRows;
    if (!chunks.slots[s].written) {
      // Read where it is (a float64 column in place), its forms only
      // where it has missing rows.
      const Lane lane = load_column(column, first, n, values, forms, true);
      chunks.lane_values[s] = lane.v;
      chunks.lane_forms[s] = lane.f;
      chunks.lane_kinds[s] = nullptr;
      chunks.column_kinds[s] = lane.ck;
      continue;
    }
    // A written slot holds every row's value: the column's until a
    // statement writes it (the output shows an unwritten row's cell).
    const Lane lane = load_column(column, first, n, values, forms, false);
    if (lane.f == nullptr) std::memset(forms, lane.cf, static_cast<size_t>(n));
    uint8_t* const kinds = chunks.kinds.data() + s * kRows;
    std::memset(chunks.set.data() + s * kRows, 0, static_cast<size_t>(n));
    std::memset(kinds, lane.ck, static_cast<size_t>(n));
    chunks.lane_values[s] = values;
    chunks.lane_forms[s] = forms;
    chunks.lane_kinds[s] = kinds;
    chunks.column_kinds[s] = kFloat;
  }
  uint8_t* const status = chunks.status.data();
  std::memset(status, ChunkProgram::kEmitted, static_cast<size_t>(n));
  if (chunks.reads_by_flags) set_flags_by_rows(step, first, n, status);
  // (A step whose rows reach no target has no marks.)
  if (!chunks.reached.empty()) std::memset(chunks.reached.data(), 0, chunks.reached.size());
  for (ChunkProgram::Target& target : chunks.targets) target.reaches_run = 0;
  // Each total as it starts, on every row until a SUM runs (one in an IF
  // body that no row of the chunk takes does not run at all).
  for (size_t k = 0; k < chunks.sums.size(); ++k) {
    ChunkProgram::Sum& sum = chunks.sums[k];
    sum.start = step.sums[sum.accumulator].value_or(0.0);
    double* const totals = chunks.totals.data() + k * kRows;
    std::fill(totals, totals + n, sum.start);
  }
  // Each RETAIN name as the row before the chunk left it; a value no slot
  // holds (a text, an integer beyond 2^53) sends the chunk's first row to
  // the per-row path.
  for (ChunkProgram::Retained& retained : chunks.retains) {
    retained.scanned = false;
    if (!retained_start(step, retained)) status[0] = ChunkProgram::kPerRow;
  }
  for (ChunkProgram::Lag& lag : chunks.lags) {
    lag.evaluated = false;
    // A queue several calls share is held by its first.
    if (chunks.owns_queue(lag) && !lag_start(lag))
      status[0] = ChunkProgram::kPerRow;
  }
  ChunkRun run{step, chunks, state, n, status, true};
  run.interrupts = &interrupts;
  if (chunks.where != kNone) run.test(chunks.where, nullptr);
  for (ChunkProgram::Retained& retained : chunks.retains) {
    if (retained.assigned != kNone) run.carry_assigned(retained);
    if (retained.late_value != kNone) run.late_reset_rows(retained);
  }
  run.block(step.program, nullptr, 0);
  for (size_t k = 0; k < chunks.retains.size(); ++k)
    if (!chunks.retains[k].scanned && chunks.retains[k].assigned == kNone)
      run.accumulate(static_cast<uint32_t>(k), kNone, nullptr, false);
  test_target_wheres(step);
}

// Per byte of eight bits: the positions of its set bits, in order.
struct BitPositions {
  uint8_t at[256][8] = {};
  uint8_t count[256] = {};
  constexpr BitPositions() {
    for (unsigned byte = 0; byte < 256; ++byte) {
      for (unsigned k = 0; k < 8; ++k)
        if ((byte >> k) & 1u) at[byte][count[byte]++] = static_cast<uint8_t>(k);
    }
  }
};
constexpr BitPositions kBitPositions;

// Eight marks (0 or 1) as the bits of a byte: mark k is bit k.
static inline unsigned marks_byte(const uint8_t* marks) {
  static_assert(std::endian::native == std::endian::little, "mark k is byte k of the word");
  uint64_t word;
  std::memcpy(&word, marks, 8);
  // Byte k's low bit to bit k of the top byte.
  return static_cast<unsigned>(((word & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56);
}

// The rows whose bits are set among `bytes` bytes of bits (byte_at(b), bit
// j for row first + 8b + j), into `rows` (room for eight more than the
// rows); their count. The set bits' positions of a byte a table gives.
template <typename ByteAt>
static size_t rows_of_bits_by_byte(ByteAt byte_at, size_t bytes, int64_t first, int64_t* rows) {
  size_t count = 0;
  for (size_t b = 0; b < bytes; ++b) {
    const unsigned byte = byte_at(b);
    const uint8_t* at = kBitPositions.at[byte];
    const int64_t base = first + static_cast<int64_t>(8 * b);
    for (int k = 0; k < 8; ++k) rows[count + static_cast<size_t>(k)] = base + at[k];
    count += kBitPositions.count[byte];
  }
  return count;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same with the eight positions widened and stored as two vectors:
// eight scalar stores a byte cost a target about a third of its gathers.
template <typename ByteAt>
__attribute__((target("avx2"))) static size_t rows_of_bits_by_vector(ByteAt byte_at, size_t bytes, int64_t first,
                                                                     int64_t* rows) {
  size_t count = 0;
  for (size_t b = 0; b < bytes; ++b) {
    const unsigned byte = byte_at(b);
    uint64_t eight;
    std::memcpy(&eight, kBitPositions.at[byte], 8);
    const __m128i positions = _mm_cvtsi64_si128(static_cast<long long>(eight));
    const __m256i base = _mm256_set1_epi64x(first + static_cast<int64_t>(8 * b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + count),
                        _mm256_add_epi64(_mm256_cvtepu8_epi64(positions), base));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + count + 4),
                        _mm256_add_epi64(_mm256_cvtepu8_epi64(_mm_srli_si128(positions, 4)), base));
    count += kBitPositions.count[byte];
  }
  return count;
}
template <typename ByteAt>
static size_t rows_of_bits(ByteAt byte_at, size_t bytes, int64_t first, int64_t* rows) {
  static const bool vectors = __builtin_cpu_supports("avx2");
  return vectors ? rows_of_bits_by_vector(byte_at, bytes, first, rows)
                 : rows_of_bits_by_byte(byte_at, bytes, first, rows);
}
#else
template <typename ByteAt>
static size_t rows_of_bits(ByteAt byte_at, size_t bytes, int64_t first, int64_t* rows) {
  return rows_of_bits_by_byte(byte_at, bytes, first, rows);
}
#endif

// The rows i in [first, end) whose mark is 1 (marks are 0 or 1 there),
// into `rows` (which has room for eight more than the rows); their count.
// Eight marks at a time, their bits gathered into a byte.
static size_t marked_rows(const uint8_t* marks, int64_t first, int64_t end, int64_t* rows) {
  static_assert(ChunkProgram::kDropped == 0 && ChunkProgram::kEmitted == 1);
  const size_t bytes = static_cast<size_t>(end - first) / 8;
  const auto byte_at = [marks, first](size_t b) { return marks_byte(marks + first + static_cast<int64_t>(8 * b)); };
  size_t count = rows_of_bits(byte_at, bytes, first, rows);
  for (int64_t i = first + static_cast<int64_t>(8 * bytes); i < end; ++i) {
    rows[count] = i;
    count += marks[i];
  }
  return count;
}

void chunk::listed_rows(const PickedRows& picks, int64_t* rows) {
  const uint8_t* const bits = picks.bits;
  rows_of_bits([bits](size_t b) { return static_cast<unsigned>(bits[b]); }, picks.bytes, picks.first, rows);
}

size_t chunk::picked_count(const PickedRows& picks) {
  size_t count = 0;
  size_t b = 0;
  for (; b + 8 <= picks.bytes; b += 8) {
    uint64_t word;
    std::memcpy(&word, picks.bits + b, 8);
    count += static_cast<size_t>(std::popcount(word));
  }
  for (; b < picks.bytes; ++b) count += static_cast<size_t>(std::popcount(picks.bits[b]));
  return count;
}

int64_t chunk::first_picked(const PickedRows& picks) {
  size_t b = 0;
  while (picks.bits[b] == 0) ++b;
  return picks.first + static_cast<int64_t>(8 * b) + std::countr_zero(picks.bits[b]);
}

int64_t chunk::last_picked(const PickedRows& picks) {
  size_t b = picks.bytes - 1;
  while (picks.bits[b] == 0) --b;
  return picks.first + static_cast<int64_t>(8 * b) + (7 - std::countl_zero(picks.bits[b]));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Thirty-two marks (0 or 1) at a time as bits: each one's low bit moved to
// the top of its byte, whose top bits a mask gathers; where they stop.
__attribute__((target("avx2"))) static int64_t marks_to_bits_by_vector(const uint8_t* marks, int64_t n,
                                                                        uint8_t* bits) {
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i thirty_two = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(marks + i));
    const auto word = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(thirty_two, 7)));
    std::memcpy(bits + i / 8, &word, 4);
  }
  return i;
}
#endif

// The rows first + i, i in [0, n), whose mark (marks[i]) is 1 (marks are 0
// or 1 there) as bits into `bits`: bit j of bits[b] for row first + 8b +
// j; the rest of the marks after the vectors eight at a time.
PickedRows chunk::picked_rows(const uint8_t* marks, int64_t first, int64_t n, uint8_t* bits) {
  const size_t bytes = static_cast<size_t>(n + 7) / 8;
  int64_t i = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool vectors = __builtin_cpu_supports("avx2");
  if (vectors) i = marks_to_bits_by_vector(marks, n, bits);
#endif
  for (size_t b = static_cast<size_t>(i) / 8; i + 8 <= n; ++b, i += 8)
    bits[b] = static_cast<uint8_t>(marks_byte(marks + i));
  unsigned last = 0;
  for (int64_t j = i; j < n; ++j) last |= static_cast<unsigned>(marks[j]) << (j - i);
  if (i < n) bits[bytes - 1] = static_cast<uint8_t>(last);
  return PickedRows{bits, first, bytes};
}

// The rows i in [first, end) that reached a repeated target, each as often
// as it did, in the order of its marked positions (chunks.positions):
// row by row, a row's in the order the chunk ran the OUTPUTs (chunks.rows);
// their count.
static size_t reached_rows(ChunkProgram& chunks, const ChunkProgram::Target& target, int64_t first, int64_t end) {
  const int64_t reaches = target.reaches;
  int64_t* const positions = chunks.positions.data();
  const size_t count = marked_rows(chunks.reached.data() + chunks.marks_at(target), (first - chunks.start) * reaches,
                                   (end - chunks.start) * reaches, positions);
  // Position p is row p / reaches of the chunk: the quotient as the
  // product with 2^32 / reaches rounded up, exact while p * reaches stays
  // below 2^32 (p below most_rows * reaches, at most 64 * 1024 rows).
  const uint64_t reciprocal = (uint64_t{1} << 32) / static_cast<uint64_t>(reaches) + 1;
  int64_t* const rows = chunks.rows.data();
  const int64_t start = chunks.start;
  for (size_t k = 0; k < count; ++k)
    rows[k] = start + static_cast<int64_t>((static_cast<uint64_t>(positions[k]) * reciprocal) >> 32);
  return count;
}

// With SUM statements, RETAIN names or lag() queues, after the chunk's rows
// [first, next) went to their targets: each total, value and queue as
// those rows left it, for the rows after them. Where row `next` of the
// chunk is the per-row path's, the chunk's rows after it went on without
// it: the chunk ends at that row, and is computed
// again after it from the totals it leaves, over twice the rows it just
// finished (at least kLeastSpan), so that rows the per-row path takes in
// quick succession do not each cost a whole chunk; a chunk finished to its
// end doubles the span. A chunk that finished no row at all (its first
// row is the per-row path's: a value it starts from that no lane holds)
// is the same as one that finished few: the rows after it run row by row
// for a stretch that doubles each time, so that no row is computed in
// chunks more than a few times over.
static void hand_on_carried(FrameStep& step, int64_t first, int64_t next) {
  constexpr int64_t kLeastSpan = 64;
  constexpr int64_t kDenseRows = 8;
  ChunkProgram& chunks = step.chunks;
  if (next > first) {
    const size_t last = static_cast<size_t>(next - 1 - chunks.start);
    for (size_t k = 0; k < chunks.sums.size(); ++k)
      step.sums[chunks.sums[k].accumulator] = chunks.totals[k * kRows + last];
    // A RETAIN name's value as the per-row path saves it.
    for (const ChunkProgram::Retained& retained : chunks.retains) {
      const size_t at = retained.slot * kRows + last;
      RuntimeValue value;
      store_lane_value(chunks, value, chunks.values[at], chunks.forms[at], chunks.kinds[at]);
      for (const uint32_t entry : retained.entries) step.retained[entry] = value;
      step.variables[retained.variable].carried = false;
    }
    // A lag() call's queue: the last `distance` of the values it held and
    // those the finished rows pushed, oldest first.
    for (const ChunkProgram::Lag& lag : chunks.lags) {
      if (!chunks.owns_queue(lag)) continue;  // its owner's queue
      const size_t total = lag.held + (lag.evaluated ? lag.pushes[last] : 0);
      const size_t size = std::min<size_t>(total, static_cast<size_t>(lag.distance));
      LagQueue& queue = *lag.queue;
      queue.slots.resize(size);
      for (size_t k = 0; k < size; ++k) {
        const size_t at = total - size + k;
        store_lane_value(chunks, queue.slots[k], lag.values[at], lag.forms[at], lag.kinds[at]);
      }
      queue.oldest = 0;
    }
  }
  if (next < chunks.end) {
    // One chunk that finished no row may just have met an edge (a batch's
    // first row whose BY neighbour is in another batch): the next one
    // starts right after it. Two in a row mean the rows start from values
    // the chunks cannot hold: the next rows run row by row.
    chunks.stalls = next > first ? 0 : chunks.stalls + 1;
    if (next > first || chunks.stalls > 1) {
      chunks.span = std::clamp<int64_t>(2 * (next - first), kLeastSpan, kRows);
      // Rows the per-row path takes every few rows would each cost a
      // chunk: the rows after such a one run row by row for a while,
      // longer each time it comes again, up to a chunk's rows.
      if (next - first < kDenseRows) {
        chunks.dense = std::min<int64_t>(chunks.dense + 1, 8);
        chunks.row_by_row_until = next + 1 + (kDenseRows << chunks.dense);
      } else {
        chunks.dense = 0;
      }
    }
    chunks.end = next + 1;
  } else {
    chunks.span = std::min<int64_t>(2 * chunks.span, kRows);
    chunks.dense = 0;
    chunks.stalls = 0;
  }
}

Result<uint64_t> FrameRunner::run_chunks(uint64_t row) {
  ChunkProgram& chunks = step.chunks;
  const uint64_t batch_first = step.source_view->batch_starts[step.batch];
  uint64_t at = row;
  while (at < step.batch_end) {
    const int64_t first = static_cast<int64_t>(at - batch_first);
    if (first < chunks.row_by_row_until) break;  // see hand_on_carried
    if (first < chunks.start || first >= chunks.end) {
      // Each row counts one, whichever path runs it.
      chunks.first_count = static_cast<double>(static_cast<int64_t>(row_counter + 1));
      compute_chunk(step, state, interrupts, first,
                    std::min({chunks.span, chunks.most_rows, static_cast<int64_t>(step.batch_end - at)}));
    }
    // The rows from `first` that the chunk finished, up to the next one
    // the per-row path must run.
    const int64_t from = first - chunks.start;  // `first` among the chunk's rows
    const uint8_t* const status = chunks.status.data();
    const void* per_row = std::memchr(status + from, ChunkProgram::kPerRow, static_cast<size_t>(chunks.end - first));
    const int64_t next =
        per_row == nullptr ? chunks.end : chunks.start + (static_cast<const uint8_t*>(per_row) - status);
    // Each target's rows among them, in row order: those that ran to the
    // end (kEmitted, 1) for the implicit output, those an OUTPUT reached
    // for the others.
    for (size_t t = 0; t < chunks.targets.size(); ++t) {
      const ChunkProgram::Target& target = chunks.targets[t];
      const int64_t* const counter = step.plans[target.plan].counter;
      chunks.counters_before[t] = counter != nullptr ? *counter : 0;
      Status emitted = ok_status();
      if (target.repeated()) {
        const size_t count = reached_rows(chunks, target, first, next);
        emitted = emit_rows(*this, target, chunks.rows.data(), chunks.positions.data(), count, nullptr);
      } else {
        const uint8_t* marks = target.implicit ? status : chunks.reached.data() + chunks.marks_at(target);
        const PickedRows picks = picked_rows(marks + from, first, next - first, chunks.picked.data());
        const size_t count = picked_count(picks);
        // Bits cost a vector a byte of the span, indices a step a row: the
        // bits where a quarter of the rows or more go to the target, with
        // the indices only where a column's copy asks for them.
        if (4 * count < static_cast<size_t>(next - first)) {
          listed_rows(picks, chunks.rows.data());
          emitted = emit_rows(*this, target, chunks.rows.data(), nullptr, count, nullptr);
        } else {
          emitted = emit_rows(*this, target, chunks.rows.data(), nullptr, count, &picks, false);
        }
      }
      if (emitted.ok()) continue;
      chunk_failure_in_statement = !target.implicit;
      if (emitted.error() == kCollectionOutOfMemory) return fail(std::move(emitted).error());
      // A row failed to reach this target. Which row and OUTPUT fail first
      // over all targets, the per-row path tells: it runs the span's rows
      // again, from the totals, values and counts they started with (the
      // call fails, so the rows some targets took twice are never seen).
      for (size_t k = 0; k <= t; ++k) {
        int64_t* const reset = step.plans[chunks.targets[k].plan].counter;
        if (reset != nullptr) *reset = chunks.counters_before[k];
      }
      chunks.row_by_row_until = next;
      chunks.start = chunks.end = 0;
      replay_end = batch_first + static_cast<uint64_t>(next);
      break;
    }
    if (replay_end != 0) break;
    row_counter += static_cast<uint64_t>(next - first);
    at += static_cast<uint64_t>(next - first);
    const bool leaves = next < chunks.end;
    if (chunks.carries_rows()) hand_on_carried(step, first, next);
    if (leaves) break;  // row `at` runs row by row
    // A batch may hold millions of rows: the user's interrupt is looked
    // for after each chunk (the caller sees it on its next poll).
    if (interrupts.poll(static_cast<uint64_t>(next - first))) break;
  }
  state.current_row = at == 0 ? 0 : at - 1;
  return at;
}

}  // namespace tarnvel::frame
