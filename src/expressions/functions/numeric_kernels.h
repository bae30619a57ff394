// The arithmetic of the numeric builtins on plain floats, shared by the
// builtins themselves (numeric_builtins.cpp) and by the frame loop's
// chunks, which run them over many rows at once: both call these same
// functions, so that a chunk gives every bit the builtin gives (missing
// values, NaN, infinities and the sign of zero included). The missing-value
// rules and conversions stay with the callers.
#pragma once

#include <cmath>

namespace tarnvel::numeric_kernels {


// Below this a rounding unit counts as zero and round() returns its input.
constexpr double kRoundingUnitEpsilon = 2.220446049250313e-16;

inline double abs_of(double x) { return std::fabs(x); }
// The whole-number functions give a NaN back as it came, bit for bit: the
// instructions a compiler picks for them differ there (a vector rounding
// quiets a signalling NaN, the scalar sequence hands it back), and the
// result must not depend on which ran.
inline double int_of(double x) { return x != x ? x : std::trunc(x); }
inline double exp_of(double x) { return std::exp(x); }
inline double ceil_of(double x) { return x != x ? x : std::ceil(x); }
inline double floor_of(double x) { return x != x ? x : std::floor(x); }
inline double sqrt_of(double x) { return std::sqrt(x); }
inline double sign_of(double x) { return x < 0.0 ? -1.0 : (x > 0.0 ? 1.0 : 0.0); }
inline double log_of(double x) { return std::log(x); }
inline double log_base(double x, double base) { return std::log(x) / std::log(base); }
// std::round (halves away from zero), as operations a loop over many rows
// can run a vector at a time: x plus the double just below one half, with
// x's sign, cut to a whole number. Below 2^52 the sum reaches the next
// whole number exactly when x's fraction is at least one half (a fraction
// just below it leaves the sum more than half a unit below the next whole
// number; a fraction of one half leaves it a quarter unit below, where the
// sum rounds up to it); from 2^52 up x is whole, and the addend, less than
// half a unit, leaves it as it is. NaN, the infinities and the sign of
// zero come out as std::round gives them.
inline double round_half_away(double x) { return std::trunc(x + std::copysign(0.49999999999999994, x)); }
inline double round_of(double x) { return round_half_away(x); }
inline double round_to(double x, double unit) {
  if (std::isnan(unit)) return unit;
  if (std::fabs(unit) < kRoundingUnitEpsilon) return x;
  return round_half_away(x / unit) * unit;
}
inline double pow_of(double x, double y) { return std::pow(x, y); }
inline double mod_of(double x, double y) { return std::fmod(x, y); }

// Whether a present number `x` becomes the extreme of those seen so far
// (`best`, once `any_number`): what a stable ascending sort would put last
// (max) or first (min) among the numbers that are not NaN. Among equal
// values the later one wins the max, the earlier one the min.
template <bool kMax>
[[gnu::always_inline]] inline bool extreme_takes(bool any_number, double best, double x) {
  const bool better = kMax ? !(x < best) : x < best;
  return (x == x) & (!any_number | better);
}

// The extreme of the present numbers, visited in argument order; NaN only
// when every present number is NaN; no value when none was present.
template <bool kMax>
struct Extreme {
  bool any_present = false;
  bool any_number = false;
  double best = 0.0;
  void add(double x) {
    any_present = true;
    if (extreme_takes<kMax>(any_number, best, x)) best = x;
    any_number |= x == x;
  }
  double result() const { return any_number ? best : std::nan(""); }
};

}  // namespace tarnvel::numeric_kernels
