// + and * of doubles with the left operand's NaN first, whatever code the
// compiler makes around them, for both row loops: a NaN's sign and payload
// are part of a float output's bits, which must not depend on the loop
// that computed them. Inline; no state.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnvel {

// + and * with a NaN that does not depend on the code around them: where x
// is NaN, x quieted; else the NaN of y, or the default NaN of an invalid
// operation (which come out alike in either order). The processor gives
// the first operand's NaN, and the compiler may swap the operands of + and
// * (in vector loops it does, and row by row where its registers fall
// so), which would make the sign and payload of a NaN depend on the code
// around the operation.
//
// In loops the compiler vectorizes: where x is NaN, y is taken as 0 (for
// + and * alike), which is no NaN, so that x's NaN comes out (quieted)
// whichever operand the processor takes first; elsewhere y as it is.
// Branch-free, so that the loop stays one vector loop (a mask and an
// and-not beside the operation).
[[gnu::always_inline]] inline double ordered_add(double x, double y) { return x + (x != x ? 0.0 : y); }
[[gnu::always_inline]] inline double ordered_multiply(double x, double y) { return x * (x != x ? 0.0 : y); }

// On one row: the instruction itself, x its first operand, so that no
// work is added to the operation (not for loops the compiler should
// vectorize, which it would keep scalar: ordered_add() and
// ordered_multiply() there). Elsewhere than x86-64, the same as those.
[[gnu::always_inline]] inline double add_in_order(double x, double y) {
#if defined(__x86_64__) && defined(__AVX__)
  double sum;
  asm("vaddsd %2, %1, %0" : "=x"(sum) : "x"(x), "xm"(y));
  return sum;
#elif defined(__x86_64__)
  asm("addsd %1, %0" : "+x"(x) : "xm"(y));
  return x;
#else
  return ordered_add(x, y);
#endif
}
[[gnu::always_inline]] inline double multiply_in_order(double x, double y) {
#if defined(__x86_64__) && defined(__AVX__)
  double product;
  asm("vmulsd %2, %1, %0" : "=x"(product) : "x"(x), "xm"(y));
  return product;
#elif defined(__x86_64__)
  asm("mulsd %1, %0" : "+x"(x) : "xm"(y));
  return x;
#else
  return ordered_multiply(x, y);
#endif
}

// out[i] = x[i] + y[i] (kMultiply: x[i] * y[i]) for i < n, with x[i]'s
// NaN first, a vector at a time: the instruction itself, x its first
// operand, so that nothing is added to the loop the compiler would make of
// a plain `x[i] + y[i]` (ordered_add() where the instruction cannot be
// named). `out` may be `x`.
template <bool kMultiply>
[[gnu::always_inline]] inline void rows_in_order(const double* x, const double* y, double* out, int64_t n) {
  int64_t i = 0;
#if defined(__x86_64__) && defined(__AVX__)
  for (const int64_t whole = n & ~int64_t{3}; i < whole; i += 4) {
    __m256d a = _mm256_loadu_pd(x + i);
    const __m256d b = _mm256_loadu_pd(y + i);
    if constexpr (kMultiply) {
      asm("vmulpd %2, %1, %0" : "=x"(a) : "x"(a), "xm"(b));
    } else {
      asm("vaddpd %2, %1, %0" : "=x"(a) : "x"(a), "xm"(b));
    }
    _mm256_storeu_pd(out + i, a);
  }
#elif defined(__x86_64__)
  for (const int64_t whole = n & ~int64_t{1}; i < whole; i += 2) {
    __m128d a = _mm_loadu_pd(x + i);
    const __m128d b = _mm_loadu_pd(y + i);  // in a register: addpd's memory operand must be aligned
    if constexpr (kMultiply) {
      asm("mulpd %1, %0" : "+x"(a) : "x"(b));
    } else {
      asm("addpd %1, %0" : "+x"(a) : "x"(b));
    }
    _mm_storeu_pd(out + i, a);
  }
#endif
  for (; i < n; ++i) out[i] = kMultiply ? ordered_multiply(x[i], y[i]) : ordered_add(x[i], y[i]);
}

}  // namespace tarnvel
