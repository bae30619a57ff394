// Conversions to numbers, truth values, dates and times, and unit rescaling.
#include <gtest/gtest.h>

#include <cmath>

#include "expressions/conversions.h"
#include "value_test_support.h"

namespace tarnvel {
namespace {

using namespace test;

// This is 2^53: every integer of this magnitude or less has an exact double, and 2^53+1 is the
// first that does not.
constexpr int64_t kTwo53 = 9007199254740992;

// One row of the number table: a value, the context label passed to coerce_to_number, and either
// an expected double or an expected error text.
struct NumberCase {
  const char* label;
  RuntimeValue value;
  std::string_view context;
  // A non-empty error makes the row an expected failure and this field is then ignored.
  double expected;  // checked when `error` is empty; NaN expects NaN
  std::string error;
};

TEST(CoerceToNumber, ByVariant) {
  // Each lossless-coercion error is this prefix, then the context's own text (numeric coercion,
  // numeric expression, BY or dataset WHERE=), then the debug form of the value.
  const std::string inexact = "exact integer requires lossless numeric coercion during ";
  // Integers pass only when a double holds them exactly: INT64_MIN is -2^63 and is exact,
  // INT64_MAX would round up to 2^63 and is refused, unsigned 2^63 is accepted and UINT64_MAX is
  // not.
  const std::vector<NumberCase> cases = {
      {"2^53", I(kTwo53), kNumericCoercion, 9007199254740992.0, ""},
      {"2^53+1", I(kTwo53 + 1), kNumericCoercion, 0,
       inexact + "numeric coercion: Integer(9007199254740993) cannot be represented losslessly as f64"},
      {"-(2^53+1)", I(-kTwo53 - 1), kNumericExpression, 0,
       inexact + "numeric expression: Integer(-9007199254740993) cannot be represented losslessly as f64"},
      {"int64 min", I(INT64_MIN), kNumericCoercion, -9223372036854775808.0, ""},
      {"int64 max rounds to 2^63", I(INT64_MAX), kByContext, 0,
       inexact + "BY: Integer(9223372036854775807) cannot be represented losslessly as f64"},
      {"uint64 max", U(UINT64_MAX), kDatasetWhere, 0,
       inexact + "dataset WHERE=: Unsigned(18446744073709551615) cannot be represented losslessly as f64"},
      {"2^63 unsigned", U(9223372036854775808ull), kNumericCoercion, 9223372036854775808.0, ""},
      {"2^53+1 unsigned", U(kTwo53 + 1), kNumericCoercion, 0,
       inexact + "numeric coercion: Unsigned(9007199254740993) cannot be represented losslessly as f64"},
      {"NaN passes", N(kNaN), kNumericCoercion, kNaN, ""},
      {"inf passes", N(-kInf), kNumericCoercion, -kInf, ""},
      {"true", B(true), kNumericCoercion, 1.0, ""},
      {"false", B(false), kNumericCoercion, 0.0, ""},
      {"null is zero", Nul(), kNumericCoercion, 0.0, ""},
      {"decimal text", Dec("-12.50"), kNumericCoercion, -12.5, ""},
      {"bad decimal names the context", Dec("abc"), kNumericExpression, 0,
       "numeric value required during numeric expression, got 'abc'"},
      {"raw timestamp", TS(5, TimeUnit::Second), kExpressionComparison, 0,
       "raw timestamp (value=5, unit=Second, timezone=None) cannot be converted to number during expression "
       "comparison"},
      {"raw time", RT(5, TimeUnit::Nanosecond), kNumericCoercion, 0,
       "raw time (value=5, unit=Nanosecond) cannot be converted to number during numeric coercion"},
      {"date", D(2024, 1, 1), kNumericCoercion, 0, "date value cannot be converted to number"},
      {"datetime", DT(2024, 1, 1, 0, 0, 0), kNumericCoercion, 0, "datetime value cannot be converted to number"},
      {"time", Tm(1, 0, 0), kNumericCoercion, 0, "time value cannot be converted to number"},
      {"list", L({I(1)}), kNumericCoercion, 0, "list value cannot be converted to number"},
      {"struct", S({}), kNumericCoercion, 0, "struct value cannot be converted to number"},
  };
  // Each row runs under its label, so a failure names the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = coerce_to_number(c.value, c.context);
    // There are three branches: an error row must fail with that exact text, a NaN row needs isnan
    // because NaN never compares equal, and any other row must match the double exactly.
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    } else if (std::isnan(c.expected)) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_TRUE(std::isnan(*result));
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.expected);
    }
  }
}

// The accepted grammar is an optional sign, digits with an optional point on either side, an
// optional exponent, or inf and infinity in any case; overflow becomes infinity and underflow
// becomes zero rather than failing.
TEST(CoerceToNumber, TextGrammarAccepts) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"1", 1},          {"1.", 1},          {".5", 0.5},        {"+2", 2},
      {"-3.25", -3.25},  {"1e5", 1e5},       {"1E-3", 1e-3},     {"2.5e+2", 250},
      {"007", 7},        {"-Infinity", -kInf}, {"INF", kInf},    {"+inf", kInf},
      {"1e400", kInf},   {"-1e400", -kInf},  {"1e-400", 0.0},    {"0.0001e-320", 0.0},
      {"1e99999999999999999999", kInf},      {"1e-99999999999999999999", 0.0},
      {"0e99999", 0.0},  {"1" + std::string(400, '0'), kInf},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"0.1", 0.1},      {"9007199254740993", 9007199254740992.0},  // ties to even
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto result = coerce_to_number(T(text), kNumericCoercion);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, expected);
  }
  // NaN is checked separately because EXPECT_EQ on NaN can never pass.
  auto nan = coerce_to_number(T("nan"), kNumericCoercion);
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
  // '-0' must keep its sign, and EXPECT_EQ alone cannot tell -0.0 from 0.0.
  auto negative_zero = coerce_to_number(T("-0"), kNumericCoercion);
  ASSERT_TRUE(negative_zero.ok());
  EXPECT_TRUE(std::signbit(*negative_zero));
}

// Refused texts include surrounding white space of any kind, digit separators, a hex prefix, a
// bare sign or point, an incomplete exponent, a partial word, repeated signs and non-ASCII bytes.
TEST(CoerceToNumber, TextGrammarRefuses) {
  const std::vector<std::string> cases = {"",    " 1",  "1 ",  "1,5", "0x10", ".",     "e5",      "1e",
                                          "1e+", "+",   "--1", "1.2.3", "infinit", "nan1", "+-1", "1_000",
                                          "\xd9\xa1", "1e5.0", "\t1", "inf ", "1\n"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // kNumericExpression is passed here, yet the expected text has no context suffix, unlike the
    // bad-decimal row in ByVariant, which does name its context.
    auto result = coerce_to_number(T(text), kNumericExpression);
    ASSERT_FALSE(result.ok());
    // The text failure carries no context label.
    EXPECT_EQ(result.error(), "numeric value required, got '" + text + "'");
  }
}

// Numbers within a small tolerance of zero are false (1e-16 is false, -2.22e-16 is true), and NaN
// is false; any non-empty text is true, even '0' or 'false'; dates, datetimes and times are true
// even at midnight or the epoch; lists and structs are true once they hold an element, even a
// null.
TEST(CoerceToBoolean, ByVariant) {
  const std::vector<std::pair<RuntimeValue, bool>> cases = {
      {I(0), false},          {I(-3), true},          {U(0), false},      {U(1), true},
      {N(1e-16), false},      {N(-2.220446049250313e-16), true},          {N(kNaN), false},
      {N(kInf), true},        {Dec("0.5"), true},     {Dec("1e-20"), false},
      {T("0"), true},         {T("false"), true},     {T(" "), true},     {T(""), false},
      {B(true), true},        {B(false), false},      {D(2024, 1, 1), true},
      {DT(1970, 1, 1, 0, 0, 0), true},                {Tm(0, 0, 0), true},
      {L({}), false},         {L({Nul()}), true},     {S({}), false},     {S({{"a", Nul()}}), true},
      {Nul(), false},
  };
  // The pairs carry no label, so the debug text of the value names a failing row.
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value_debug_text(value));
    auto result = coerce_to_boolean(value);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, expected);
  }
  // A decimal whose held text is not numeric fails instead of counting as true.
  auto decimal = coerce_to_boolean(Dec("x1"));
  ASSERT_FALSE(decimal.ok());
  EXPECT_EQ(decimal.error(), "boolean value required, got 'x1'");
  // A raw time cannot become a boolean, and the message shows its value and unit.
  auto raw = coerce_to_boolean(RT(1, TimeUnit::Second));
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error(), "raw time (value=1, unit=Second) cannot be converted to boolean");
}

// Dates come from a date, from the date part of a datetime, or from text in YYYY-MM-DD form, where
// a sign and extra digits allow years outside 0..9999.
TEST(CoerceTemporal, Dates) {
  EXPECT_EQ(*coerce_to_date(D(2024, 2, 29)), day(2024, 2, 29));
  EXPECT_EQ(*coerce_to_date(DT(2024, 2, 29, 23, 0, 0)), day(2024, 2, 29));
  EXPECT_EQ(*coerce_to_date(T("2024-01-05")), day(2024, 1, 5));
  EXPECT_EQ(*coerce_to_date(T("-0044-03-15")), day(-44, 3, 15));
  EXPECT_EQ(*coerce_to_date(T("+10000-01-01")), day(10000, 1, 1));

  // Messages depend on the kind: scalars get the bare text, lists and structs get ', got list' or
  // ', got struct', and text that does not parse is quoted. Such text includes a February 29 in a
  // non-leap year, a trailing time or space, a compact form, and year 262143, which is past the
  // last calendar date.
  const std::vector<std::pair<RuntimeValue, std::string>> failures = {
      {Tm(1, 0, 0), "date value required"},
      {Nul(), "date value required"},
      {N(20240105), "date value required"},
      {L({}), "date value required, got list"},
      {S({}), "date value required, got struct"},
      {T("2023-02-29"), "date value required, got '2023-02-29'"},
      {T("2024-01-05T00:00:00"), "date value required, got '2024-01-05T00:00:00'"},
      {T("2024-01-05 "), "date value required, got '2024-01-05 '"},
      {T("20240105"), "date value required, got '20240105'"},
      {T("262143-01-01"), "date value required, got '262143-01-01'"},
      {TS(1, TimeUnit::Second), "raw timestamp (value=1, unit=Second, timezone=None) cannot be converted to date"},
  };
  for (const auto& [value, message] : failures) {
    auto result = coerce_to_date(value);
    ASSERT_FALSE(result.ok()) << value_debug_text(value);
    EXPECT_EQ(result.error(), message);
  }
}

// Times parse only from HH:MM or HH:MM:SS, with no fraction, zone or hour 24. A datetime gives its
// time including nanoseconds, and a date becomes a datetime at midnight.
TEST(CoerceTemporal, TimesAndDateTimes) {
  EXPECT_EQ(*coerce_to_time(T("10:30")), clock(10, 30, 0));
  EXPECT_EQ(*coerce_to_time(T("10:30:15")), clock(10, 30, 15));
  EXPECT_EQ(*coerce_to_time(DT(2024, 1, 1, 7, 8, 9, 5)), clock(7, 8, 9, 5));
  EXPECT_EQ(*coerce_to_datetime(D(2024, 1, 5)), (DateTime{day(2024, 1, 5), Time{}}));
  EXPECT_EQ(*coerce_to_datetime(T("2024-01-05T10:30:15")), (DateTime{day(2024, 1, 5), clock(10, 30, 15)}));

  // Each coercion runs while the table is built, so every row already holds its Result<Time> when
  // the loop checks it.
  const std::vector<std::pair<Result<Time>, std::string>> time_failures = {
      {coerce_to_time(T("10:30:15.5")), "time value required, got '10:30:15.5'"},
      {coerce_to_time(T("24:00")), "time value required, got '24:00'"},
      {coerce_to_time(T("10:30Z")), "time value required, got '10:30Z'"},
      {coerce_to_time(D(2024, 1, 1)), "time value required"},
      {coerce_to_time(L({})), "time value required, got list"},
      {coerce_to_time(RT(3, TimeUnit::Microsecond)), "raw time (value=3, unit=Microsecond) cannot be converted to time"},
  };
  for (const auto& [result, message] : time_failures) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), message);
  }
  // Datetime text needs the T-separated form with no offset, and plain date text is refused even
  // though a Date value converts.
  const std::vector<std::pair<Result<DateTime>, std::string>> datetime_failures = {
      {coerce_to_datetime(Tm(1, 0, 0)), "datetime value required"},
      {coerce_to_datetime(B(true)), "datetime value required"},
      {coerce_to_datetime(S({})), "datetime value required, got struct"},
      {coerce_to_datetime(T("2024-01-05")), "datetime value required, got '2024-01-05'"},
      {coerce_to_datetime(T("2024-01-05T10:30:15+01:00")), "datetime value required, got '2024-01-05T10:30:15+01:00'"},
      {coerce_to_datetime(RT(3, TimeUnit::Second)), "raw time (value=3, unit=Second) cannot be converted to datetime"},
  };
  for (const auto& [result, message] : datetime_failures) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), message);
  }
}

// Converting to a finer unit multiplies exactly in 128 bits; converting to a coarser unit is
// refused rather than rounded.
TEST(ConvertTemporalUnit, FinerExactCoarserRefused) {
  EXPECT_EQ(*convert_temporal_unit(5, TimeUnit::Second, TimeUnit::Nanosecond), static_cast<__int128>(5'000'000'000));
  EXPECT_EQ(*convert_temporal_unit(7, TimeUnit::Millisecond, TimeUnit::Millisecond), 7);
  // Beyond 64 bits: exact in 128.
  const __int128 big = *convert_temporal_unit(INT64_MIN, TimeUnit::Second, TimeUnit::Nanosecond);
  // INT64_MIN seconds times 10^9 is about -9.2e27 nanoseconds, far outside int64 but well within
  // __int128.
  EXPECT_EQ(big, static_cast<__int128>(INT64_MIN) * 1'000'000'000);
  auto refused = convert_temporal_unit(5, TimeUnit::Millisecond, TimeUnit::Second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "temporal conversion from Millisecond to Second would discard precision");
}

TEST(Conversions, NeverChangeTheirInput) {
  const RuntimeValue list = L({T("a"), N(1.5)});
  // The copy is taken before the calls and compared after them, so any change the conversions make
  // to the list fails the check; their results are discarded.
  const RuntimeValue copy = list;
  (void)value_to_text(list);
  (void)coerce_to_number(list, kNumericCoercion);
  (void)coerce_to_boolean(list);
  EXPECT_EQ(list, copy);
}

}  // namespace
}  // namespace tarnvel
