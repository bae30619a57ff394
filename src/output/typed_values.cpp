#include "output/typed_values.h"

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
// of it (std::round, half away from zero, is built from a rounding toward
// zero and the exact fraction it leaves).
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
// judged as the one-value function judges it, with the division. One
// division makes the decimal of the power found.
//
// Powers tried in order: every power up to the first that passes.
constexpr double kNearPart = 0.99;
constexpr double kFarPart = 1.01;

template <bool kCheck>
__attribute__((target("avx2"))) bool snap_four_at_a_time(const uint8_t* from, uint8_t* to, size_t count) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d minus_half = _mm256_set1_pd(-0.5);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d scale = _mm256_set1_pd(1e-12);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d x = _mm256_loadu_pd(reinterpret_cast<const double*>(from + i * 8));
    const __m256d magnitude = _mm256_andnot_pd(sign, x);
    const __m256d finite = _mm256_cmp_pd(magnitude, infinity, _CMP_LT_OQ);
    const __m256d tolerance = _mm256_mul_pd(_mm256_max_pd(magnitude, one), scale);
    const __m256d near_limit = _mm256_mul_pd(tolerance, _mm256_set1_pd(kNearPart));
    const __m256d far_limit = _mm256_mul_pd(tolerance, _mm256_set1_pd(kFarPart));
    __m256d chosen = x, chosen_factor = one;  // x / 1 is x where no power passes
    __m256d searching = finite;
    for (double factor : kPowersOfTen) {
      const __m256d f = _mm256_set1_pd(factor);
      const __m256d y = _mm256_mul_pd(x, f);
      const __m256d whole = _mm256_round_pd(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m256d fraction = _mm256_sub_pd(y, whole);
      const __m256d up = _mm256_and_pd(_mm256_cmp_pd(fraction, half, _CMP_GE_OQ), one);
      const __m256d down = _mm256_and_pd(_mm256_cmp_pd(fraction, minus_half, _CMP_LE_OQ), one);
      const __m256d rounded = _mm256_sub_pd(_mm256_add_pd(whole, up), down);
      const __m256d gap = _mm256_andnot_pd(sign, _mm256_sub_pd(y, rounded));
      __m256d passes = _mm256_and_pd(searching, _mm256_cmp_pd(gap, _mm256_mul_pd(near_limit, f), _CMP_LT_OQ));
      // Far, or no number (an overflowed x * f).
      const __m256d fails = _mm256_cmp_pd(gap, _mm256_mul_pd(far_limit, f), _CMP_NLE_UQ);
      const __m256d open = _mm256_andnot_pd(_mm256_or_pd(passes, fails), searching);
      if (_mm256_movemask_pd(open) != 0) [[unlikely]] {
        // The one-value function's own test for the floats in between.
        const __m256d m = _mm256_div_pd(rounded, f);
        const __m256d close =
            _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(x, m)), tolerance, _CMP_LE_OQ);
        passes = _mm256_or_pd(passes, _mm256_and_pd(open, close));
      }
      chosen = _mm256_blendv_pd(chosen, rounded, passes);
      chosen_factor = _mm256_blendv_pd(chosen_factor, f, passes);
      searching = _mm256_andnot_pd(passes, searching);
      if (_mm256_movemask_pd(searching) == 0) break;
    }
    __m256d result = _mm256_blendv_pd(x, _mm256_div_pd(chosen, chosen_factor), finite);
    // A zero of either sign comes out as +0; NaN and the infinities as they are.
    result = _mm256_blendv_pd(result, zero, _mm256_and_pd(finite, _mm256_cmp_pd(result, zero, _CMP_EQ_OQ)));
    if constexpr (kCheck) {
      const __m256i same = _mm256_cmpeq_epi64(_mm256_castpd_si256(result), _mm256_castpd_si256(x));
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
