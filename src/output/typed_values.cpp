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

// The first such power for the top of each binary exponent's range of
// magnitudes (2^(e+1)): every float of the range has its own first such
// power there or one above (the range spans a factor 2, a power a factor
// 10). From 2^40 up, 10^0.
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

// The first power that every float of this magnitude passes (its bound),
// for `at_least_one` = max(|x|, 1), finite, with the tolerance made as the
// vector forms make it.
inline int every_decimal_passes_from(double at_least_one) {
  const int exponent = std::min(static_cast<int>(std::bit_cast<uint64_t>(at_least_one) >> 52) - 1023, 40);
  const int k = kPowerBoundsByExponent.first[exponent];
  return k + (at_least_one * 1e-12 * kPowersOfTen[k] < kEveryDecimalPasses ? 1 : 0);
}

// Four at a time (AVX2), with the powers searched from the floats'
// magnitudes as the eight-wide form below searches them (its comments say
// why a power that passes where the one below failed for sure is the
// first that passes): 10^0 first, for whole numbers; then, for each float
// with its bound k, 10^(k-2) and 10^(k-1) at once, which find the power of
// most floats with many digits (10^(k-1), or 10^k where 10^(k-1) fails).
//
// The four floats take one bound L, that of the largest float with a
// fraction, or the one above it, so that the powers come from the tables
// as single values and a blend (no lookup per lane): floats of magnitudes
// further apart take the powers in order from two below the bound of the
// largest to the bound of the smallest. L is worked out for the next four
// while these are searched, beside the work on them, which does not wait
// for it.
//
// The floats left open (most with few decimals) try the powers in order
// from 10^0; where such floats come one after another, they go through
// the powers in order first, until floats with many digits come again.
struct FourFloats {
  __m256d x, tolerance, tolerance_near, tolerance_far, finite;
};

struct FourVerdict {
  __m256d passes, fails;
  __m256d gap;  // the distance of x * f from its rounding, over f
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
  FourVerdict verdict;
  verdict.gap = _mm256_mul_pd(
      _mm256_andnot_pd(_mm256_set1_pd(-0.0),
                       _mm256_sub_pd(y, _mm256_round_pd(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC))),
      reciprocal);
  verdict.passes = _mm256_cmp_pd(verdict.gap, floats.tolerance_near, _CMP_LT_OQ);
  // Far, or no number (an overflowed x * f).
  verdict.fails = _mm256_cmp_pd(verdict.gap, floats.tolerance_far, _CMP_NLE_UQ);
  return verdict;
}

// table[power] where `next` is clear, table[power + 1] where it is set.
__attribute__((target("avx2"))) inline __m256d power_or_next(const double* table, int power, __m256d next) {
  return _mm256_blendv_pd(_mm256_set1_pd(table[power]), _mm256_set1_pd(table[power + 1]), next);
}

__attribute__((target("avx2"))) inline double smallest_of_four(__m256d v) {
  const __m128d pair = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_min_sd(pair, _mm_unpackhi_pd(pair, pair)));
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
  bool in_order_first = false;
  // L of the next four where it was worked out ahead, -1 where not.
  int next_lowest_bound = -1;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    int lowest_bound = next_lowest_bound;
    next_lowest_bound = -1;
    const bool has_next = i + 8 <= count;
    FourFloats floats;
    floats.x = _mm256_loadu_pd(reinterpret_cast<const double*>(from + i * 8));
    const __m256d magnitude = _mm256_andnot_pd(sign, floats.x);
    floats.finite = _mm256_cmp_pd(magnitude, infinity, _CMP_LT_OQ);
    const __m256d at_least_one = _mm256_max_pd(magnitude, one);
    floats.tolerance = _mm256_mul_pd(at_least_one, _mm256_set1_pd(1e-12));
    floats.tolerance_near = _mm256_mul_pd(floats.tolerance, _mm256_set1_pd(kNearPart));
    floats.tolerance_far = _mm256_mul_pd(floats.tolerance, _mm256_set1_pd(kFarPart));
    __m256d chosen_factor = one;  // the power found for each float
    __m256d searching = floats.finite;
    __m256d passed = zero;
    int first_power = 0;
    bool found_by_shortcut = false;
    const bool shortcut = !in_order_first;
    if (shortcut) {
      const FourVerdict whole = judge_power_four(floats, one, one);
      passed = _mm256_and_pd(whole.passes, floats.finite);
      __m256d remaining = _mm256_andnot_pd(whole.passes, floats.finite);
      __m256d left_open = zero;
      if (_mm256_movemask_pd(remaining) != 0) {
        if (has_next) next_lowest_bound = lowest_bound_of_four(from + (i + 4) * 8);
        if (lowest_bound < 0) lowest_bound = lowest_bound_of_four(from + i * 8);
        // The floats whose bound lies above L, and those whose bound lies
        // above L + 1. Every float left has a fraction, so none has its
        // bound below L.
        const __m256d one_up = _mm256_cmp_pd(
            _mm256_mul_pd(floats.tolerance, _mm256_set1_pd(kPowersOfTen[lowest_bound])), every_decimal, _CMP_LT_OQ);
        const __m256d further_up = _mm256_and_pd(
            remaining, _mm256_cmp_pd(_mm256_mul_pd(floats.tolerance, _mm256_set1_pd(kPowersOfTen[lowest_bound + 1])),
                                     every_decimal, _CMP_LT_OQ));
        if (lowest_bound >= 2 && _mm256_movemask_pd(further_up) == 0) {
          // Each float's own bound k (L or L + 1): 10^(k-2) and 10^(k-1)
          // judged, 10^k passed for sure.
          const __m256d two_below = power_or_next(kPowersOfTen, lowest_bound - 2, one_up);
          const __m256d just_below = power_or_next(kPowersOfTen, lowest_bound - 1, one_up);
          const FourVerdict at_two_below =
              judge_power_four(floats, two_below, power_or_next(kReciprocalsOfPowers, lowest_bound - 2, one_up));
          const FourVerdict at_just_below =
              judge_power_four(floats, just_below, power_or_next(kReciprocalsOfPowers, lowest_bound - 1, one_up));
          const __m256d first_just_below =
              _mm256_and_pd(remaining, _mm256_and_pd(at_just_below.passes, at_two_below.fails));
          const __m256d first_at_bound = _mm256_and_pd(remaining, at_just_below.fails);
          chosen_factor =
              _mm256_blendv_pd(chosen_factor, power_or_next(kPowersOfTen, lowest_bound, one_up), first_at_bound);
          chosen_factor = _mm256_blendv_pd(chosen_factor, just_below, first_just_below);
          const __m256d found = _mm256_or_pd(first_just_below, first_at_bound);
          passed = _mm256_or_pd(passed, found);
          left_open = _mm256_andnot_pd(found, remaining);
          // Most floats left open pass 10^(k-2) and have few decimals: they
          // lie on a decimal of it, up to a few units in the last place of
          // x, and the search in order finds their power soon. Floats with
          // many digits that pass it lie anywhere within the tolerance of
          // one, and most fail 10^(k-3): one power down finds their power,
          // which the search in order would climb to.
          if (lowest_bound >= 3 && _mm256_movemask_pd(left_open) != 0) {
            const __m256d off_a_decimal = _mm256_and_pd(
                _mm256_and_pd(left_open, at_two_below.passes),
                _mm256_cmp_pd(at_two_below.gap, _mm256_mul_pd(floats.tolerance, _mm256_set1_pd(1.0 / 64)),
                              _CMP_GE_OQ));
            if (_mm256_movemask_pd(off_a_decimal) != 0) {
              const FourVerdict at_three_below =
                  judge_power_four(floats, power_or_next(kPowersOfTen, lowest_bound - 3, one_up),
                                   power_or_next(kReciprocalsOfPowers, lowest_bound - 3, one_up));
              const __m256d first_two_below = _mm256_and_pd(off_a_decimal, at_three_below.fails);
              chosen_factor = _mm256_blendv_pd(chosen_factor, two_below, first_two_below);
              passed = _mm256_or_pd(passed, first_two_below);
              left_open = _mm256_andnot_pd(first_two_below, left_open);
            }
          }
        } else {
          // Magnitudes further apart: the powers in order from two below L
          // to the bound of the smallest float left, which every float left
          // passes for sure.
          const int highest_bound =
              every_decimal_passes_from(smallest_of_four(_mm256_blendv_pd(infinity, at_least_one, remaining)));
          const int start = std::max(lowest_bound - 2, 1);
          // Failing 10^0 for sure counts where the run starts at 10^1.
          __m256d failed_below = start == 1 ? whole.fails : zero;
          for (int power = start;; ++power) {
            FourVerdict v{remaining, zero, zero};
            if (power < highest_bound)
              v = judge_power_four(floats, _mm256_set1_pd(kPowersOfTen[power]),
                                   _mm256_set1_pd(kReciprocalsOfPowers[power]));
            const __m256d passes = _mm256_and_pd(remaining, v.passes);
            const __m256d here = _mm256_and_pd(passes, failed_below);
            left_open = _mm256_or_pd(left_open, _mm256_andnot_pd(failed_below, passes));
            chosen_factor = _mm256_blendv_pd(chosen_factor, _mm256_set1_pd(kPowersOfTen[power]), here);
            passed = _mm256_or_pd(passed, here);
            remaining = _mm256_andnot_pd(passes, remaining);
            if (_mm256_movemask_pd(remaining) == 0) break;
            failed_below = v.fails;
          }
        }
      }
      searching = left_open;
      found_by_shortcut = _mm256_movemask_pd(_mm256_andnot_pd(whole.passes, passed)) != 0;
      // Where every float left failed 10^0 for sure, the search starts at 10^1.
      if (_mm256_movemask_pd(_mm256_andnot_pd(whole.fails, searching)) == 0) first_power = 1;
    }
    const int open_lanes = _mm256_movemask_pd(searching);
    if (open_lanes != 0) {
      // Floats left open where the shortcut found none: floats with few
      // decimals, which go through the powers in order first from now on.
      if (shortcut && !found_by_shortcut && std::popcount(static_cast<unsigned>(open_lanes)) >= 2)
        in_order_first = true;
      int powers_tried = 0;
      for (int power = first_power; power <= kLastPower; ++power) {
        ++powers_tried;
        const __m256d factor = _mm256_set1_pd(kPowersOfTen[power]);
        const FourVerdict v = judge_power_four(floats, factor, _mm256_set1_pd(kReciprocalsOfPowers[power]));
        __m256d passes = _mm256_and_pd(v.passes, searching);
        const __m256d open = _mm256_andnot_pd(_mm256_or_pd(v.passes, v.fails), searching);
        if (_mm256_movemask_pd(open) != 0) [[unlikely]] {
          // The one-value function's own test for the floats in between.
          const __m256d m = _mm256_div_pd(round_half_away_four(_mm256_mul_pd(floats.x, factor)), factor);
          const __m256d close =
              _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(floats.x, m)), floats.tolerance, _CMP_LE_OQ);
          passes = _mm256_or_pd(passes, _mm256_and_pd(open, close));
        }
        chosen_factor = _mm256_blendv_pd(chosen_factor, factor, passes);
        passed = _mm256_or_pd(passed, passes);
        searching = _mm256_andnot_pd(passes, searching);
        if (_mm256_movemask_pd(searching) == 0) break;
      }
      // Floats with many digits again: back to the shortcut.
      if (powers_tried > 6) {
        in_order_first = false;
        if (!shortcut && has_next) next_lowest_bound = lowest_bound_of_four(from + (i + 4) * 8);
      }
    }
    // The decimal of the power found; x itself where none passes. One
    // division: here, faster than a product corrected by fused
    // multiply-adds, with the reciprocal carried along.
    const __m256d rounded = round_half_away_four(_mm256_mul_pd(floats.x, chosen_factor));
    __m256d result = _mm256_blendv_pd(floats.x, _mm256_div_pd(rounded, chosen_factor), passed);
    // A zero of either sign comes out as +0; NaN and the infinities as they are.
    result = _mm256_blendv_pd(result, zero, _mm256_and_pd(floats.finite, _mm256_cmp_pd(result, zero, _CMP_EQ_OQ)));
    if constexpr (kCheck) {
      const __m256i same = _mm256_cmpeq_epi64(_mm256_castpd_si256(result), _mm256_castpd_si256(floats.x));
      if (_mm256_movemask_pd(_mm256_castsi256_pd(same)) != 0xF) return false;
    } else {
      _mm256_storeu_pd(reinterpret_cast<double*>(to + i * 8), result);
    }
  }
  return snap_one_at_a_time<kCheck>(from + i * 8, to + i * 8, count - i);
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
  return snap_four_at_a_time<kCheck>(from + i * 8, to + i * 8, count - i);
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
