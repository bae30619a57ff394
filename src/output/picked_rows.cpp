#include "output/picked_rows.h"

#include <algorithm>
#include <cstring>

#include "support/prefetch.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TV_PICKED_ROWS_VECTORS 1
#endif

namespace tarnvel::picked_rows {

#if defined(TV_PICKED_ROWS_VECTORS)
#if defined(__GNUC__) && !defined(__clang__)
// The compiler's own AVX-512 helpers pass a placeholder vector it then
// warns of as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {

#define TV_PICKING __attribute__((target("avx512f,avx512bw,avx512vl,bmi2,popcnt")))

enum class Marks { None, Bytes, Validity };

// Bits at .. at + 63 of a validity bitmap `end` bits long; those past its
// end are never picked and come out clear.
inline uint64_t sixty_four_validity_bits(const uint8_t* validity, int64_t at, int64_t end) {
  const int64_t byte = at >> 3;
  const unsigned shift = static_cast<unsigned>(at & 7);
  const int64_t held = (end + 7) / 8 - byte;  // the bitmap's bytes from `byte` on
  uint64_t word = 0;
  std::memcpy(&word, validity + byte, static_cast<size_t>(std::clamp<int64_t>(held, 0, 8)));
  if (shift != 0) {
    const uint64_t next = held > 8 ? validity[byte + 8] : 0;
    word = (word >> shift) | (next << (64 - shift));
  }
  return word;
}

// Sixty-four rows at a time: their missing marks read at once (a masked
// load touches no other row, so nothing past the span is read), then a
// byte of picks at a time, the picked values loaded, packed to the front
// of the vector and stored as many as there are; the picked rows' marks
// packed (pext) and stored once for the sixty-four, off the path from a
// byte of picks to its values' store. What the loop reads is in locals:
// its byte stores could otherwise change any of it, for all the compiler
// knows, and it would load each again a byte.
template <int kWidth, Marks kMarks, bool kCheckFit>
TV_PICKING Gathered gather_picks(const PickedRows& picks, const uint8_t* values, const Missing& missing, size_t ahead,
                                 uint8_t* out, uint8_t* missing_bits) {
  constexpr uint64_t kMaxExact = uint64_t{1} << 53;
  const __m512i bias = _mm512_set1_epi64(static_cast<long long>(kMaxExact));
  const __m512i limit = _mm512_set1_epi64(static_cast<long long>(2 * kMaxExact));
  size_t count = 0;
  uint64_t pending = 0;  // marks not yet stored, the oldest in bit 0
  unsigned held = 0;     // how many (fewer than 8 between the blocks)
  size_t stored = 0;
  size_t missing_count = 0;
  __m512i widest = bias;
  const uint8_t* const bits = picks.bits;
  const size_t bytes = picks.bytes;
  const uint8_t* const mark_bytes = missing.bytes;
  const uint8_t* const validity = missing.validity;
  const int64_t validity_at = missing.validity_at, validity_end = missing.validity_end;
  for (size_t g = 0; g < bytes; g += 8) {
    const size_t in_block = std::min<size_t>(8, bytes - g);
    uint64_t picked64 = 0;
    std::memcpy(&picked64, bits + g, in_block);
    uint64_t gone64 = 0;
    if constexpr (kMarks == Marks::Bytes) {
      const __m512i marks = _mm512_maskz_loadu_epi8(picked64, mark_bytes + 8 * g);
      gone64 = _mm512_test_epi8_mask(marks, marks);
    } else if constexpr (kMarks == Marks::Validity) {
      gone64 = picked64 & ~sixty_four_validity_bits(validity, validity_at + static_cast<int64_t>(8 * g), validity_end);
    }
    const uint64_t present64 = picked64 & ~gone64;
    for (size_t j = 0; j < in_block; ++j) {
      const size_t b = g + j;
      const auto picked = static_cast<__mmask8>(picked64 >> (8 * j));
      if (ahead != 0) prefetch_ahead(values + kWidth * 8 * b, ahead, true);
      // The output's lines a few hundred rows on: the stores advance more
      // slowly than the reads and in bursts, and a store to a line not at
      // hand waits for it to come (a tenth of a two-target step's time).
      prefetch_ahead(out + 8 * count, 2048);
      if (picked == 0) continue;
      const auto present = static_cast<__mmask8>(present64 >> (8 * j));
      __m512i eight;
      if constexpr (kWidth == 8) {
        eight = _mm512_maskz_loadu_epi64(present, values + 64 * b);
      } else {
        eight = _mm512_cvtepi32_epi64(_mm256_maskz_loadu_epi32(present, values + 32 * b));
      }
      // value + 2^53 <= 2^54 as unsigned, as a single append judges it,
      // for the largest at the end (a row not loaded is 0, which fits).
      if constexpr (kCheckFit) widest = _mm512_max_epu64(widest, _mm512_add_epi64(eight, bias));
      const unsigned taken = static_cast<unsigned>(__builtin_popcount(picked));
      _mm512_mask_storeu_epi64(out + 8 * count, static_cast<__mmask8>((1u << taken) - 1),
                               _mm512_maskz_compress_epi64(picked, eight));
      count += taken;
    }
    if constexpr (kMarks != Marks::None) {
      // The block's marks after the `held` ones waiting, up to 71 bits:
      // stored eight bytes at a time whether full or not, and the whole
      // bytes among them passed, with no branch on how many rows the block
      // took, which no predictor guesses.
      const unsigned taken64 = static_cast<unsigned>(__builtin_popcountll(picked64));
      missing_count += static_cast<unsigned>(__builtin_popcountll(gone64));
      const uint64_t packed = _pext_u64(gone64, picked64);
      const uint64_t low = pending | (packed << held);
      std::memcpy(missing_bits + stored, &low, 8);
      const unsigned total = held + taken64;
      const unsigned whole = total >> 3;
      stored += whole;
      pending = whole == 8 ? (held == 0 ? 0 : packed >> (64 - held)) : low >> (8 * whole);
      held = total & 7;
    }
  }
  if constexpr (kMarks != Marks::None) {
    if (held != 0) missing_bits[stored] = static_cast<uint8_t>(pending);
  }
  const bool fit = _mm512_cmp_epu64_mask(widest, limit, _MM_CMPINT_LE) == 0xFF;
  return Gathered{count, missing_count, fit};
}

template <int kWidth, bool kCheckFit>
Gathered gather_width(const PickedRows& picks, const uint8_t* values, const Missing& missing, size_t ahead,
                      uint8_t* out, uint8_t* missing_bits) {
  if (missing.bytes != nullptr)
    return gather_picks<kWidth, Marks::Bytes, kCheckFit>(picks, values, missing, ahead, out, missing_bits);
  if (missing.validity != nullptr)
    return gather_picks<kWidth, Marks::Validity, kCheckFit>(picks, values, missing, ahead, out, missing_bits);
  return gather_picks<kWidth, Marks::None, kCheckFit>(picks, values, missing, ahead, out, missing_bits);
}

}  // namespace
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool available() {
  static const bool vectors = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                              __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2") &&
                              __builtin_cpu_supports("popcnt");
  return vectors;
}

Gathered gather(const PickedRows& picks, const void* values, int width, const Missing& missing, bool check_fit,
                size_t ahead, uint8_t* out, uint8_t* missing_bits) {
  const auto* bytes = static_cast<const uint8_t*>(values);
  if (width == 4)
    return check_fit ? gather_width<4, true>(picks, bytes, missing, ahead, out, missing_bits)
                     : gather_width<4, false>(picks, bytes, missing, ahead, out, missing_bits);
  return check_fit ? gather_width<8, true>(picks, bytes, missing, ahead, out, missing_bits)
                   : gather_width<8, false>(picks, bytes, missing, ahead, out, missing_bits);
}

#else
bool available() { return false; }

Gathered gather(const PickedRows&, const void*, int, const Missing&, bool, size_t, uint8_t*, uint8_t*) {
  return Gathered{};
}
#endif

}  // namespace tarnvel::picked_rows
