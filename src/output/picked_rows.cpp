#include "output/picked_rows.h"

#include <cstring>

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

// Bits at .. at + 7 of a validity bitmap `end` bits long; those past its
// end are never picked and come out clear.
inline unsigned eight_validity_bits(const uint8_t* validity, int64_t at, int64_t end) {
  const int64_t byte = at >> 3;
  const unsigned shift = static_cast<unsigned>(at & 7);
  unsigned word = validity[byte];
  if (shift != 0 && (byte + 1) * 8 < end) word |= static_cast<unsigned>(validity[byte + 1]) << 8;
  return (word >> shift) & 0xFFu;
}

// A byte of picks at a time: the picked values loaded (a masked load
// touches no other row, so nothing past the span is read), packed to the
// front of the vector and stored as many as there are; the missing marks
// packed alike into a word that is stored eight bytes at a time. What the
// loop reads is in locals: its byte stores could otherwise change any of
// it, for all the compiler knows, and it would load each again a byte.
template <int kWidth, Marks kMarks, bool kCheckFit>
TV_PICKING Gathered gather_picks(const PickedRows& picks, const uint8_t* values, const Missing& missing, size_t ahead,
                                 uint8_t* out, uint8_t* missing_bits) {
  constexpr uint64_t kMaxExact = uint64_t{1} << 53;
  const __m512i bias = _mm512_set1_epi64(static_cast<long long>(kMaxExact));
  const __m512i limit = _mm512_set1_epi64(static_cast<long long>(2 * kMaxExact));
  size_t count = 0;
  uint64_t pending = 0;  // marks not yet stored, the oldest in bit 0
  unsigned held = 0;     // how many (fewer than 8 between the bytes)
  size_t stored = 0;
  size_t missing_count = 0;
  __m512i widest = bias;
  const uint8_t* const bits = picks.bits;
  const size_t bytes = picks.bytes;
  const uint8_t* const mark_bytes = missing.bytes;
  const uint8_t* const validity = missing.validity;
  const int64_t validity_at = missing.validity_at, validity_end = missing.validity_end;
  for (size_t b = 0; b < bytes; ++b) {
    const __mmask8 picked = bits[b];
    __builtin_prefetch(values + kWidth * 8 * b + ahead, 0, 2);
    if (picked == 0) continue;
    __mmask8 gone = 0;
    if constexpr (kMarks == Marks::Bytes) {
      const __m128i marks = _mm_maskz_loadu_epi8(picked, mark_bytes + 8 * b);
      gone = _mm_test_epi8_mask(marks, marks);
    } else if constexpr (kMarks == Marks::Validity) {
      gone = static_cast<__mmask8>(
          picked & ~eight_validity_bits(validity, validity_at + static_cast<int64_t>(8 * b), validity_end));
    }
    const __mmask8 present = static_cast<__mmask8>(picked & ~gone);
    __m512i eight;
    if constexpr (kWidth == 8) {
      eight = _mm512_maskz_loadu_epi64(present, values + 64 * b);
    } else {
      eight = _mm512_cvtepi32_epi64(_mm256_maskz_loadu_epi32(present, values + 32 * b));
    }
    // value + 2^53 <= 2^54 as unsigned, as a single append judges it, for
    // the largest at the end (a row not loaded is 0, which fits).
    if constexpr (kCheckFit) widest = _mm512_max_epu64(widest, _mm512_add_epi64(eight, bias));
    const unsigned taken = static_cast<unsigned>(__builtin_popcount(picked));
    _mm512_mask_storeu_epi64(out + 8 * count, static_cast<__mmask8>((1u << taken) - 1),
                             _mm512_maskz_compress_epi64(picked, eight));
    count += taken;
    if constexpr (kMarks != Marks::None) {
      // Stored eight bytes at a time whether full or not, and the whole
      // bytes among them passed: no branch on how many rows a byte of
      // picks took, which no predictor guesses.
      missing_count += static_cast<unsigned>(__builtin_popcount(gone));
      pending |= static_cast<uint64_t>(_pext_u32(gone, picked)) << held;
      held += taken;
      std::memcpy(missing_bits + stored, &pending, 8);
      const unsigned whole = held >> 3;
      stored += whole;
      pending >>= 8 * whole;
      held &= 7;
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
