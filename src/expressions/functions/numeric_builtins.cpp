// The arithmetic and missing-value builtins. Each has its own missing-value
// rule: the one-argument functions read a missing argument as 0 through the
// numeric coercion, pow and mod give a missing result, and the aggregates
// leave missing and empty-text arguments out.
#include <cmath>

#include "expressions/functions/builtin_arguments.h"
#include "expressions/functions/numeric_builtins.h"

namespace tarnvel {

namespace {

using builtin_arguments::is_missing_or_empty;
using builtin_arguments::number;

// Below this a rounding unit counts as zero and round() returns its input.
constexpr double kRoundingUnitEpsilon = 2.220446049250313e-16;

template <typename Operation>
BuiltinResult unary(BuiltinArgs args, Operation operation) {
  TV_ASSIGN_OR_RETURN(const double x, number(args[0]));
  return RuntimeValue::number(operation(x));
}

// Visits, in argument order, the number of every argument that is neither
// missing nor an empty text; a text of blanks is converted (and fails). The
// first failing conversion ends the walk.
template <typename Visit>
Status for_each_present_number(BuiltinArgs args, Visit visit) {
  for (const RuntimeValue& arg : args) {
    if (is_missing_or_empty(arg)) continue;
    TV_ASSIGN_OR_RETURN(const double x, number(arg));
    visit(x);
  }
  return ok_status();
}

// The extreme of the present numbers. The result is what a stable ascending
// sort would put last (max) or first (min) among the numbers that are not
// NaN; NaN only when every present number is NaN. A linear scan, so that a
// NaN never reaches a comparison-based sort.
template <bool kMax>
BuiltinResult extreme(BuiltinArgs args) {
  if (args.empty()) return RuntimeValue::null();
  bool any_present = false;
  bool any_number = false;
  double best = 0.0;
  TV_TRY_STATUS(for_each_present_number(args, [&](double x) {
    any_present = true;
    if (std::isnan(x)) return;
    if (!any_number) {
      best = x;
      any_number = true;
    } else if constexpr (kMax) {
      // Among equal values the later one wins, as after a stable sort.
      if (!(x < best)) best = x;
    } else {
      if (x < best) best = x;
    }
  }));
  if (!any_present) return RuntimeValue::null();
  if (!any_number) return RuntimeValue::number(std::nan(""));
  return RuntimeValue::number(best);
}

}  // namespace

BuiltinResult builtin_abs(BuiltinArgs args) {
  return unary(args, [](double x) { return std::fabs(x); });
}

BuiltinResult builtin_int(BuiltinArgs args) {
  return unary(args, [](double x) { return std::trunc(x); });
}

BuiltinResult builtin_exp(BuiltinArgs args) {
  return unary(args, [](double x) { return std::exp(x); });
}

BuiltinResult builtin_ceil(BuiltinArgs args) {
  return unary(args, [](double x) { return std::ceil(x); });
}

BuiltinResult builtin_floor(BuiltinArgs args) {
  return unary(args, [](double x) { return std::floor(x); });
}

BuiltinResult builtin_sqrt(BuiltinArgs args) {
  return unary(args, [](double x) { return std::sqrt(x); });
}

BuiltinResult builtin_sign(BuiltinArgs args) {
  return unary(args, [](double x) { return x < 0.0 ? -1.0 : (x > 0.0 ? 1.0 : 0.0); });
}

BuiltinResult builtin_log(BuiltinArgs args) {
  TV_ASSIGN_OR_RETURN(const double x, number(args[0]));
  if (args.size() < 2) return RuntimeValue::number(std::log(x));
  TV_ASSIGN_OR_RETURN(const double base, number(args[1]));
  return RuntimeValue::number(std::log(x) / std::log(base));
}

BuiltinResult builtin_round(BuiltinArgs args) {
  TV_ASSIGN_OR_RETURN(const double x, number(args[0]));
  if (args.size() < 2) return RuntimeValue::number(std::round(x));
  TV_ASSIGN_OR_RETURN(const double unit, number(args[1]));
  if (std::isnan(unit)) return RuntimeValue::number(unit);
  if (std::fabs(unit) < kRoundingUnitEpsilon) return RuntimeValue::number(x);
  return RuntimeValue::number(std::round(x / unit) * unit);
}

BuiltinResult builtin_pow(BuiltinArgs args) {
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
  TV_ASSIGN_OR_RETURN(const double x, number(args[0]));
  TV_ASSIGN_OR_RETURN(const double y, number(args[1]));
  return RuntimeValue::number(std::pow(x, y));
}

BuiltinResult builtin_mod(BuiltinArgs args) {
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
  TV_ASSIGN_OR_RETURN(const double x, number(args[0]));
  TV_ASSIGN_OR_RETURN(const double y, number(args[1]));
  return RuntimeValue::number(std::fmod(x, y));
}

BuiltinResult builtin_sum(BuiltinArgs args) {
  double total = 0.0;
  TV_TRY_STATUS(for_each_present_number(args, [&](double x) { total += x; }));
  return RuntimeValue::number(total);
}

BuiltinResult builtin_mean(BuiltinArgs args) {
  double total = 0.0;
  size_t count = 0;
  TV_TRY_STATUS(for_each_present_number(args, [&](double x) {
    total += x;
    ++count;
  }));
  if (count == 0) return RuntimeValue::number(std::nan(""));
  return RuntimeValue::number(total / static_cast<double>(count));
}

BuiltinResult builtin_max(BuiltinArgs args) { return extreme<true>(args); }

BuiltinResult builtin_min(BuiltinArgs args) { return extreme<false>(args); }

BuiltinResult builtin_nmiss(BuiltinArgs args) {
  size_t count = 0;
  for (const RuntimeValue& arg : args)
    if (is_missing_or_empty(arg)) ++count;
  return RuntimeValue::number(static_cast<double>(count));
}

BuiltinResult builtin_missing(BuiltinArgs args) { return RuntimeValue::boolean(is_missing_or_empty(args[0])); }

}  // namespace tarnvel
