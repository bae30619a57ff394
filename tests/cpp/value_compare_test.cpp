// Equality and ordering across value kinds, in both operand orders.
#include <gtest/gtest.h>

#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "value_test_support.h"

namespace tarnvel {
namespace {

using namespace test;

// Every check here passes this label, so error texts end with ' during expression comparison'.
constexpr std::string_view kCtx = kExpressionComparison;

// One operand pair with the expected outcome of values_equal and of compare_values, each either a
// result or the exact error text.
struct PairCase {
  const char* label;
  RuntimeValue left, right;
  // Left against right: a result or an error text.
  std::variant<bool, std::string> equal;
  std::variant<Ordering, std::string> order;
};

// Negates the integer value, which reverses the ordering only while Less and Greater are opposite
// numbers and Equal is zero.
Ordering flip(Ordering o) { return static_cast<Ordering>(-static_cast<int>(o)); }

// Calls values_equal with kCtx and matches the result against the expected bool, or the failure
// against the expected text.
void check_equal(const RuntimeValue& l, const RuntimeValue& r, const std::variant<bool, std::string>& expected) {
  auto result = values_equal(l, r, kCtx);
  if (const auto* message = std::get_if<std::string>(&expected)) {
    ASSERT_FALSE(result.ok()) << "expected error " << *message;
    EXPECT_EQ(result.error(), *message);
  } else {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, std::get<bool>(expected));
  }
}

// Does the same as check_equal, for compare_values and an expected Ordering.
void check_order(const RuntimeValue& l, const RuntimeValue& r, const std::variant<Ordering, std::string>& expected) {
  auto result = compare_values(l, r, kCtx);
  if (const auto* message = std::get_if<std::string>(&expected)) {
    ASSERT_FALSE(result.ok()) << "expected error " << *message;
    EXPECT_EQ(result.error(), *message);
  } else {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, std::get<Ordering>(expected));
  }
}

using O = Ordering;

// Equality and ordering follow different rules. Equal numbers allow a small absolute tolerance, so
// 1e-20 and 2e-20 are equal yet order Less, while inf is not equal to inf but orders Equal. Lists
// and structs are equal only when their elements match strictly, but they order by text, so [10]
// sorts before [9]. Empty text against null fails because the text must parse as a number.
TEST(Compare, SymmetricMatrix) {
  // Pairs whose rules are the same in both operand orders: equality is
  // symmetric, an ordering flips and an error stays.
  const std::vector<PairCase> cases = {
      {"null vs 0", Nul(), I(0), true, O::Equal},
      {"null vs 0.0", Nul(), N(0.0), true, O::Equal},
      {"null vs false", Nul(), B(false), true, O::Equal},
      {"null vs 1", Nul(), I(1), false, O::Less},
      {"null vs -1", Nul(), N(-1), false, O::Greater},
      {"null vs null", Nul(), Nul(), true, O::Equal},
      {"1 vs 1.0", I(1), N(1.0), true, O::Equal},
      {"1 vs text 1", I(1), T("1"), true, O::Equal},
      {"true vs 1", B(true), U(1), true, O::Equal},
      {"5 vs unsigned 5", I(5), U(5), true, O::Equal},
      {"-1 vs largest unsigned", I(-1), U(UINT64_MAX), false, O::Less},
      {"int64 max vs uint64 max", I(INT64_MAX), U(UINT64_MAX), false, O::Less},
      {"big ints exact", I(INT64_MAX - 1), I(INT64_MAX), false, O::Less},
      {"1e-20 vs 2e-20", N(1e-20), N(2e-20), true, O::Less},
      {"tolerance is absolute", N(1e16), N(1e16 + 2), false, O::Less},
      {"below tolerance", N(1.0), N(1.0 + 2.220446049250313e-16), false, O::Less},
      {"inf vs inf", N(kInf), N(kInf), false, O::Equal},
      {"-inf vs inf", N(-kInf), N(kInf), false, O::Less},
      {"zero signs", N(-0.0), N(0.0), true, O::Equal},
      {"decimal vs number", Dec("1.50"), N(1.5), true, O::Equal},
      {"texts", T("abc"), T("abd"), false, O::Less},
      {"text prefix", T("ab"), T("abc"), false, O::Less},
      {"text bytes unsigned", T("z"), T("\xc3\xa9"), false, O::Less},
      {"equal texts", T("abc"), T("abc"), true, O::Equal},
      {"empty text vs null", T(""), Nul(), false, "numeric value required, got ''"},
      {"dates", D(2024, 1, 1), D(2024, 1, 2), false, O::Less},
      {"datetimes by nanosecond", DT(2024, 1, 1, 0, 0, 0, 1), DT(2024, 1, 1, 0, 0, 0, 2), false, O::Less},
      {"times", Tm(1, 0, 0), Tm(1, 0, 0), true, O::Equal},
      {"lists strict elements", L({N(1)}), L({I(1)}), false, O::Equal},
      {"lists by text", L({I(10)}), L({I(9)}), false, O::Less},
      {"equal lists", L({I(1), T("a")}), L({I(1), T("a")}), true, O::Equal},
      {"structs", S({{"a", I(1)}}), S({{"b", I(1)}}), false, O::Less},
      {"NaN vs number", N(kNaN), N(1), false, "comparison failed"},
      {"NaN vs NaN", N(kNaN), N(kNaN), false, "comparison failed"},
  };
  // Each pair also runs reversed, and the reversed run expects the same equality result or error
  // and the flipped ordering.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    check_equal(c.left, c.right, c.equal);
    check_order(c.left, c.right, c.order);
    // This trace is added on top of the label, so failures after this point show both.
    SCOPED_TRACE("reversed");
    check_equal(c.right, c.left, c.equal);
    if (const auto* o = std::get_if<Ordering>(&c.order)) {
      check_order(c.right, c.left, flip(*o));
    } else {
      check_order(c.right, c.left, c.order);
    }
  }
}

TEST(Compare, OrderDependentPairs) {
  // Where the left operand's kind decides the rule, each order is listed.
  const std::string abc = "numeric value required, got 'abc'";
  // Non-numeric text against a number fails both checks; against null or a date only the ordering
  // fails. A date on the left fails on its own conversion instead. Two integers compare exactly,
  // so 2^53+1 against 1 succeeds, but against a float the integer must convert losslessly and
  // fails.
  const std::vector<PairCase> cases = {
      {"text abc vs 1", T("abc"), I(1), abc, abc},
      {"1 vs text abc", I(1), T("abc"), abc, abc},
      {"null vs text abc", Nul(), T("abc"), false, abc},
      {"text abc vs null", T("abc"), Nul(), false, abc},
      {"text abc vs date", T("abc"), D(2024, 1, 1), false, abc},
      {"date vs text abc", D(2024, 1, 1), T("abc"), false, "date value cannot be converted to number"},
      {"date vs datetime", D(2024, 1, 1), DT(2024, 1, 1, 0, 0, 0), false, "date value cannot be converted to number"},
      {"datetime vs date", DT(2024, 1, 1, 0, 0, 0), D(2024, 1, 1), false,
       "datetime value cannot be converted to number"},
      {"date vs number", D(2024, 1, 1), N(1), "date value cannot be converted to number",
       "date value cannot be converted to number"},
      {"number vs date", N(1), D(2024, 1, 1), "date value cannot be converted to number",
       "date value cannot be converted to number"},
      {"list vs number", L({}), N(0), "list value cannot be converted to number",
       "list value cannot be converted to number"},
      {"text vs list", T("1"), L({}), false, "list value cannot be converted to number"},
      {"2^53+1 vs number", I(9007199254740993), N(1),
       "exact integer requires lossless numeric coercion during expression comparison: Integer(9007199254740993) "
       "cannot be represented losslessly as f64",
       "exact integer requires lossless numeric coercion during expression comparison: Integer(9007199254740993) "
       "cannot be represented losslessly as f64"},
      {"2^53+1 vs int", I(9007199254740993), I(1), false, O::Greater},
  };
  // Only the listed order runs, since reversing the operands changes which rule applies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    check_equal(c.left, c.right, c.equal);
    check_order(c.left, c.right, c.order);
  }
}

TEST(Compare, RawTemporal) {
  // Raw values compare as instants after scaling to a common unit, ignoring zones. A raw timestamp
  // compares with a datetime counted from 1970-01-01T00:00:00, and a raw time compares with a time
  // of day. INT64_MIN seconds in nanoseconds lies beyond int64, so the extreme pair expects Less
  // only if the scaling does not overflow.
  const std::vector<PairCase> cases = {
      {"1 s vs 1000 ms", TS(1, TimeUnit::Second), TS(1000, TimeUnit::Millisecond), true, O::Equal},
      {"zones ignored", TS(1, TimeUnit::Second, "UTC"), TS(2, TimeUnit::Second, "Asia/Tokyo"), false, O::Less},
      {"epoch vs datetime", TS(0, TimeUnit::Second, "Europe/Paris"), DT(1970, 1, 1, 0, 0, 0), true, O::Equal},
      {"datetime vs raw", DT(1969, 12, 31, 23, 59, 59, 999'999'999), TS(0, TimeUnit::Nanosecond), false, O::Less},
      {"extreme counts", TS(INT64_MIN, TimeUnit::Second), TS(INT64_MAX, TimeUnit::Nanosecond), false, O::Less},
      {"raw times", RT(1, TimeUnit::Microsecond), RT(1000, TimeUnit::Nanosecond), true, O::Equal},
      {"raw time vs time", RT(3600, TimeUnit::Second), Tm(1, 0, 0, 1), false, O::Less},
      {"time vs raw time", Tm(1, 0, 0), RT(3'600'000, TimeUnit::Millisecond), true, O::Equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    check_equal(c.left, c.right, c.equal);
    check_order(c.left, c.right, c.order);
    check_equal(c.right, c.left, c.equal);
    // Every row in this table has an Ordering, so std::get cannot throw here.
    check_order(c.right, c.left, flip(std::get<Ordering>(c.order)));
  }

  // A raw value mixed with text, a number, null, a date or the other raw kind fails both checks;
  // the message names both operands in debug form.
  const std::string mismatch = "raw temporal values cannot be compared with ";
  const std::vector<std::tuple<RuntimeValue, RuntimeValue, std::string>> refused = {
      {TS(5, TimeUnit::Second), T("x"),
       mismatch + "RawTimestamp { value: 5, unit: Second, timezone: None } and Text(\"x\") during expression comparison"},
      {N(1), RT(5, TimeUnit::Millisecond),
       mismatch + "Number(1.0) and RawTime { value: 5, unit: Millisecond } during expression comparison"},
      {TS(5, TimeUnit::Second, "UTC"), RT(5, TimeUnit::Second),
       mismatch + "RawTimestamp { value: 5, unit: Second, timezone: Some(\"UTC\") } and RawTime { value: 5, unit: "
                  "Second } during expression comparison"},
      {Nul(), TS(0, TimeUnit::Second),
       mismatch + "Null and RawTimestamp { value: 0, unit: Second, timezone: None } during expression comparison"},
      {TS(0, TimeUnit::Second), D(1970, 1, 1),
       mismatch + "RawTimestamp { value: 0, unit: Second, timezone: None } and Date(1970-01-01) during expression "
                  "comparison"},
  };
  for (const auto& [l, r, message] : refused) {
    check_equal(l, r, message);
    check_order(l, r, message);
  }
  // Without raw operands the raw comparison does not apply.
  auto none = compare_raw_temporal(I(1), T("a"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// value_eq is strict structural equality: the kinds must match, NaN differs from itself, zero
// signs are equal, raw timestamps need the same count, unit and zone, and field names are
// case-sensitive.
TEST(Compare, StructuralEquality) {
  EXPECT_FALSE(value_eq(I(1), N(1.0)));
  EXPECT_FALSE(value_eq(N(kNaN), N(kNaN)));
  EXPECT_TRUE(value_eq(N(-0.0), N(0.0)));
  EXPECT_FALSE(value_eq(TS(1, TimeUnit::Second), TS(1000, TimeUnit::Millisecond)));
  EXPECT_FALSE(value_eq(TS(1, TimeUnit::Second, "UTC"), TS(1, TimeUnit::Second)));
  EXPECT_TRUE(value_eq(TS(1, TimeUnit::Second, "UTC"), TS(1, TimeUnit::Second, "UTC")));
  EXPECT_TRUE(value_eq(Dec("1.0"), Dec("1.0")));
  EXPECT_FALSE(value_eq(Dec("1.0"), T("1.0")));
  EXPECT_TRUE(value_eq(S({{"a", L({Nul()})}}), S({{"a", L({Nul()})}})));
  EXPECT_FALSE(value_eq(S({{"a", I(1)}}), S({{"A", I(1)}})));
  EXPECT_TRUE(value_eq(Nul(), Nul()));
}

// The label passed in, not kCtx, must reach the message: dataset WHERE= for a raw mismatch and BY
// for a lossless-coercion failure.
TEST(Compare, ContextLabelReachesMessages) {
  auto where = values_equal(TS(1, TimeUnit::Second), T("a"), kDatasetWhere);
  ASSERT_FALSE(where.ok());
  EXPECT_TRUE(where.error().ends_with(" during dataset WHERE="));
  auto by = compare_values(U(UINT64_MAX), N(1), kByContext);
  ASSERT_FALSE(by.ok());
  EXPECT_EQ(by.error(),
            "exact integer requires lossless numeric coercion during BY: Unsigned(18446744073709551615) cannot be "
            "represented losslessly as f64");
}

}  // namespace
}  // namespace tarnvel
