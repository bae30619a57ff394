#include "output/typed_values.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string>

#include "calendar/civil_date.h"
#include "pyref/python_text.h"

namespace tarnvel {
namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13};
// The doubles nearest 1 / 10^k.
constexpr double kReciprocalsOfPowers[] = {1 / 1e0,  1 / 1e1,  1 / 1e2,  1 / 1e3,  1 / 1e4,  1 / 1e5,  1 / 1e6,
                                           1 / 1e7,  1 / 1e8,  1 / 1e9,  1 / 1e10, 1 / 1e11, 1 / 1e12, 1 / 1e13};

double positive_zero(double x) { return x == 0.0 ? 0.0 : x; }

Result<PyRef> python_error() { return fail(take_python_error_text()); }

Result<PyRef> call_with_ints(PyObject* callable, std::initializer_list<long long> values) {
  PyRef args = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!args) return python_error();
  Py_ssize_t index = 0;
  for (long long value : values) {
    PyObject* item = PyLong_FromLongLong(value);
    if (item == nullptr) return python_error();
    PyTuple_SET_ITEM(args.get(), index++, item);  // steals the new reference
  }
  PyRef result = PyRef::steal(PyObject_Call(callable, args.get(), nullptr));
  if (!result) return python_error();
  return result;
}

Result<PyRef> datetime_member(PyObject* module, const char* name) {
  PyRef member = PyRef::steal(PyObject_GetAttrString(module, name));
  if (!member) return python_error();
  return member;
}

}  // namespace

double snap_float_to_decimal(double x) {
  if (std::isnan(x) || std::isinf(x)) return x;
  const double tolerance = std::fmax(std::fabs(x), 1.0) * 1e-12;
  for (double factor : kPowersOfTen) {
    const double m = std::round(x * factor) / factor;
    if (std::fabs(x - m) <= tolerance) return positive_zero(m);
  }
  return positive_zero(x);
}

namespace {

// Bit for bit the same value.
bool same_bits(double a, double b) {
  uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y;
}

// One float at a time: snaps `count` floats from `from` into `to` (which may
// be `from`), or, with kCheck, only tells whether every one would stay as
// it is, stopping at the first that would not.
template <bool kCheck>
bool snap_one_at_a_time(const uint8_t* from, uint8_t* to, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    double number;
    std::memcpy(&number, from + i * 8, 8);
    const double snapped = snap_float_to_decimal(number);
    if constexpr (kCheck) {
      if (!same_bits(snapped, number)) return false;
    } else {
      std::memcpy(to + i * 8, &snapped, 8);
    }
  }
  return true;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// snap_float_to_decimal on several floats at a time, bit for bit: the same
// power of ten for each float, and the same operations making the decimal
// of it (std::round, half away from zero, then the quotient by the power,
// correctly rounded as the division gives it).
//
// The one-value function tries the powers 10^0, 10^1, ... in turn and takes
// the first f whose decimal round(x * f) / f lies within the tolerance.
// Here a power is judged without the division, by the distance of x * f
// from its rounding against tolerance * f: below 0.99 times that the
// decimal is within the tolerance, above 1.01 times it is not. The two
// distances differ only by rounding errors of a few units in the last
// place of x, while the tolerance is at least 10^-12 |x|, so they differ by
// less than 10^-3 of the tolerance, and the verdict is the one-value
// function's. For the few floats between the two bounds the power is
// judged as the one-value function judges it, with the division.
constexpr double kNearPart = 0.99;
constexpr double kFarPart = 1.01;

constexpr int kLastPower = static_cast<int>(std::size(kPowersOfTen)) - 1;

// Every float passes the power k with tolerance * 10^k at least this: the
// distance of x * f from its rounding, at most 0.5, stays below 0.99 of it.
constexpr double kEveryDecimalPasses = 0.506;

// The first such power (the bound) for the top of each binary exponent's
// range of magnitudes (2^(e+1)): every float of the range has its bound
// there or one above (the range spans a factor 2, a power a factor 10).
// From 2^40 up, 10^0.
struct PowerBoundsByExponent {
  int first[41];
};
constexpr PowerBoundsByExponent kPowerBoundsByExponent = [] {
  PowerBoundsByExponent bounds{};
  double top = 2.0;
  for (int e = 0; e <= 40; ++e, top *= 2) {
    int k = 0;
    while (k < kLastPower && top * 1e-12 * kPowersOfTen[k] < kEveryDecimalPasses) ++k;
    bounds.first[e] = k;
  }
  return bounds;
}();

// The bound of a magnitude, for `at_least_one` = max(|x|, 1), finite, with
// the tolerance made as the vector forms make it.
inline int every_decimal_passes_from(double at_least_one) {
  const int exponent = std::min(static_cast<int>(std::bit_cast<uint64_t>(at_least_one) >> 52) - 1023, 40);
  const int k = kPowerBoundsByExponent.first[exponent];
  return k + (at_least_one * 1e-12 * kPowersOfTen[k] < kEveryDecimalPasses ? 1 : 0);
}

// Four at a time (AVX2), with two powers judged for each float in place of
// a search. Let P be the first power that passes, and k a power with
// tolerance * 10^k from 0.506 (so that every float passes 10^k) to below
// 40. Where P <= k - 2, the decimal of 10^(k-2) is the decimal of 10^P, bit
// for bit: with n the whole number that 10^P gives, x lies within the
// tolerance (and half a unit in the last place) of n / 10^P, so x *
// 10^(k-2) lies within 0.41 (and its own rounding) of the whole number
// n * 10^(k-2-P) and rounds to it, and the quotient of the two is n / 10^P
// again, correctly rounded alike. So 10^(k-2) passes exactly where
// P <= k - 2, and then gives the decimal of 10^P; otherwise P is k - 1
// where 10^(k-1) passes, and k where it fails.
//
// 10^0 is judged first, for whole numbers (and every float where all four
// pass it). The others take one bound L, that of the largest float of the
// four with a fraction (worked out for the next four while these are
// snapped, beside the work on them, which does not wait for it), and each
// k = L or L + 1, so that the powers come from the tables as single values
// and a blend, with no lookup per lane. Floats of magnitudes further apart
// take their own bounds as k, one bound after another.
constexpr double kWithinTwoPowers = 40.0;

struct FourFloats {
  __m256d x, tolerance, tolerance_near, tolerance_far;
};

struct FourVerdict {
  __m256d passes, fails;
};

// std::round of four values, as the eight-wide round_half_away below.
__attribute__((target("avx2"))) inline __m256d round_half_away_four(__m256d y) {
  constexpr double kJustBelowHalf = 0.49999999999999994;  // 1/2 - 2^-54
  const __m256d addend = _mm256_or_pd(_mm256_and_pd(y, _mm256_set1_pd(-0.0)), _mm256_set1_pd(kJustBelowHalf));
  return _mm256_round_pd(_mm256_add_pd(y, addend), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// The verdict on one power for four floats, as the eight-wide judge_power.
__attribute__((target("avx2"))) inline FourVerdict judge_power_four(const FourFloats& floats, __m256d factor,
                                                                    __m256d reciprocal) {
  const __m256d y = _mm256_mul_pd(floats.x, factor);
  const __m256d gap = _mm256_mul_pd(
      _mm256_andnot_pd(_mm256_set1_pd(-0.0),
                       _mm256_sub_pd(y, _mm256_round_pd(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC))),
      reciprocal);
  FourVerdict verdict;
  verdict.passes = _mm256_cmp_pd(gap, floats.tolerance_near, _CMP_LT_OQ);
  // Far, or no number (an overflowed x * f, NaN, the infinities).
  verdict.fails = _mm256_cmp_pd(gap, floats.tolerance_far, _CMP_NLE_UQ);
  return verdict;
}

// Where each of four floats passes the power `factor`, as the one-value
// function judges it.
__attribute__((target("avx2"))) inline __m256d passes_power_four(const FourFloats& floats, __m256d factor,
                                                                 __m256d reciprocal) {
  const FourVerdict verdict = judge_power_four(floats, factor, reciprocal);
  const __m256d decided = _mm256_or_pd(verdict.passes, verdict.fails);
  if (_mm256_movemask_pd(decided) == 0xF) [[likely]]
    return verdict.passes;
  // The one-value function's own test for the floats in between.
  const __m256d open = _mm256_andnot_pd(decided, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
  const __m256d m = _mm256_div_pd(round_half_away_four(_mm256_mul_pd(floats.x, factor)), factor);
  const __m256d close = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(floats.x, m)),
                                      floats.tolerance, _CMP_LE_OQ);
  return _mm256_or_pd(verdict.passes, _mm256_and_pd(open, close));
}

// The power whose decimal each of the floats in `lanes` takes, given its k
// as 10^(k-2) (and reciprocal), 10^(k-1) (and reciprocal) and 10^k: below
// 10^2, 10^0 in place of the powers below it. Where they all pass
// 10^(k-2) (floats with few decimals), 10^(k-1) is not judged.
__attribute__((target("avx2"))) inline __m256d power_of_decimal_four(const FourFloats& floats, __m256d lanes,
                                                                     __m256d two_below,
                                                                     __m256d two_below_reciprocal,
                                                                     __m256d just_below,
                                                                     __m256d just_below_reciprocal, __m256d at) {
  const __m256d passes_two_below = passes_power_four(floats, two_below, two_below_reciprocal);
  if (_mm256_movemask_pd(_mm256_andnot_pd(passes_two_below, lanes)) == 0) return two_below;
  const __m256d passes_just_below = passes_power_four(floats, just_below, just_below_reciprocal);
  return _mm256_blendv_pd(_mm256_blendv_pd(at, just_below, passes_just_below), two_below, passes_two_below);
}

// table[power] where `next` is clear, table[power + 1] where it is set.
__attribute__((target("avx2"))) inline __m256d power_or_next(const double* table, int power, __m256d next) {
  return _mm256_blendv_pd(_mm256_set1_pd(table[power]), _mm256_set1_pd(table[power + 1]), next);
}

__attribute__((target("avx2"))) inline double largest_of_four(__m256d v) {
  const __m128d pair = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_max_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

// The bound of the largest of four floats (8 bytes each) with a fraction.
// Whole numbers (which pass 10^0), NaN and the infinities do not count;
// with none left, the bound of 1.
__attribute__((target("avx2"))) inline int lowest_bound_of_four(const uint8_t* bytes) {
  const __m256d x = _mm256_loadu_pd(reinterpret_cast<const double*>(bytes));
  const __m256d with_fraction =
      _mm256_cmp_pd(_mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), x, _CMP_NEQ_OQ);
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  return every_decimal_passes_from(
      largest_of_four(_mm256_max_pd(_mm256_and_pd(magnitude, with_fraction), _mm256_set1_pd(1.0))));
}

template <bool kCheck>
__attribute__((target("avx2"))) bool snap_four_at_a_time(const uint8_t* from, uint8_t* to, size_t count) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d every_decimal = _mm256_set1_pd(kEveryDecimalPasses);
  // L of the next four where it was worked out ahead, -1 where not.
  int next_lowest_bound = -1;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    int lowest_bound = next_lowest_bound;
    next_lowest_bound = -1;
    FourFloats floats;
    floats.x = _mm256_loadu_pd(reinterpret_cast<const double*>(from + i * 8));
    const __m256d magnitude = _mm256_andnot_pd(sign, floats.x);
    const __m256d finite = _mm256_cmp_pd(magnitude, infinity, _CMP_LT_OQ);
    const __m256d at_least_one = _mm256_max_pd(magnitude, one);
    floats.tolerance = _mm256_mul_pd(at_least_one, _mm256_set1_pd(1e-12));
    floats.tolerance_near = _mm256_mul_pd(floats.tolerance, _mm256_set1_pd(kNearPart));
    floats.tolerance_far = _mm256_mul_pd(floats.tolerance, _mm256_set1_pd(kFarPart));
    // The power whose decimal each float takes: 10^0 where it passes for
    // sure (every float passes some power, so NaN and the infinities take
    // no decimal).
    __m256d chosen_factor = one;
    const __m256d remaining = _mm256_andnot_pd(judge_power_four(floats, one, one).passes, finite);
    if (_mm256_movemask_pd(remaining) != 0) {
      if (i + 8 <= count) next_lowest_bound = lowest_bound_of_four(from + (i + 4) * 8);
      if (lowest_bound < 0) lowest_bound = lowest_bound_of_four(from + i * 8);
      // k = L where tolerance * 10^L reaches 0.506, else L + 1; the floats
      // for which neither serves go one bound after another. No float left
      // has its bound below L, so that tolerance * 10^L stays below 5.06
      // where it reaches 0.506; that it stays below 40 is checked all the
      // same, so that no decimal depends on L being worked out right.
      const __m256d at_lowest = _mm256_mul_pd(floats.tolerance, _mm256_set1_pd(kPowersOfTen[lowest_bound]));
      const __m256d to_next = _mm256_cmp_pd(at_lowest, every_decimal, _CMP_LT_OQ);
      const int beyond_lowest = _mm256_movemask_pd(
          _mm256_and_pd(remaining, _mm256_cmp_pd(at_lowest, _mm256_set1_pd(kWithinTwoPowers), _CMP_GE_OQ)));
      const int beyond_next = _mm256_movemask_pd(_mm256_and_pd(
          remaining, _mm256_cmp_pd(_mm256_mul_pd(floats.tolerance, _mm256_set1_pd(kPowersOfTen[lowest_bound + 1])),
                                   every_decimal, _CMP_LT_OQ)));
      if (lowest_bound >= 2 && (beyond_lowest | beyond_next) == 0) [[likely]] {
        chosen_factor = _mm256_blendv_pd(
            chosen_factor,
            power_of_decimal_four(floats, remaining, power_or_next(kPowersOfTen, lowest_bound - 2, to_next),
                                  power_or_next(kReciprocalsOfPowers, lowest_bound - 2, to_next),
                                  power_or_next(kPowersOfTen, lowest_bound - 1, to_next),
                                  power_or_next(kReciprocalsOfPowers, lowest_bound - 1, to_next),
                                  power_or_next(kPowersOfTen, lowest_bound, to_next)),
            remaining);
      } else {
        // Floats that pass 10^(L-2) take its decimal, as tolerance *
        // 10^(L-2) stays below 0.4 (as it does at k - 2); the others take
        // their own bound as k, the first power with tolerance * 10^k at
        // least 0.506, so below 5.06: from L, or from 10^0 where L does not
        // serve.
        __m256d left = remaining;
        if (beyond_lowest == 0 && lowest_bound >= 2) {
          const __m256d two_below = _mm256_set1_pd(kPowersOfTen[lowest_bound - 2]);
          const __m256d passes = _mm256_and_pd(
              left, passes_power_four(floats, two_below, _mm256_set1_pd(kReciprocalsOfPowers[lowest_bound - 2])));
          chosen_factor = _mm256_blendv_pd(chosen_factor, two_below, passes);
          left = _mm256_andnot_pd(passes, left);
        }
        for (int power = beyond_lowest == 0 ? lowest_bound : 0; _mm256_movemask_pd(left) != 0; ++power) {
          const __m256d here = _mm256_and_pd(
              left, _mm256_cmp_pd(_mm256_mul_pd(floats.tolerance, _mm256_set1_pd(kPowersOfTen[power])),
                                  every_decimal, _CMP_GE_OQ));
          if (_mm256_movemask_pd(here) == 0) continue;
          const int two_below = std::max(power - 2, 0), just_below = std::max(power - 1, 0);
          chosen_factor = _mm256_blendv_pd(
              chosen_factor,
              power_of_decimal_four(floats, here, _mm256_set1_pd(kPowersOfTen[two_below]),
                                    _mm256_set1_pd(kReciprocalsOfPowers[two_below]),
                                    _mm256_set1_pd(kPowersOfTen[just_below]),
                                    _mm256_set1_pd(kReciprocalsOfPowers[just_below]),
                                    _mm256_set1_pd(kPowersOfTen[power])),
              here);
          left = _mm256_andnot_pd(here, left);
        }
      }
    }
    // The decimal of the power found; NaN and the infinities as they are.
    // One division: here, faster than a product corrected by fused
    // multiply-adds, with the reciprocal carried along.
    const __m256d rounded = round_half_away_four(_mm256_mul_pd(floats.x, chosen_factor));
    __m256d result = _mm256_blendv_pd(floats.x, _mm256_div_pd(rounded, chosen_factor), finite);
    // A zero of either sign comes out as +0.
    result = _mm256_blendv_pd(result, zero, _mm256_and_pd(finite, _mm256_cmp_pd(result, zero, _CMP_EQ_OQ)));
    if constexpr (kCheck) {
      const __m256i same = _mm256_cmpeq_epi64(_mm256_castpd_si256(result), _mm256_castpd_si256(floats.x));
      if (_mm256_movemask_pd(_mm256_castsi256_pd(same)) != 0xF) return false;
    } else {
      _mm256_storeu_pd(reinterpret_cast<double*>(to + i * 8), result);
    }
  }
  // A check has nowhere to write (to is null).
  return snap_one_at_a_time<kCheck>(from + i * 8, kCheck ? to : to + i * 8, count - i);
}

// Eight at a time, with the powers searched from the float's magnitude.
// The decimals of 10^-k lie among those of 10^-(k+1), so a float too far
// from every decimal of k + 1 places is too far from every decimal of k
// places: where 10^(k+1) passes and 10^k fails, 10^(k+1) is the first that
// passes. Every float passes the power where a decimal is bound to lie
// within the tolerance, about k = 11.7 - log10 max(|x|, 1), and a float
// with many digits usually fails two powers below it: trying 10^0 (for
// whole numbers) and those three powers at once finds most floats' power.
// The floats they leave open (most with few decimals) try the powers in
// order; where floats with few decimals come one after another, they go
// through the powers in order first.
struct EightFloats {
  __m512d x, tolerance, tolerance_near, tolerance_far;
  __mmask8 finite;
};

struct PowerVerdict {
  __m512d factor;
  __mmask8 passes, fails;
};

// std::round of eight values: half away from zero, as y plus the double
// just below one half (with y's sign) rounded toward zero. Below 2^52 the
// sum reaches the next whole number exactly when y's fraction is at least
// one half: a fraction just below it (at least one unit of y's last place
// below) leaves the sum more than half a unit below the next whole number,
// and a fraction of one half leaves it a quarter unit below it, where the
// sum rounds up (from 1/2 the sum 1 - 2^-54 is a tie that rounds to even,
// 1). From 2^52 up y is whole, and the addend, less than half a unit,
// leaves it as it is.
__attribute__((target("avx512f,avx512dq,avx512vl"))) inline __m512d round_half_away(__m512d y) {
  constexpr double kJustBelowHalf = 0.49999999999999994;  // 1/2 - 2^-54
  // (y & sign) | kJustBelowHalf in one instruction.
  const __m512d addend = _mm512_castsi512_pd(_mm512_ternarylogic_epi64(
      _mm512_castpd_si512(y), _mm512_castpd_si512(_mm512_set1_pd(-0.0)),
      _mm512_castpd_si512(_mm512_set1_pd(kJustBelowHalf)), 0xEA));
  return _mm512_roundscale_pd(_mm512_add_pd(y, addend), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// rounded / factor, correctly rounded as the division gives it, for whole
// numbers `rounded` and powers of ten `factor` with `reciprocal` the double
// nearest 1 / factor, without the divider (whose throughput bounds the
// loop): a product, then twice the exact remainder (one fused
// multiply-add) times the reciprocal. The first correction brings the
// quotient within one unit in the last place; from a quotient that close,
// with the reciprocal correctly rounded, the remainder is exact and one
// more correction gives the correctly rounded quotient (a known result for
// binary floating point with fused multiply-add). Zeros may come out with
// the other sign; callers make every zero +0.
__attribute__((target("avx512f,avx512dq,avx512vl"))) inline __m512d divide_by_power(__m512d rounded, __m512d factor,
                                                                                     __m512d reciprocal) {
  const __m512d first = _mm512_mul_pd(rounded, reciprocal);
  const __m512d second = _mm512_fmadd_pd(_mm512_fnmadd_pd(first, factor, rounded), reciprocal, first);
  return _mm512_fmadd_pd(_mm512_fnmadd_pd(second, factor, rounded), reciprocal, second);
}

// The verdict on one power for eight floats. The distance of x * f from its
// nearest integer is the same whichever way a half is rounded, so the
// cheaper rounding to even measures it; the decimal itself is made, with
// std::round's rounding, only for the power found.
//
// The distance goes back to x's scale through the reciprocal of f rather
// than the limits up to f's: one product instead of two, off by a few
// units in the last place, far inside the margins of the two bounds.
__attribute__((target("avx512f,avx512dq,avx512vl"))) inline PowerVerdict judge_power(const EightFloats& floats,
                                                                                      __m512d factor,
                                                                                      __m512d reciprocal) {
  const __m512d y = _mm512_mul_pd(floats.x, factor);
  const __m512d gap = _mm512_mul_pd(
      _mm512_abs_pd(_mm512_sub_pd(y, _mm512_roundscale_pd(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC))),
      reciprocal);
  PowerVerdict verdict;
  verdict.factor = factor;
  verdict.passes = _mm512_cmp_pd_mask(gap, floats.tolerance_near, _CMP_LT_OQ);
  // Far, or no number (an overflowed x * f).
  verdict.fails = _mm512_cmp_pd_mask(gap, floats.tolerance_far, _CMP_NLE_UQ);
  return verdict;
}

template <bool kCheck>
__attribute__((target("avx512f,avx512dq,avx512vl"))) bool snap_eight_at_a_time(const uint8_t* from, uint8_t* to,
                                                                               size_t count) {
  const __m512d powers_low = _mm512_setr_pd(1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7);
  const __m512d powers_high = _mm512_setr_pd(1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e13, 1e13);
  const __m512d reciprocals_low =
      _mm512_setr_pd(1 / 1e0, 1 / 1e1, 1 / 1e2, 1 / 1e3, 1 / 1e4, 1 / 1e5, 1 / 1e6, 1 / 1e7);
  const __m512d reciprocals_high =
      _mm512_setr_pd(1 / 1e8, 1 / 1e9, 1 / 1e10, 1 / 1e11, 1 / 1e12, 1 / 1e13, 1 / 1e13, 1 / 1e13);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d zero = _mm512_setzero_pd();
  const __m512i one_index = _mm512_set1_epi64(1);
  const __m512i first_index = _mm512_setzero_si512();
  const __m512i last_index = _mm512_set1_epi64(13);
  bool in_order_first = false;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    EightFloats floats;
    floats.x = _mm512_loadu_pd(reinterpret_cast<const double*>(from + i * 8));
    const __m512d magnitude = _mm512_abs_pd(floats.x);
    floats.finite = _mm512_cmp_pd_mask(magnitude, _mm512_set1_pd(std::numeric_limits<double>::infinity()),
                                       _CMP_LT_OQ);
    const __m512d at_least_one = _mm512_max_pd(magnitude, one);
    floats.tolerance = _mm512_mul_pd(at_least_one, _mm512_set1_pd(1e-12));
    floats.tolerance_near = _mm512_mul_pd(floats.tolerance, _mm512_set1_pd(kNearPart));
    floats.tolerance_far = _mm512_mul_pd(floats.tolerance, _mm512_set1_pd(kFarPart));
    __m512i chosen_power = first_index;
    __mmask8 searching = floats.finite;
    __mmask8 passed = 0;
    int powers_tried = 0;
    int first_power = 0;
    if (!in_order_first) {
      // The power k from which every decimal passes: the first with
      // tolerance * 10^k at least 0.506, so that the distance of x * f from
      // its rounding, at most 0.5, stays below 0.99 of it. From the binary
      // exponent, one candidate and the one above; then 10^(k-2) .. 10^k.
      const __m512d candidate = _mm512_roundscale_pd(
          _mm512_fnmadd_pd(_mm512_add_pd(_mm512_getexp_pd(at_least_one), one), _mm512_set1_pd(0.30103),
                           _mm512_set1_pd(11.704)),
          _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
      __m512i bound = _mm512_min_epi64(last_index, _mm512_max_epi64(first_index, _mm512_cvttpd_epi64(candidate)));
      const __mmask8 short_of_it = _mm512_cmp_pd_mask(
          _mm512_mul_pd(floats.tolerance, _mm512_permutex2var_pd(powers_low, bound, powers_high)),
          _mm512_set1_pd(0.506), _CMP_LT_OQ);
      bound = _mm512_min_epi64(last_index, _mm512_mask_add_epi64(bound, short_of_it, bound, one_index));
      __m512i powers[4];
      powers[0] = first_index;
      powers[3] = bound;
      powers[2] = _mm512_max_epi64(first_index, _mm512_sub_epi64(bound, one_index));
      powers[1] = _mm512_max_epi64(first_index, _mm512_sub_epi64(bound, _mm512_set1_epi64(2)));
      // Every float passes 10^k: the distance, at most 0.5, stays below
      // 0.99 * 0.506. Its verdict is known without judging it.
      PowerVerdict verdicts[4];
      verdicts[0] = judge_power(floats, one, one);
      for (int p = 1; p < 3; ++p)
        verdicts[p] = judge_power(floats, _mm512_permutex2var_pd(powers_low, powers[p], powers_high),
                                  _mm512_permutex2var_pd(reciprocals_low, powers[p], reciprocals_high));
      verdicts[3] = PowerVerdict{_mm512_permutex2var_pd(powers_low, powers[3], powers_high), floats.finite, 0};
      // The first power that passes: 10^0 where it passes, or one whose
      // power just below was tried and failed. A float that passes
      // 10^(k-2) but not 10^0 has few decimals and tries the powers in
      // order below.
      __mmask8 settled = verdicts[0].passes;
      for (int p = 1; p < 4; ++p) {
        const __mmask8 just_above =
            _mm512_cmpeq_epi64_mask(_mm512_add_epi64(powers[p - 1], one_index), powers[p]);
        const __mmask8 here = static_cast<__mmask8>(~settled & verdicts[p].passes & verdicts[p - 1].fails & just_above);
        chosen_power = _mm512_mask_mov_epi64(chosen_power, here, powers[p]);
        settled |= here;
      }
      passed = settled;
      searching = static_cast<__mmask8>(floats.finite & ~settled);
      // Where every float left failed 10^0 for sure, the search starts at 10^1.
      if ((searching & ~verdicts[0].fails) == 0) first_power = 1;
    }
    if (searching != 0) {
      // Most of the floats left open by the four powers: floats with few
      // decimals, which go through the powers in order first from now on,
      // until floats with many digits come again.
      if (!in_order_first && std::popcount(static_cast<unsigned>(searching)) >= 4) in_order_first = true;
      for (int power = first_power; power < static_cast<int>(std::size(kPowersOfTen)); ++power) {
        ++powers_tried;
        const PowerVerdict v =
            judge_power(floats, _mm512_set1_pd(kPowersOfTen[power]), _mm512_set1_pd(kReciprocalsOfPowers[power]));
        __mmask8 passes = v.passes & searching;
        const auto open = static_cast<__mmask8>(searching & ~(v.passes | v.fails));
        if (open != 0) [[unlikely]] {
          // The one-value function's own test for the floats in between.
          const __m512d m = _mm512_div_pd(round_half_away(_mm512_mul_pd(floats.x, v.factor)), v.factor);
          passes |= open & _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(floats.x, m)), floats.tolerance, _CMP_LE_OQ);
        }
        chosen_power = _mm512_mask_mov_epi64(chosen_power, passes, _mm512_set1_epi64(power));
        passed |= passes;
        searching &= static_cast<__mmask8>(~passes);
        if (searching == 0) break;
      }
      if (powers_tried > 6) in_order_first = false;
    }
    // The decimal of the power found; x itself where none passes.
    const __m512d chosen_factor = _mm512_permutex2var_pd(powers_low, chosen_power, powers_high);
    const __m512d rounded = round_half_away(_mm512_mul_pd(floats.x, chosen_factor));
    __m512d result = _mm512_mask_mov_pd(
        floats.x, passed,
        divide_by_power(rounded, chosen_factor,
                        _mm512_permutex2var_pd(reciprocals_low, chosen_power, reciprocals_high)));
    // A zero of either sign comes out as +0; NaN and the infinities as they are.
    result = _mm512_mask_mov_pd(result, floats.finite & _mm512_cmp_pd_mask(result, zero, _CMP_EQ_OQ), zero);
    if constexpr (kCheck) {
      if (_mm512_cmpneq_epi64_mask(_mm512_castpd_si512(result), _mm512_castpd_si512(floats.x)) != 0) return false;
    } else {
      _mm512_storeu_pd(reinterpret_cast<double*>(to + i * 8), result);
    }
  }
  // A check has nowhere to write (to is null).
  return snap_four_at_a_time<kCheck>(from + i * 8, kCheck ? to : to + i * 8, count - i);
}

bool eight_at_a_time_available() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
}
bool four_at_a_time_available() { return __builtin_cpu_supports("avx2"); }
#else
template <bool kCheck>
bool snap_four_at_a_time(const uint8_t* from, uint8_t* to, size_t count) {
  return snap_one_at_a_time<kCheck>(from, to, count);
}
template <bool kCheck>
bool snap_eight_at_a_time(const uint8_t* from, uint8_t* to, size_t count) {
  return snap_one_at_a_time<kCheck>(from, to, count);
}
bool four_at_a_time_available() { return false; }
bool eight_at_a_time_available() { return false; }
#endif

}  // namespace

void snap_floats_to_decimal(uint8_t* bytes, size_t count, bool vectorised) {
  snap_floats_to_decimal(bytes, bytes, count, vectorised ? SnapWidth::Widest : SnapWidth::One);
}

namespace {

template <bool kCheck>
bool snap_floats(const uint8_t* from, uint8_t* to, size_t count, SnapWidth width) {
  static const bool eight = eight_at_a_time_available();
  static const bool four = four_at_a_time_available();
  if (width == SnapWidth::Widest && eight) return snap_eight_at_a_time<kCheck>(from, to, count);
  if (width != SnapWidth::One && four) return snap_four_at_a_time<kCheck>(from, to, count);
  return snap_one_at_a_time<kCheck>(from, to, count);
}

}  // namespace

void snap_floats_to_decimal(const uint8_t* from, uint8_t* to, size_t count, SnapWidth width) {
  snap_floats<false>(from, to, count, width);
}

bool floats_stay_snapped(const uint8_t* bytes, size_t count, SnapWidth width) {
  return snap_floats<true>(bytes, nullptr, count, width);
}

Result<PyRef> value_to_python_typed(const RuntimeValue& value) {
  TypedValueConverter converter;
  return converter.convert(value);
}

Result<PyRef> TypedValueConverter::convert(const RuntimeValue& value) { return convert_at(value, 0); }

Result<PyRef> TypedValueConverter::convert_at(const RuntimeValue& value, int depth) {
  if (!datetime_) {
    datetime_ = PyRef::steal(PyImport_ImportModule("datetime"));
    if (!datetime_) return python_error();
  }
  switch (value.kind()) {
    case ValueKind::Integer: {
      PyRef out = PyRef::steal(PyLong_FromLongLong(value.as_integer()));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::Unsigned: {
      PyRef out = PyRef::steal(PyLong_FromUnsignedLongLong(value.as_unsigned()));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::Number: {
      PyRef out = PyRef::steal(PyFloat_FromDouble(snap_float_to_decimal(value.as_number())));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::RawTimestamp:
      return fail("raw timestamp cannot be converted to a Python object without losing its Arrow type");
    case ValueKind::RawTime:
      return fail("raw time cannot be converted to a Python object without losing its Arrow type");
    case ValueKind::Decimal: {
      if (!decimal_class_) {
        PyRef module = PyRef::steal(PyImport_ImportModule("decimal"));
        if (!module) return python_error();
        decimal_class_ = PyRef::steal(PyObject_GetAttrString(module.get(), "Decimal"));
        if (!decimal_class_) return python_error();
      }
      const std::string& text = value.as_decimal();
      PyRef argument = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!argument) return python_error();
      PyRef out = PyRef::steal(PyObject_CallOneArg(decimal_class_.get(), argument.get()));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::Text: {
      const std::string& text = value.as_text();
      PyRef out = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      return out ? Result<PyRef>(std::move(out)) : python_error();
    }
    case ValueKind::Bool:
      return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case ValueKind::Date: {
      TV_ASSIGN_OR_RETURN(PyRef date_class, datetime_member(datetime_.get(), "date"));
      const calendar::CivilDate civil = calendar::civil_from_date(value.as_date());
      return call_with_ints(date_class.get(), {civil.year, civil.month, civil.day});
    }
    case ValueKind::DateTime: {
      TV_ASSIGN_OR_RETURN(PyRef datetime_class, datetime_member(datetime_.get(), "datetime"));
      const DateTime dt = value.as_datetime();
      const calendar::CivilDate civil = calendar::civil_from_date(dt.date);
      const long long seconds = dt.time.seconds;
      return call_with_ints(datetime_class.get(), {civil.year, civil.month, civil.day, seconds / 3600,
                                                   (seconds / 60) % 60, seconds % 60, dt.time.nanos / 1000});
    }
    case ValueKind::Time: {
      TV_ASSIGN_OR_RETURN(PyRef time_class, datetime_member(datetime_.get(), "time"));
      const Time t = value.as_time();
      const long long seconds = t.seconds;
      return call_with_ints(time_class.get(), {seconds / 3600, (seconds / 60) % 60, seconds % 60, t.nanos / 1000});
    }
    case ValueKind::List: {
      if (depth >= kMaxTypedValueDepth) {
        return fail("value is nested deeper than " + std::to_string(kMaxTypedValueDepth) + " levels");
      }
      const auto& items = value.as_list().items;
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return python_error();
      for (size_t i = 0; i < items.size(); ++i) {
        TV_ASSIGN_OR_RETURN(PyRef item, convert_at(items[i], depth + 1));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    case ValueKind::Struct: {
      if (depth >= kMaxTypedValueDepth) {
        return fail("value is nested deeper than " + std::to_string(kMaxTypedValueDepth) + " levels");
      }
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return python_error();
      for (const StructField& field : value.as_struct().fields) {
        PyRef key = PyRef::steal(
            PyUnicode_FromStringAndSize(field.name.data(), static_cast<Py_ssize_t>(field.name.size())));
        if (!key) return python_error();
        TV_ASSIGN_OR_RETURN(PyRef item, convert_at(field.value, depth + 1));
        if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return python_error();
      }
      return dict;
    }
    case ValueKind::Null:
      return PyRef::borrow(Py_None);
  }
  return PyRef::borrow(Py_None);
}

}  // namespace tarnvel
