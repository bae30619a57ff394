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
#include "support/prefetch.h"

namespace tarnvel {
namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13};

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

// Every float passes the power k with tolerance * 10^k at least this: the
// distance of x * f from its rounding, at most 0.5, stays below 0.99 of it
// (and x lies within the tolerance of the decimal, whose own rounding
// errors are some 10^-4 of the tolerance).
constexpr double kEveryDecimalPasses = 0.506;

// Four at a time (AVX2), with three powers for each float in place of a
// search. Let P be the first power that passes, with n the whole number
// that 10^P gives: x lies within the tolerance (and half a unit in the
// last place) of n / 10^P. For any power j >= P with tolerance * 10^j
// below 0.4, x * 10^j lies within 0.41 (and its own rounding) of the whole
// number n * 10^(j-P) and rounds to it, and the quotient of the two is
// n / 10^P again, correctly rounded alike: the decimal of 10^j is the
// decimal of 10^P, bit for bit. So where tolerance * 10^j stays below 0.4,
// 10^j passes exactly where P <= j, and then gives the decimal of 10^P.
//
// Let k be a power with tolerance * 10^k from 0.506 (so that every float
// passes 10^k) to below 40 (so that tolerance * 10^(k-2) stays below
// 0.4). Then the float's decimal is that of 10^(k-2) where it passes (P <=
// k - 2), else that of 10^(k-1) where it passes (P = k - 1), else that of
// 10^k (P = k); which k is taken, where two serve, does not matter. The
// three decimals are made and judged as the one-value function makes and
// judges them, with the division: nothing waits for a verdict before a
// decimal is made, the verdicts only choose among them, and the only
// branch is where every float passes 10^(k-2) (floats with few decimals,
// which then need no other power).
//
// Two kinds of four take a shorter road (in the loop): four whole numbers,
// and four finite floats that two powers serve (TwoPowerBound below), which
// need no verdict on 10^0 either. For the
// others, 10^0 is judged first, for whole numbers (and every float where
// all four pass it, with no other work). The floats it leaves open take their k
// from one bound L, kept from one four to the next while it serves them
// (a column's floats are mostly of like magnitudes): where k = L serves
// every one of the four (tolerance * 10^L from 0.506 to below 40, for
// magnitudes some 79 times apart), the three powers are the same for all
// four and kept with L, and nothing but two comparisons is worked out for
// the choice. Otherwise k = L, L + 1 or L + 2 for each, the first of them
// with tolerance * 10^k reaching 0.506 (magnitudes some 7800 times apart):
// three values of the table and two blends. The comparisons are of
// max(|x|, 1) with thresholds of L, whose margins lie far above the
// rounding of the tolerance, so that the k chosen serves. Where neither
// serves, each float takes a k of its own, worked out from its magnitude
// with no table, and the four give L a new value, from the largest
// tolerance among them, kept for the fours after them.
//
// The work on a four is one long chain of dependent operations (the
// decimals wait for the powers, the choice for the divisions). This
// processor keeps only so many results in flight, so fewer operations a
// four let the chains of more fours overlap: interleaving two fours in the
// code, or loading the next four a step ahead, gave nothing measurable,
// each operation cut did.
struct ThresholdsByBound {
  // Below it k > L (tolerance * 10^L below 0.506), k > L + 1, k > L + 2
  // (L does not serve); from the last, tolerance * 10^L may reach 40 (L
  // does not serve).
  double next[13], next_but_one[13], beyond_next_but_one[13], beyond_lowest[13];
};
constexpr ThresholdsByBound kThresholdsByBound = [] {
  ThresholdsByBound thresholds{};
  for (int k = 0; k <= 12; ++k) {
    thresholds.next[k] = kEveryDecimalPasses * 1e12 / kPowersOfTen[k];
    thresholds.next_but_one[k] = kEveryDecimalPasses * 1e11 / kPowersOfTen[k];
    thresholds.beyond_next_but_one[k] = kEveryDecimalPasses * 1e10 / kPowersOfTen[k];
    thresholds.beyond_lowest[k] = 39.5e12 / kPowersOfTen[k];
  }
  return thresholds;
}();

// L by the binary exponent of the largest tolerance of the open floats,
// 2^-40 (below 10^-12, the least tolerance) to 2^-1 (above the tolerances
// that fail 10^0): the largest k up to 12 with 2^(e+1) * 10^k below 39, a
// margin below 39.5 for the rounding of the product.
constexpr int kLeastToleranceExponent = -40;
struct BoundsByToleranceExponent {
  int bound[-kLeastToleranceExponent];
};
constexpr BoundsByToleranceExponent kBoundsByToleranceExponent = [] {
  BoundsByToleranceExponent bounds{};
  for (int e = kLeastToleranceExponent; e < 0; ++e) {
    double top = 1.0;
    for (int k = e + 1; k < 0; ++k) top /= 2;
    int k = 12;
    while (k > 0 && top * kPowersOfTen[k] >= 39.0) --k;
    bounds.bound[e - kLeastToleranceExponent] = k;
  }
  return bounds;
}();

struct FourFloats {
  __m256d x, at_least_one, tolerance;
  // 1/2 - 2^-54 with the sign of x: rounding x * f half away from zero
  // (the product has the sign of x) adds it and cuts the fraction off.
  __m256d addend;
  // The decimal of 10^0 (x rounded half away from zero).
  __m256d whole;
  // Where x is finite (NaN and the infinities stay as they are), and where
  // it fails 10^0 or is no finite number.
  __m256d finite, open;
};

// The decimal of each of four floats with the power `factor`, as the
// one-value function makes it (before a zero is made +0): std::round as
// the eight-wide round_half_away below, then the quotient.
__attribute__((target("avx2"))) inline __m256d decimal_four(const FourFloats& floats, __m256d factor) {
  const __m256d rounded = _mm256_round_pd(_mm256_add_pd(_mm256_mul_pd(floats.x, factor), floats.addend),
                                          _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  return _mm256_div_pd(rounded, factor);
}

// Where each of four floats lies within the tolerance of `decimal`, as the
// one-value function judges it.
__attribute__((target("avx2"))) inline __m256d within_tolerance_four(const FourFloats& floats, __m256d decimal) {
  return _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(floats.x, decimal)), floats.tolerance,
                       _CMP_LE_OQ);
}

// Four floats (8 bytes each) with their tolerances, and 10^0 judged.
__attribute__((target("avx2"))) inline FourFloats load_four(const uint8_t* bytes) {
  constexpr double kJustBelowHalf = 0.49999999999999994;  // 1/2 - 2^-54
  FourFloats floats;
  floats.x = _mm256_loadu_pd(reinterpret_cast<const double*>(bytes));
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d magnitude = _mm256_andnot_pd(sign, floats.x);
  floats.finite = _mm256_cmp_pd(magnitude, _mm256_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ);
  floats.at_least_one = _mm256_max_pd(magnitude, _mm256_set1_pd(1.0));
  floats.tolerance = _mm256_mul_pd(floats.at_least_one, _mm256_set1_pd(1e-12));
  floats.addend = _mm256_or_pd(_mm256_and_pd(floats.x, sign), _mm256_set1_pd(kJustBelowHalf));
  floats.whole = _mm256_round_pd(_mm256_add_pd(floats.x, floats.addend), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  floats.open = _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(floats.x, floats.whole)), floats.tolerance,
                              _CMP_NLE_UQ);
  return floats;
}

// Where some open float of four is not served by L.
__attribute__((target("avx2"))) inline int not_served_four(const FourFloats& floats, int lowest_bound) {
  const __m256d beyond = _mm256_or_pd(
      _mm256_cmp_pd(floats.at_least_one, _mm256_set1_pd(kThresholdsByBound.beyond_lowest[lowest_bound]), _CMP_GE_OQ),
      _mm256_cmp_pd(floats.at_least_one, _mm256_set1_pd(kThresholdsByBound.beyond_next_but_one[lowest_bound]),
                    _CMP_LT_OQ));
  return _mm256_movemask_pd(_mm256_and_pd(floats.open, beyond));
}

// 10^(k-2) for each of four floats, with k = L, L + 1 or L + 2.
__attribute__((target("avx2"))) inline __m256d two_below_four(const FourFloats& floats, int lowest_bound) {
  const __m256d next =
      _mm256_cmp_pd(floats.at_least_one, _mm256_set1_pd(kThresholdsByBound.next[lowest_bound]), _CMP_LT_OQ);
  const __m256d next_but_one =
      _mm256_cmp_pd(floats.at_least_one, _mm256_set1_pd(kThresholdsByBound.next_but_one[lowest_bound]), _CMP_LT_OQ);
  return _mm256_blendv_pd(_mm256_blendv_pd(_mm256_set1_pd(kPowersOfTen[lowest_bound - 2]),
                                           _mm256_set1_pd(kPowersOfTen[lowest_bound - 1]), next),
                          _mm256_set1_pd(kPowersOfTen[lowest_bound]), next_but_one);
}

// The decimals of the open floats of four, given 10^(k-2), 10^(k-1) and
// 10^k for each.
__attribute__((target("avx2"))) inline __m256d decimal_of_powers_four(const FourFloats& floats, __m256d two_below,
                                                                      __m256d just_below, __m256d at) {
  const __m256d decimal_two_below = decimal_four(floats, two_below);
  const __m256d passes_two_below = within_tolerance_four(floats, decimal_two_below);
  if (_mm256_movemask_pd(_mm256_andnot_pd(passes_two_below, floats.open)) == 0) return decimal_two_below;
  const __m256d decimal_just_below = decimal_four(floats, just_below);
  const __m256d decimal_at = decimal_four(floats, at);
  return _mm256_blendv_pd(
      _mm256_blendv_pd(decimal_at, decimal_just_below, within_tolerance_four(floats, decimal_just_below)),
      decimal_two_below, passes_two_below);
}

// The same given 10^(k-2) for each: 10^(k-1) and 10^k are its products with
// 10 and 100, exact (k is at most 13).
__attribute__((target("avx2"))) inline __m256d decimal_of_powers_four(const FourFloats& floats, __m256d two_below) {
  return decimal_of_powers_four(floats, two_below, _mm256_mul_pd(two_below, _mm256_set1_pd(10.0)),
                                _mm256_mul_pd(two_below, _mm256_set1_pd(100.0)));
}

// k = L for every float of four: the powers, and the magnitudes (of
// max(|x|, 1)) from which and below which L serves as k.
struct UniformPowers {
  __m256d two_below, just_below, at, from, below;
};

__attribute__((target("avx2"))) inline UniformPowers uniform_powers(int lowest_bound) {
  return UniformPowers{_mm256_set1_pd(kPowersOfTen[lowest_bound - 2]), _mm256_set1_pd(kPowersOfTen[lowest_bound - 1]),
                       _mm256_set1_pd(kPowersOfTen[lowest_bound]),
                       _mm256_set1_pd(kThresholdsByBound.next[lowest_bound]),
                       _mm256_set1_pd(kThresholdsByBound.beyond_lowest[lowest_bound])};
}

// L of four floats, from the largest tolerance of the open ones.
__attribute__((target("avx2"))) inline int lowest_bound_of_four(const FourFloats& floats) {
  const __m256d tolerances = _mm256_and_pd(floats.tolerance, floats.open);
  const __m128d pair = _mm_max_pd(_mm256_castpd256_pd128(tolerances), _mm256_extractf128_pd(tolerances, 1));
  const double largest = _mm_cvtsd_f64(_mm_max_sd(pair, _mm_unpackhi_pd(pair, pair)));
  const int exponent = static_cast<int>(std::bit_cast<uint64_t>(largest) >> 52) - 1023;
  return kBoundsByToleranceExponent
      .bound[std::clamp(exponent, kLeastToleranceExponent, -1) - kLeastToleranceExponent];
}

// The decimals of the open floats of four of any magnitudes, each with its
// own k, worked out from the binary exponent e of max(|x|, 1): k = floor(
// 13.25 - e log10 2), so that tolerance * 10^k lies from 10^0.25 (1.78) to
// 10^1.55 (35.6), with margins far above the rounding of the product and
// of the tolerance. Where that is below 2 (max(|x|, 1) from 2^38 up), k = 2:
// then every float passes 10^2, and 10^0, 10^1 and 10^2 are judged in
// order. 10^(k-2) is made from the bits of k - 2 (at most 11) as a product
// of 10, 100, 10^4 and 10^8, exact.
__attribute__((target("avx2"))) inline __m256d decimal_of_own_powers_four(const FourFloats& floats) {
  constexpr double kLog10Of2 = 0.30102999566398120;
  constexpr double kTwoTo52 = 4503599627370496.0;
  const __m256d one = _mm256_set1_pd(1.0);
  // The biased exponent (e + 1023) as a double, exact.
  const __m256i biased = _mm256_srli_epi64(_mm256_castpd_si256(floats.at_least_one), 52);
  const __m256d exponent =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(biased, _mm256_castpd_si256(_mm256_set1_pd(kTwoTo52)))),
                    _mm256_set1_pd(kTwoTo52));
  const __m256d k = _mm256_max_pd(
      _mm256_round_pd(_mm256_sub_pd(_mm256_set1_pd(13.25 + 1023 * kLog10Of2),
                                    _mm256_mul_pd(exponent, _mm256_set1_pd(kLog10Of2))),
                      _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
      _mm256_set1_pd(2.0));
  // k - 2 in the low bits, each bit moved up to the sign for a blend.
  const __m256i places = _mm256_castpd_si256(_mm256_add_pd(k, _mm256_set1_pd(kTwoTo52 - 2.0)));
  __m256d two_below =
      _mm256_blendv_pd(one, _mm256_set1_pd(1e1), _mm256_castsi256_pd(_mm256_slli_epi64(places, 63)));
  two_below = _mm256_mul_pd(
      two_below, _mm256_blendv_pd(one, _mm256_set1_pd(1e2), _mm256_castsi256_pd(_mm256_slli_epi64(places, 62))));
  two_below = _mm256_mul_pd(
      two_below, _mm256_blendv_pd(one, _mm256_set1_pd(1e4), _mm256_castsi256_pd(_mm256_slli_epi64(places, 61))));
  two_below = _mm256_mul_pd(
      two_below, _mm256_blendv_pd(one, _mm256_set1_pd(1e8), _mm256_castsi256_pd(_mm256_slli_epi64(places, 60))));
  return decimal_of_powers_four(floats, two_below);
}

// The snapped floats given the decimals of the open ones, stored at `to` +
// 8 * `at`, or, with kCheck, whether each is the float itself. NaN and the
// infinities stay as they are.
template <bool kCheck>
__attribute__((target("avx2"))) inline bool finish_four(const FourFloats& floats, __m256d decimal, uint8_t* to,
                                                        size_t at) {
  // A zero of either sign comes out as +0 (-0 + +0 is +0; every other
  // number plus zero is itself).
  const __m256d result = _mm256_blendv_pd(
      floats.x, _mm256_add_pd(_mm256_blendv_pd(floats.whole, decimal, floats.open), _mm256_setzero_pd()),
      floats.finite);
  if constexpr (kCheck) {
    const __m256i same = _mm256_cmpeq_epi64(_mm256_castpd_si256(result), _mm256_castpd_si256(floats.x));
    return _mm256_movemask_pd(_mm256_castsi256_pd(same)) == 0xF;
  } else {
    _mm256_storeu_pd(reinterpret_cast<double*>(to + at * 8), result);
    return true;
  }
}

// Two decimals for a float in place of three. Let k be the first power
// with tolerance * 10^k at least kTwoPowersFrom (0.5003), and j = k - 1,
// where tolerance * 10^j stays below kTwoPowersBelow (0.4998); it does for
// every float but those some 0.1% of a decade wide at each power's edge.
// Then:
// - every float passes 10^k: the distance of x * 10^k from its rounding,
//   at most 1/2, and the rounding errors of some 2.3e-4 of the tolerance,
//   stay within 0.5003 times the tolerance times 10^k;
// - where the first power that passes, P, is 10^j or below, the decimal of
//   10^j is that of P, bit for bit: x lies within the tolerance of n /
//   10^P, so x * 10^j lies within 0.4998 * 1.00023 (below 1/2) of the
//   whole number n * 10^(j-P) and rounds to it, and the quotient of the
//   two is n / 10^P again, correctly rounded alike; the verdict on it is
//   the same as well.
// So 10^j passes exactly where P <= j, and the float's decimal is that of
// 10^j where it passes, else that of 10^k. Both are made and judged as the
// one-value function makes and judges them, with the division.
constexpr double kTwoPowersFrom = 0.5003;
constexpr double kTwoPowersBelow = 0.4998;

// B for four floats, kept from four to four while it serves: j is B - 1,
// B, B + 1 or B + 2 (magnitudes four decades apart: a column of amounts
// beside zeros), chosen by three thresholds of max(|x|, 1), and the
// powers and thresholds for each.
struct TwoPowerBound {
  int bound;
  __m256d below, at, above, beyond;  // 10^(B-1) .. 10^(B+2)
  // max(|x|, 1) below which j is B or above (tolerance * 10^B below
  // kTwoPowersFrom), B + 1 or above, and B + 2.
  __m256d first_at, first_above, first_beyond;
};

// The powers j of B: B - 1 .. B + 2, the table's last power standing in
// for one beyond it, which no float takes (tolerance * 10^13 is at least
// 10).
struct PowersOfBound {
  int below, at, above, beyond;
};
inline PowersOfBound powers_of_bound(int bound) {
  constexpr int kLast = static_cast<int>(std::size(kPowersOfTen)) - 1;
  return PowersOfBound{bound - 1, bound, std::min(bound + 1, kLast), std::min(bound + 2, kLast)};
}

// max(|x|, 1) below which j is at least 10^`power` (tolerance * 10^power
// below kTwoPowersFrom).
inline double two_powers_threshold(int power) { return kTwoPowersFrom * 1e12 / kPowersOfTen[power]; }

__attribute__((target("avx2"))) inline TwoPowerBound two_power_bound(int bound) {
  const PowersOfBound powers = powers_of_bound(bound);
  return TwoPowerBound{bound,
                       _mm256_set1_pd(kPowersOfTen[powers.below]),
                       _mm256_set1_pd(kPowersOfTen[powers.at]),
                       _mm256_set1_pd(kPowersOfTen[powers.above]),
                       _mm256_set1_pd(kPowersOfTen[powers.beyond]),
                       _mm256_set1_pd(two_powers_threshold(powers.at)),
                       _mm256_set1_pd(two_powers_threshold(powers.above)),
                       _mm256_set1_pd(two_powers_threshold(powers.beyond))};
}

// B for `largest`, the largest tolerance of the finite floats that B did
// not serve (none: `kept`, B as it was): j is B - 1 for that float, so
// that B serves floats down to some 10^4 times smaller beside it. B stays
// within 1 and 12, where 10^(B-1) and 10^(B+1) are powers the one-value
// function tries; a float B cannot serve takes the general form.
inline int two_power_bound_for(double largest, int kept) {
  if (!(largest > 0)) return kept;
  int bound = 1;
  while (bound < 12 && largest * kPowersOfTen[bound] < kTwoPowersFrom) ++bound;
  return bound;
}

// The same for four floats.
__attribute__((target("avx2"))) inline TwoPowerBound two_power_bound(__m256d x, __m256d tolerance,
                                                                    const TwoPowerBound& kept) {
  const __m256d finite = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), x),
                                       _mm256_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ);
  const __m256d tolerances = _mm256_and_pd(tolerance, finite);
  const __m128d pair = _mm_max_pd(_mm256_castpd256_pd128(tolerances), _mm256_extractf128_pd(tolerances, 1));
  const double largest = _mm_cvtsd_f64(_mm_max_sd(pair, _mm_unpackhi_pd(pair, pair)));
  const int bound = two_power_bound_for(largest, kept.bound);
  return bound == kept.bound ? kept : two_power_bound(bound);
}

// The general form's bound L, kept from four to four while it serves (12
// serves magnitudes below 39.5), and its powers where k = L for all four.
struct GeneralBound {
  int lowest_bound;
  UniformPowers uniform;
};

__attribute__((target("avx2"))) inline GeneralBound general_bound() { return GeneralBound{12, uniform_powers(12)}; }

// Four floats from `from` + 8 * `at` by the general form (see
// snap_four_at_a_time), stored at `to` + 8 * `at`, or, with kCheck,
// whether each stays as it is.
template <bool kCheck>
__attribute__((target("avx2"), always_inline)) inline bool snap_four_generally(GeneralBound& general,
                                                                                const uint8_t* from, uint8_t* to,
                                                                                size_t at) {
  const FourFloats floats = load_four(from + at * 8);
  __m256d decimal = floats.whole;
  if (_mm256_movemask_pd(floats.open) != 0) {
    const __m256d beyond_uniform =
        _mm256_or_pd(_mm256_cmp_pd(floats.at_least_one, general.uniform.from, _CMP_LT_OQ),
                     _mm256_cmp_pd(floats.at_least_one, general.uniform.below, _CMP_GE_OQ));
    if (_mm256_movemask_pd(_mm256_and_pd(floats.open, beyond_uniform)) == 0) [[likely]] {
      decimal = decimal_of_powers_four(floats, general.uniform.two_below, general.uniform.just_below,
                                       general.uniform.at);
    } else if (not_served_four(floats, general.lowest_bound) == 0) {
      decimal = decimal_of_powers_four(floats, two_below_four(floats, general.lowest_bound));
    } else {
      decimal = decimal_of_own_powers_four(floats);
      const int own_bound = lowest_bound_of_four(floats);
      if (own_bound >= 2) {
        general.lowest_bound = own_bound;
        general.uniform = uniform_powers(own_bound);
      }
    }
  }
  return finish_four<kCheck>(floats, decimal, to, at);
}

// Two choices the vector forms make by windows of vectors (128 floats a
// window, at either width), from what the last window's vectors were:
// - whether vectors are tested for whole numbers first. The test is three
//   operations of some thirty a vector: a column with few whole numbers
//   skips it (a whole number then takes the two decimals, which give it as
//   it is, or the general form). A window that tested found few whole
//   vectors: the next windows skip the test, and one in kWindowsSkipped
//   tests again.
// - whether to wait for the verdict on the first of the two decimals
//   before making the second. Vectors of floats with few decimals need no
//   second decimal; a column of floats with many digits makes both
//   without a branch.
template <int kVectorsCounted>
struct WindowChoices {
  static constexpr int kWindowsSkipped = 8;
  bool test_whole = true;
  int whole_vectors = 0, vectors_seen = 0, windows_untested = 0;
  bool wait_for_verdict = false;
  int passing_vectors = 0, vectors_judged = 0;

  // After a vector, all whole numbers where `whole` (found by the test).
  void seen(bool whole) {
    whole_vectors += whole;
    if (++vectors_seen < kVectorsCounted) return;
    if (test_whole) {
      test_whole = whole_vectors >= kVectorsCounted / 4;
      windows_untested = 0;
    } else if (++windows_untested == kWindowsSkipped) {
      test_whole = true;
    }
    whole_vectors = vectors_seen = 0;
  }
  // After the first decimal of a vector, every float passing it where
  // `all_pass`.
  void judged(bool all_pass) {
    passing_vectors += all_pass;
    if (++vectors_judged < kVectorsCounted) return;
    wait_for_verdict = passing_vectors >= kVectorsCounted / 2;
    passing_vectors = vectors_judged = 0;
  }
};

template <bool kCheck>
__attribute__((target("avx2"))) bool snap_four_at_a_time(const uint8_t* from, uint8_t* to, size_t count) {
  GeneralBound general = general_bound();
  // B of the shortcut with two decimals, kept while it serves.
  TwoPowerBound two = two_power_bound(12);
  WindowChoices<32> choices;
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d one = _mm256_set1_pd(1.0);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    // The common fours first, without the general form's judging of 10^0
    // and blending back of floats that are no numbers: four whole numbers
    // (or infinities) of any magnitude, each its own decimal (it passes
    // 10^0); or four finite floats that two powers serve (see
    // TwoPowerBound), with two decimals each in place of three.
    {
      // The export snaps a column long after its rows were written: its
      // floats come from memory.
      prefetch_ahead(from + i * 8);
      const __m256d x = _mm256_loadu_pd(reinterpret_cast<const double*>(from + i * 8));
      __m256d decimal = x;
      bool settled = false;
      if (choices.test_whole)
        settled = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), x,
                                                   _CMP_EQ_OQ)) == 0xF;
      choices.seen(settled);
      if (!settled) {
        // NaN stays NaN here (max gives its second operand where either is
        // NaN), so that it fails the comparisons, as an infinity does.
        const __m256d at_least_one = _mm256_max_pd(one, _mm256_andnot_pd(sign, x));
        const __m256d tolerance = _mm256_mul_pd(at_least_one, _mm256_set1_pd(1e-12));
        // 10^j for each float: 10^(B-1) .. 10^(B+2), the last power below
        // the first that reaches kTwoPowersFrom.
        const __m256d below = _mm256_blendv_pd(
            _mm256_blendv_pd(
                _mm256_blendv_pd(two.below, two.at, _mm256_cmp_pd(at_least_one, two.first_at, _CMP_LT_OQ)),
                two.above, _mm256_cmp_pd(at_least_one, two.first_above, _CMP_LT_OQ)),
            two.beyond, _mm256_cmp_pd(at_least_one, two.first_beyond, _CMP_LT_OQ));
        const __m256d reach = _mm256_mul_pd(tolerance, below);
        settled = _mm256_movemask_pd(
                      _mm256_and_pd(_mm256_cmp_pd(reach, _mm256_set1_pd(kTwoPowersBelow), _CMP_LT_OQ),
                                    _mm256_cmp_pd(reach, _mm256_set1_pd(kTwoPowersFrom / 10), _CMP_GE_OQ))) == 0xF;
        if (settled) [[likely]] {
          FourFloats floats;
          floats.x = x;
          floats.tolerance = tolerance;
          floats.addend = _mm256_or_pd(_mm256_and_pd(x, sign), _mm256_set1_pd(0.49999999999999994));
          decimal = decimal_four(floats, below);
          if constexpr (kCheck) {
            // A float equal to its decimal of 10^j lies within the
            // tolerance of it: 10^j passes, and so its decimal is the
            // float's snapped value. Four such stay as they are, with no
            // verdict to wait for (the column of amounts kept as it came).
            const __m256i same =
                _mm256_cmpeq_epi64(_mm256_castpd_si256(_mm256_add_pd(decimal, _mm256_setzero_pd())),
                                   _mm256_castpd_si256(x));
            if (_mm256_movemask_pd(_mm256_castsi256_pd(same)) == 0xF) continue;
          }
          const __m256d passes = within_tolerance_four(floats, decimal);
          // Four floats with few decimals need no second decimal (see
          // WindowChoices).
          const bool all_pass = _mm256_movemask_pd(passes) == 0xF;
          choices.judged(all_pass);
          if (!choices.wait_for_verdict || !all_pass)
            decimal = _mm256_blendv_pd(decimal_four(floats, _mm256_mul_pd(below, _mm256_set1_pd(10.0))), decimal,
                                       passes);
        } else {
          two = two_power_bound(x, tolerance, two);
        }
      }
      if (settled) {
        // A zero of either sign comes out as +0.
        const __m256d result = _mm256_add_pd(decimal, _mm256_setzero_pd());
        if constexpr (kCheck) {
          const __m256i same = _mm256_cmpeq_epi64(_mm256_castpd_si256(result), _mm256_castpd_si256(x));
          if (_mm256_movemask_pd(_mm256_castsi256_pd(same)) != 0xF) return false;
        } else {
          _mm256_storeu_pd(reinterpret_cast<double*>(to + i * 8), result);
        }
        continue;
      }
    }
    if (!snap_four_generally<kCheck>(general, from, to, i)) return false;
  }
  // The last floats (fewer than four) one at a time; a check has nowhere
  // to write (to is null).
  return snap_one_at_a_time<kCheck>(from + i * 8, kCheck ? to : to + i * 8, count - i);
}

#if defined(__GNUC__) && !defined(__clang__)
// The compiler's own AVX-512 helpers pass a placeholder vector it then
// warns of as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Eight at a time (AVX-512): the four-wide form's two shortcuts (whole
// numbers, and the two decimals of TwoPowerBound) over eight floats, with
// the quotient by the power made without the divider (divide_by_power),
// whose throughput would bound the loop. An eight that
// neither settles (a NaN or an infinity among floats with fractions,
// magnitudes too far apart for one B) takes the four-wide general form, a
// four at a time. B and the general form's L are kept as the four-wide
// form keeps them.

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
// nearest 1 / factor, without the divider: a product, then twice the exact
// remainder (one fused multiply-add) times the reciprocal. The first
// correction brings the quotient within one unit in the last place; from a
// quotient that close, with the reciprocal correctly rounded, the
// remainder is exact and one more correction gives the correctly rounded
// quotient (a known result for binary floating point with fused
// multiply-add). Zeros may come out with the other sign; callers make
// every zero +0.
__attribute__((target("avx512f,avx512dq,avx512vl"))) inline __m512d divide_by_power(__m512d rounded, __m512d factor,
                                                                                     __m512d reciprocal) {
  const __m512d first = _mm512_mul_pd(rounded, reciprocal);
  const __m512d second = _mm512_fmadd_pd(_mm512_fnmadd_pd(first, factor, rounded), reciprocal, first);
  return _mm512_fmadd_pd(_mm512_fnmadd_pd(second, factor, rounded), reciprocal, second);
}

// B's powers for eight floats, as places (indices into the table of
// powers), and the thresholds that choose among them (see TwoPowerBound).
struct TwoPowerBoundOfEight {
  int bound;
  __m512i below, at, above, beyond;
  __m512d first_at, first_above, first_beyond;
};

__attribute__((target("avx512f,avx512dq,avx512vl"))) inline TwoPowerBoundOfEight two_power_bound_of_eight(int bound) {
  const PowersOfBound powers = powers_of_bound(bound);
  return TwoPowerBoundOfEight{bound,
                              _mm512_set1_epi64(powers.below),
                              _mm512_set1_epi64(powers.at),
                              _mm512_set1_epi64(powers.above),
                              _mm512_set1_epi64(powers.beyond),
                              _mm512_set1_pd(two_powers_threshold(powers.at)),
                              _mm512_set1_pd(two_powers_threshold(powers.above)),
                              _mm512_set1_pd(two_powers_threshold(powers.beyond))};
}

// The table of powers and of their reciprocals, by place (0 .. 13; 14 and
// 15, which no settled float takes, as 13), in two vectors each.
struct PowerTable {
  __m512d powers_low, powers_high, reciprocals_low, reciprocals_high;
};

__attribute__((target("avx512f,avx512dq,avx512vl"))) inline PowerTable power_table() {
  return PowerTable{_mm512_setr_pd(1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7),
                    _mm512_setr_pd(1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e13, 1e13),
                    _mm512_setr_pd(1 / 1e0, 1 / 1e1, 1 / 1e2, 1 / 1e3, 1 / 1e4, 1 / 1e5, 1 / 1e6, 1 / 1e7),
                    _mm512_setr_pd(1 / 1e8, 1 / 1e9, 1 / 1e10, 1 / 1e11, 1 / 1e12, 1 / 1e13, 1 / 1e13, 1 / 1e13)};
}

__attribute__((target("avx512f,avx512dq,avx512vl"))) inline __m512d power_at(const PowerTable& table, __m512i place) {
  return _mm512_permutex2var_pd(table.powers_low, place, table.powers_high);
}

// The decimal of each of eight floats with the power at its place, as the
// one-value function makes it (before a zero is made +0).
__attribute__((target("avx512f,avx512dq,avx512vl"))) inline __m512d decimal_eight(const PowerTable& table, __m512d x,
                                                                                   __m512i place) {
  const __m512d factor = power_at(table, place);
  return divide_by_power(round_half_away(_mm512_mul_pd(x, factor)), factor,
                         _mm512_permutex2var_pd(table.reciprocals_low, place, table.reciprocals_high));
}

template <bool kCheck>
__attribute__((target("avx2,fma,avx512f,avx512dq,avx512vl"))) bool snap_eight_at_a_time(const uint8_t* from,
                                                                                        uint8_t* to, size_t count) {
  const PowerTable table = power_table();
  GeneralBound general = general_bound();
  TwoPowerBoundOfEight two = two_power_bound_of_eight(12);
  WindowChoices<16> choices;
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d zero = _mm512_setzero_pd();
  const __m512i one_place = _mm512_set1_epi64(1);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    prefetch_ahead(from + i * 8);  // as the four-wide form
    const __m512d x = _mm512_loadu_pd(reinterpret_cast<const double*>(from + i * 8));
    __m512d decimal = x;
    bool settled = false;
    if (choices.test_whole)
      settled = _mm512_cmp_pd_mask(_mm512_roundscale_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), x,
                                   _CMP_EQ_OQ) == 0xFF;
    choices.seen(settled);
    if (!settled) {
      // NaN stays NaN here (max gives its second operand where either is
      // NaN), so that it fails the comparisons, as an infinity does.
      const __m512d at_least_one = _mm512_max_pd(one, _mm512_abs_pd(x));
      const __m512d tolerance = _mm512_mul_pd(at_least_one, _mm512_set1_pd(1e-12));
      __m512i place = two.below;
      place = _mm512_mask_mov_epi64(place, _mm512_cmp_pd_mask(at_least_one, two.first_at, _CMP_LT_OQ), two.at);
      place =
          _mm512_mask_mov_epi64(place, _mm512_cmp_pd_mask(at_least_one, two.first_above, _CMP_LT_OQ), two.above);
      place =
          _mm512_mask_mov_epi64(place, _mm512_cmp_pd_mask(at_least_one, two.first_beyond, _CMP_LT_OQ), two.beyond);
      const __m512d reach = _mm512_mul_pd(tolerance, power_at(table, place));
      settled = (_mm512_cmp_pd_mask(reach, _mm512_set1_pd(kTwoPowersBelow), _CMP_LT_OQ) &
                 _mm512_cmp_pd_mask(reach, _mm512_set1_pd(kTwoPowersFrom / 10), _CMP_GE_OQ)) == 0xFF;
      if (settled) [[likely]] {
        decimal = decimal_eight(table, x, place);
        if constexpr (kCheck) {
          // Eight floats equal to their decimals of 10^j stay as they are
          // (see the four-wide form).
          if (_mm512_cmpeq_epi64_mask(_mm512_castpd_si512(_mm512_add_pd(decimal, zero)), _mm512_castpd_si512(x)) ==
              0xFF)
            continue;
        }
        const __mmask8 passes = _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(x, decimal)), tolerance, _CMP_LE_OQ);
        const bool all_pass = passes == 0xFF;
        choices.judged(all_pass);
        if (!choices.wait_for_verdict || !all_pass)
          decimal = _mm512_mask_mov_pd(decimal_eight(table, x, _mm512_add_epi64(place, one_place)), passes, decimal);
      } else {
        const __mmask8 finite = _mm512_cmp_pd_mask(
            _mm512_abs_pd(x), _mm512_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ);
        const int bound = two_power_bound_for(_mm512_reduce_max_pd(_mm512_maskz_mov_pd(finite, tolerance)), two.bound);
        if (bound != two.bound) two = two_power_bound_of_eight(bound);
      }
    }
    if (settled) {
      // A zero of either sign comes out as +0.
      const __m512d result = _mm512_add_pd(decimal, zero);
      if constexpr (kCheck) {
        if (_mm512_cmpneq_epi64_mask(_mm512_castpd_si512(result), _mm512_castpd_si512(x)) != 0) return false;
      } else {
        _mm512_storeu_pd(reinterpret_cast<double*>(to + i * 8), result);
      }
      continue;
    }
    if (!snap_four_generally<kCheck>(general, from, to, i) || !snap_four_generally<kCheck>(general, from, to, i + 4))
      return false;
  }
  // A check has nowhere to write (to is null).
  return snap_four_at_a_time<kCheck>(from + i * 8, kCheck ? to : to + i * 8, count - i);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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
