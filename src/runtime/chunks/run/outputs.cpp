// OUTPUT statements over a chunk's rows (run.h): the rows that run one
// reach its targets, each of which keeps the slots a later statement may
// write as the OUTPUT saw them (a target a row may reach more than once,
// at the positions of this run of an OUTPUT to it). Writes the targets'
// marks and snapshots in the scratch.
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "runtime/chunks/run/run.h"

namespace tarnvel::frame::chunk {

namespace {

// A slot's rows, as the running rows of `m` hold them now, into its
// snapshot.
TV_KERNEL void snapshot_rows(const uint8_t* status, const uint8_t* m, const double* v, const uint8_t* f,
                             const uint8_t* set, const uint8_t* k, double* sv, uint8_t* sf, uint8_t* ss, uint8_t* sk,
                             int64_t n) {
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const uint8_t run = static_cast<uint8_t>((status[i] == kEmitted) & (m[i] != 0));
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

// An OUTPUT: the rows that run it reach its targets, each of which keeps
// the slots a later statement may write as they are now (a repeated
// target at the positions of this run of an OUTPUT to it).
void Outputs::output(const Op& op, const uint8_t* mask) {
  const int64_t n = run.rows_;
  const uint8_t* const status = run.status_;
  const uint8_t* const m = mask != nullptr ? mask : every_row();
  for (uint32_t output_plan : step.outputs[op.output->frame_output].plans) {
    const uint32_t t = plan.target_of_plan[output_plan];
    TV_DEBUG_CHECK(t != kNone, "an OUTPUT to a target the compiler took");
    const ChunkPlan::Target& target = plan.targets[t];
    if (target.repeated()) {
      if (scratch.reaches_run[t] == target.reaches) {  // more runs than the compiler counted
        run.every_row_per_row();
        return;
      }
      repeated_output(t, m);
      continue;
    }
    uint8_t* const reached = scratch.reached.lane(plan.marks_lane(target));
    running_rows(status, m, reached, true, n);
    if (target.snapshots == 0) continue;
    for (size_t s = 0; s < target.snapshot_of.size(); ++s) {
      if (target.snapshot_of[s] == kNone) continue;
      const SlotRows to = scratch.snapshot(plan.snapshot_lane(target, target.snapshot_of[s]), 1);
      const ConstSlotRows from = std::as_const(scratch).slot(static_cast<uint32_t>(s));
      snapshot_rows(status, m, from.values, from.forms, from.set, from.kinds, to.values, to.forms, to.set, to.kinds,
                    n);
    }
  }
}

// The same for a repeated target: the running rows marked, and the slots
// kept, at their positions of this run (every row's: the positions of
// rows not marked are never read).
void Outputs::repeated_output(size_t t, const uint8_t* m) {
  const int64_t n = run.rows_;
  const uint8_t* const status = run.status_;
  const ChunkPlan::Target& target = plan.targets[t];
  const size_t reaches = target.reaches;
  const size_t this_run = scratch.reaches_run[t]++;
  // The running rows side by side first (a loop that vectorises), then
  // to their places.
  uint8_t running[kRows];
  running_rows(status, m, running, false, n);
  spread_bytes(running, scratch.reached.lanes(plan.marks_lane(target), reaches) + this_run, reaches, n);
  for (size_t s = 0; s < target.snapshot_of.size(); ++s) {
    if (target.snapshot_of[s] == kNone) continue;
    const SlotRows to = scratch.snapshot(plan.snapshot_lane(target, target.snapshot_of[s]), reaches);
    const ConstSlotRows from = std::as_const(scratch).slot(static_cast<uint32_t>(s));
    spread_rows(from.values, to.values + this_run, reaches, n);
    spread_bytes(from.forms, to.forms + this_run, reaches, n);
    spread_bytes(from.set, to.set + this_run, reaches, n);
    spread_bytes(from.kinds, to.kinds + this_run, reaches, n);
  }
}

}  // namespace tarnvel::frame::chunk
