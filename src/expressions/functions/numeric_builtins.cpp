// The arithmetic and missing-value builtins. Each has its own missing-value
// rule: the one-argument functions read a missing argument as 0 through the
// numeric coercion, pow and mod give a missing result, and the aggregates
// leave missing and empty-text arguments out.
#include <cmath>

#include "expressions/functions/builtin_arguments.h"
#include "expressions/functions/numeric_builtins.h"
#include "expressions/functions/numeric_kernels.h"
#include "expressions/ordered_arithmetic.h"

namespace tarnvel {

namespace {

using builtin_arguments::is_missing_or_empty;
using builtin_arguments::number;
namespace kernels = numeric_kernels;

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

// The extreme of the present numbers, by a linear scan (a NaN never
// reaches a comparison-based sort).
template <bool kMax>
BuiltinResult extreme(BuiltinArgs args) {
  if (args.empty()) return RuntimeValue::null();
  kernels::Extreme<kMax> found;
  TV_TRY_STATUS(for_each_present_number(args, [&](double x) { found.add(x); }));
  if (!found.any_present) return RuntimeValue::null();
  return RuntimeValue::number(found.result());
}

}  // namespace

BuiltinResult builtin_abs(BuiltinArgs args) { return unary(args, kernels::abs_of); }

BuiltinResult builtin_int(BuiltinArgs args) { return unary(args, kernels::int_of); }

BuiltinResult builtin_exp(BuiltinArgs args) { return unary(args, kernels::exp_of); }

BuiltinResult builtin_ceil(BuiltinArgs args) { return unary(args, kernels::ceil_of); }

BuiltinResult builtin_floor(BuiltinArgs args) { return unary(args, kernels::floor_of); }

BuiltinResult builtin_sqrt(BuiltinArgs args) { return unary(args, kernels::sqrt_of); }

BuiltinResult builtin_sign(BuiltinArgs args) { return unary(args, kernels::sign_of); }

BuiltinResult builtin_log(BuiltinArgs args) {
  TV_ASSIGN_OR_RETURN(const double x, number(args[0]));
  if (args.size() < 2) return RuntimeValue::number(kernels::log_of(x));
  TV_ASSIGN_OR_RETURN(const double base, number(args[1]));
  return RuntimeValue::number(kernels::log_base(x, base));
}

BuiltinResult builtin_round(BuiltinArgs args) {
  TV_ASSIGN_OR_RETURN(const double x, number(args[0]));
  if (args.size() < 2) return RuntimeValue::number(kernels::round_of(x));
  TV_ASSIGN_OR_RETURN(const double unit, number(args[1]));
  return RuntimeValue::number(kernels::round_to(x, unit));
}

BuiltinResult builtin_pow(BuiltinArgs args) {
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
  TV_ASSIGN_OR_RETURN(const double x, number(args[0]));
  TV_ASSIGN_OR_RETURN(const double y, number(args[1]));
  return RuntimeValue::number(kernels::pow_of(x, y));
}

BuiltinResult builtin_mod(BuiltinArgs args) {
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
  TV_ASSIGN_OR_RETURN(const double x, number(args[0]));
  TV_ASSIGN_OR_RETURN(const double y, number(args[1]));
  return RuntimeValue::number(kernels::mod_of(x, y));
}

BuiltinResult builtin_sum(BuiltinArgs args) {
  double total = 0.0;
  TV_TRY_STATUS(for_each_present_number(args, [&](double x) { total = add_in_order(total, x); }));
  return RuntimeValue::number(total);
}

BuiltinResult builtin_mean(BuiltinArgs args) {
  double total = 0.0;
  size_t count = 0;
  TV_TRY_STATUS(for_each_present_number(args, [&](double x) {
    total = add_in_order(total, x);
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
