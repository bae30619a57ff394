/*
 * Checks the numeric builtins against expected values or error messages through parameterized Case
 * rows, grouped by missing inputs, calls with no arguments, plain arithmetic and conversion
 * failures. Missing inputs follow a separate rule for each builtin, so the null, empty-text and
 * blank-text forms are listed one by one. Direct tests then cover rounding to a fractional unit
 * and NaN mixed into long argument lists for max, min and mean. A last test compares
 * numeric_kernels::round_of with std::round bit for bit over chosen and random doubles.
 */
#include "expressions/functions/numeric_builtins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "builtin_test_support.h"
#include "expressions/functions/numeric_kernels.h"

namespace tarnvel {
namespace {

using namespace builtin_test;

// Expected value for the log of a missing value and for an overflowing pow.
const double kInf = INFINITY;

// Each Case names a builtin, its arguments and either the expected value or an Error message. In
// the conversion group further down, arguments convert left to right and a date has no numeric
// form. An integer must also become a double exactly, so 9007199254740993, which is 2^53 + 1 and
// lies between two doubles, is refused by abs.
class NumericBuiltin : public testing::TestWithParam<Case> {};
// In the missing-value group below, a null counts as zero for single-argument builtins, so exp
// gives 1, log gives -inf, and log(8, null) is ln 8 over -inf, which is -0.0. pow and mod return
// null when either side is null, before converting the other. sum and mean skip nulls and empty
// texts, and max and min give null when nothing is left. nmiss counts null and empty text but not
// blanks or NaN, so {null, "", "  ", 0} gives 2. Blank text fails wherever it is converted.
TEST_P(NumericBuiltin, Computes) { check_case(GetParam()); }

// Each builtin with a missing value, an empty text and a text of blanks:
// every one has its own rule.
INSTANTIATE_TEST_SUITE_P(
    MissingValues, NumericBuiltin,
    testing::Values(
        Case{"abs_null", builtin_abs, {null()}, num(0)},
        Case{"abs_empty", builtin_abs, {txt("")}, Error{"numeric value required, got ''"}},
        Case{"abs_blank", builtin_abs, {txt("  ")}, Error{"numeric value required, got '  '"}},
        Case{"int_null", builtin_int, {null()}, num(0)},
        Case{"exp_null", builtin_exp, {null()}, num(1)},
        Case{"exp_empty", builtin_exp, {txt("")}, Error{"numeric value required, got ''"}},
        Case{"ceil_null", builtin_ceil, {null()}, num(0)},
        Case{"floor_null", builtin_floor, {null()}, num(0)},
        Case{"sqrt_null", builtin_sqrt, {null()}, num(0)},
        Case{"sign_null", builtin_sign, {null()}, num(0)},
        Case{"log_null", builtin_log, {null()}, num(-kInf)},
        Case{"log_null_base", builtin_log, {num(8), null()}, num(-0.0)},
        Case{"round_null", builtin_round, {null()}, num(0)},
        Case{"round_empty", builtin_round, {txt("")}, Error{"numeric value required, got ''"}},
        Case{"pow_null_first", builtin_pow, {null(), num(2)}, null()},
        Case{"pow_null_second", builtin_pow, {num(2), null()}, null()},
        // The missing test comes before any conversion.
        Case{"pow_null_before_bad_text", builtin_pow, {txt("x"), null()}, null()},
        Case{"pow_empty", builtin_pow, {txt(""), num(2)}, Error{"numeric value required, got ''"}},
        Case{"mod_null_second", builtin_mod, {num(5), null()}, null()},
        Case{"mod_null_first", builtin_mod, {null(), txt("x")}, null()},
        Case{"mod_blank", builtin_mod, {num(5), txt(" ")}, Error{"numeric value required, got ' '"}},
        Case{"sum_two_null", builtin_sum, {null(), null()}, num(0)},
        Case{"sum_empty_left_out", builtin_sum, {txt(""), num(2)}, num(2)},
        Case{"sum_blank_fails", builtin_sum, {txt("  "), num(2)}, Error{"numeric value required, got '  '"}},
        Case{"mean_two_null", builtin_mean, {null(), null()}, num(kNaN)},
        Case{"mean_skips_missing", builtin_mean, {txt(""), num(4), null(), num(2)}, num(3)},
        Case{"mean_blank_fails", builtin_mean, {txt(" "), num(2)}, Error{"numeric value required, got ' '"}},
        Case{"max_two_null", builtin_max, {null(), null()}, null()},
        Case{"max_empty_texts", builtin_max, {txt(""), txt("")}, null()},
        Case{"max_blank_fails", builtin_max, {txt("  "), num(1)}, Error{"numeric value required, got '  '"}},
        Case{"min_null_and_value", builtin_min, {null(), num(-4), txt("")}, num(-4)},
        Case{"min_two_null", builtin_min, {null(), null()}, null()},
        Case{"nmiss_counts", builtin_nmiss, {null(), txt(""), txt("  "), num(0)}, num(2)},
        Case{"nmiss_nan_not_missing", builtin_nmiss, {num(kNaN)}, num(0)},
        Case{"missing_null", builtin_missing, {null()}, RuntimeValue::boolean(true)},
        Case{"missing_empty", builtin_missing, {txt("")}, RuntimeValue::boolean(true)},
        Case{"missing_blank", builtin_missing, {txt("  ")}, RuntimeValue::boolean(false)},
        Case{"missing_nan", builtin_missing, {num(kNaN)}, RuntimeValue::boolean(false)},
        Case{"missing_zero", builtin_missing, {num(0)}, RuntimeValue::boolean(false)}),
    case_name);

// With no arguments, sum and nmiss give 0 and mean gives NaN, while max and min give a missing
// value rather than a number.
INSTANTIATE_TEST_SUITE_P(
    NoArguments, NumericBuiltin,
    testing::Values(Case{"sum", builtin_sum, {}, num(0)}, Case{"mean", builtin_mean, {}, num(kNaN)},
                    Case{"max", builtin_max, {}, null()}, Case{"min", builtin_min, {}, null()},
                    Case{"nmiss", builtin_nmiss, {}, num(0)}),
    case_name);

// Worked values: round(17, 5) is 5 × round(3.4) = 15, and -2.5 rounds to -3, away from zero. A
// zero, missing or 1e-17 unit returns the value unchanged, while a NaN unit gives NaN. mod keeps
// the dividend's sign, so -7 mod 3 is -1, and it gives NaN for a zero divisor. sign maps NaN and
// -0.0 to 0. sum adds true as 1 and numeric text as its number: 1 + 1 + 2.5 = 4.5.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, NumericBuiltin,
    testing::Values(
        Case{"abs_clears_sign_of_zero", builtin_abs, {num(-0.0)}, num(0.0)},
        Case{"abs_bool", builtin_abs, {RuntimeValue::boolean(true)}, num(1)},
        Case{"abs_integer", builtin_abs, {int_(-7)}, num(7)},
        Case{"abs_numeric_text", builtin_abs, {txt("-2.5")}, num(2.5)},
        Case{"int_truncates", builtin_int, {num(-2.7)}, num(-2)},
        Case{"ceil", builtin_ceil, {num(1.2)}, num(2)},
        Case{"floor_negative", builtin_floor, {num(-1.2)}, num(-2)},
        Case{"sqrt_negative_nan", builtin_sqrt, {num(-1)}, num(kNaN)},
        Case{"sign_negative", builtin_sign, {num(-3)}, num(-1)},
        Case{"sign_positive", builtin_sign, {num(1e-300)}, num(1)},
        Case{"sign_nan", builtin_sign, {num(kNaN)}, num(0)},
        Case{"sign_negative_zero", builtin_sign, {num(-0.0)}, num(0)},
        Case{"log_base", builtin_log, {num(8), num(2)}, num(3)},
        Case{"log_base_one", builtin_log, {num(1), num(1)}, num(kNaN)},
        Case{"log_negative", builtin_log, {num(-1)}, num(kNaN)},
        Case{"round_half_up", builtin_round, {num(2.5)}, num(3)},
        Case{"round_half_down", builtin_round, {num(-2.5)}, num(-3)},
        Case{"round_zero_unit", builtin_round, {num(7), num(0)}, num(7)},
        Case{"round_missing_unit", builtin_round, {num(7), null()}, num(7)},
        Case{"round_tiny_unit", builtin_round, {num(7.3), num(1e-17)}, num(7.3)},
        Case{"round_unit", builtin_round, {num(17), num(5)}, num(15)},
        Case{"round_nan_unit", builtin_round, {num(7), num(kNaN)}, num(kNaN)},
        Case{"pow", builtin_pow, {num(2), num(10)}, num(1024)},
        Case{"pow_overflow", builtin_pow, {num(10), num(400)}, num(kInf)},
        Case{"mod_sign_of_dividend", builtin_mod, {num(-7), num(3)}, num(-1)},
        Case{"mod_by_zero", builtin_mod, {num(1), num(0)}, num(kNaN)},
        Case{"sum_mixed_kinds", builtin_sum, {int_(1), RuntimeValue::boolean(true), txt("2.5")}, num(4.5)},
        Case{"max", builtin_max, {num(3), num(1), num(2)}, num(3)},
        Case{"min", builtin_min, {num(3), num(1), num(2)}, num(1)},
        Case{"max_infinity", builtin_max, {num(-kInf), num(kInf)}, num(kInf)}),
    case_name);

// Arguments convert in order; the first failure is the result.
INSTANTIATE_TEST_SUITE_P(
    ConversionErrors, NumericBuiltin,
    testing::Values(
        Case{"pow_first_fails_first", builtin_pow, {txt("a"), txt("b")}, Error{"numeric value required, got 'a'"}},
        Case{"log_base_fails", builtin_log, {num(8), txt("two")}, Error{"numeric value required, got 'two'"}},
        Case{"sum_first_bad_text", builtin_sum, {num(1), txt("x"), txt("y")}, Error{"numeric value required, got 'x'"}},
        Case{"max_not_a_number", builtin_max, {num(1), txt("abc")}, Error{"numeric value required, got 'abc'"}},
        Case{"abs_date", builtin_abs, {RuntimeValue::date(Date{719163})}, Error{"date value cannot be converted to number"}},
        Case{"abs_inexact_integer",
             builtin_abs,
             {int_(9007199254740993)},
             Error{"exact integer requires lossless numeric coercion during numeric coercion: "
                   "Integer(9007199254740993) cannot be represented losslessly as f64"}}),
    case_name);

// In units of 0.01, 1234.5678 is 123456.78, which rounds to 123457 and scales back to 1234.57. The
// tolerance absorbs the inexact binary form of 0.01.
TEST(NumericBuiltins, RoundToFractionalUnit) {
  const std::vector<RuntimeValue> args{num(1234.5678), num(0.01)};
  const BuiltinResult result = builtin_round(args);
  ASSERT_TRUE(result.ok());
  EXPECT_NEAR(result->as_number(), 1234.57, 1e-9);
}

// 17 or more arguments with a NaN first, in the middle or last: max and min
// give the extreme of the other numbers, wherever the NaN stands, and mean
// carries the NaN.
TEST(NumericBuiltins, NaNAmongManyArguments) {
  std::vector<double> numbers;
  // (i * 7) % 19 visits each of 1..18 exactly once because 7 and 19 share no factor: i = 1 gives 7
  // and i = 3 gives 2. The maximum is therefore 18 and the minimum 1.
  for (int i = 1; i <= 18; ++i) numbers.push_back((i * 7) % 19);  // 1..18 shuffled
  // The NaN goes in first, at index 9, or at index 18, where insert appends it after the last
  // number.
  for (size_t nan_at : {size_t{0}, size_t{9}, numbers.size()}) {
    std::vector<RuntimeValue> args;
    for (double x : numbers) args.push_back(num(x));
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(nan_at), num(kNaN));
    // 18 numbers plus the NaN make 19 arguments, meeting the "17 or more" of the comment above.
    ASSERT_GE(args.size(), 17u);
    SCOPED_TRACE(nan_at);
    EXPECT_EQ(builtin_max(args)->as_number(), 18.0);
    EXPECT_EQ(builtin_min(args)->as_number(), 1.0);
    EXPECT_TRUE(std::isnan(builtin_mean(args)->as_number()));
    // Two NaNs and missing values around them change nothing.
    args.insert(args.begin(), null());
    args.push_back(num(kNaN));
    EXPECT_EQ(builtin_max(args)->as_number(), 18.0);
    EXPECT_EQ(builtin_min(args)->as_number(), 1.0);
  }
}

// NaN is not missing, so with only NaNs and a null there is no ordinary number to choose. max and
// min then return NaN rather than the null they give for input that is all missing.
TEST(NumericBuiltins, OnlyNaNGivesNaN) {
  const std::vector<RuntimeValue> args{num(kNaN), null(), num(kNaN)};
  EXPECT_TRUE(std::isnan(builtin_max(args)->as_number()));
  EXPECT_TRUE(std::isnan(builtin_min(args)->as_number()));
}

// round() rounds halves away from zero with operations a vector of rows can
// run at once; it must give std::round's bits for every double: halves and
// their neighbours, the doubles about 2^52 and 2^53 where the fraction
// runs out, tiny and huge magnitudes, zeros of both signs, NaN and the
// infinities, and random bit patterns.
TEST(NumericBuiltins, RoundHalfAwayIsStdRoundBitForBit) {
  std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, 0.49999999999999994, -0.49999999999999994,
                                4503599627370495.5, -4503599627370495.5, 4503599627370497.0, 9007199254740993.0,
                                std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(), INFINITY, -INFINITY, std::nan("")};
  // A fixed seed keeps the random values, and so any failure, reproducible.
  std::mt19937_64 random(29);
  for (int i = 0; i < 200000; ++i) {
    // An integer in [-2000000, 2000000] plus one half, scaled by 2^-k for k from 0 to 7. With k =
    // 0 these are exact halves such as -3.5, and a larger k moves the half to a finer binary
    // place, as 3.5 / 4 = 0.875.
    const double half = std::ldexp(static_cast<double>(static_cast<int64_t>(random() % 4000001) - 2000000) + 0.5,
                                   -static_cast<int>(random() % 8));
    // Each value is also tried with its neighbour toward zero and its neighbour away from zero,
    // where a wrong tie rule would show.
    for (const double x : {half, std::nextafter(half, 0.0), std::nextafter(half, half * 2)}) values.push_back(x);
    double any;
    // Raw 64-bit patterns reinterpreted as doubles reach NaNs, infinities, subnormals and huge
    // magnitudes, which the halves never do.
    const uint64_t bits = random();
    std::memcpy(&any, &bits, 8);
    values.push_back(any);
  }
  // Values from 2^50 to 2^54 in quarter steps. At 2^50 the spacing is a quarter, at 2^51 a half,
  // at 2^52 one and at 2^53 two, so above 2^50 the added quarters are rounded away and the
  // fraction runs out.
  for (int e = 50; e <= 54; ++e)
    for (int step = -64; step <= 64; ++step) values.push_back(std::ldexp(1.0, e) + step * 0.25);
  for (const double x : values) {
    const double expected = std::round(x);
    const double got = numeric_kernels::round_of(x);
    uint64_t expected_bits, got_bits;
    std::memcpy(&expected_bits, &expected, 8);
    std::memcpy(&got_bits, &got, 8);
    // NaNs are compared by kind only, since the sign and payload bits of a NaN result need not
    // agree between the two.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << x;
    } else {
      // ASSERT stops at the first mismatch instead of flooding the log from more than 800,000
      // values, and hexfloat prints the input exactly.
      ASSERT_EQ(got_bits, expected_bits) << std::hexfloat << x;
    }
  }
}

}  // namespace
}  // namespace tarnvel
