// value_to_text, the float text and the debug form.
#include <gtest/gtest.h>

#include "calendar/civil_date.h"
#include "expressions/conversions.h"
#include "value_test_support.h"

namespace tarnvel {
namespace {

using namespace test;

// One value and its exact expected text, with a label for traces.
struct TextCase {
  const char* label;
  RuntimeValue value;
  std::string text;
};

TEST(ValueText, ScalarTexts) {
  // Floats in this table print positionally with no exponent: 1e300 gives 301 digits and 5e-324
  // gives 323 zeros after the point. Whole floats drop the fraction, decimals keep their held
  // text, and years pad to four digits with a sign outside 0..9999. Datetimes and times drop
  // fractions, and null prints as empty text, also inside a list.
  const std::vector<TextCase> cases = {
      {"int", I(42), "42"},
      {"most negative int", I(INT64_MIN), "-9223372036854775808"},
      {"largest unsigned", U(UINT64_MAX), "18446744073709551615"},
      {"whole float", N(1.0), "1"},
      {"negative zero", N(-0.0), "-0"},
      {"1e21 positional", N(1e21), "1" + std::string(21, '0')},
      {"1e16", N(1e16), "10000000000000000"},
      {"1e300", N(1e300), "1" + std::string(300, '0')},
      {"1e-7", N(1e-7), "0.0000001"},
      {"1.5e-5", N(1.5e-5), "0.000015"},
      {"0.1 + 0.2", N(0.1 + 0.2), "0.30000000000000004"},
      {"negative fraction", N(-2.5), "-2.5"},
      {"mixed", N(123.456), "123.456"},
      {"smallest subnormal", N(5e-324), "0." + std::string(323, '0') + "5"},
      {"largest float", N(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
      {"NaN", N(kNaN), "NaN"},
      {"inf", N(kInf), "inf"},
      {"-inf", N(-kInf), "-inf"},
      {"decimal as held", Dec("1.50"), "1.50"},
      {"text", T("a b "), "a b "},
      {"true", B(true), "true"},
      {"false", B(false), "false"},
      {"date", D(2024, 1, 5), "2024-01-05"},
      {"year 0", D(0, 1, 1), "0000-01-01"},
      {"year -1", D(-1, 12, 31), "-0001-12-31"},
      {"year 10000", D(10000, 1, 1), "+10000-01-01"},
      {"first date", RuntimeValue::date(calendar::min_date()), "-262143-01-01"},
      {"last date", RuntimeValue::date(calendar::max_date()), "+262142-12-31"},
      {"datetime drops fraction", DT(2024, 1, 5, 10, 0, 0, 750'000'000), "2024-01-05T10:00:00"},
      {"time drops fraction", Tm(23, 59, 59, 999'999'999), "23:59:59"},
      {"leap second", Tm(23, 59, 59, 1'500'000'000), "23:59:60"},
      {"list", L({I(1), T("a"), Nul()}), "[1, a, ]"},
      {"empty list", L({}), "[]"},
      {"struct", S({{"a", I(1)}, {"b", T("x")}}), "{a: 1, b: x}"},
      {"nested", L({L({N(0.5)}), S({})}), "[[0.5], {}]"},
      {"null", Nul(), ""},
  };
  // value_to_text returns a Result, so each row must succeed before its text is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto text = value_to_text(c.value);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(ValueText, ShortestDigitsRoundTrip) {
  // Every text reads back as the very same float.
  const double samples[] = {0.1, 1.0 / 3, 2.0 / 3, 1e23, 5e-324, 2.2250738585072014e-308, 123456789.123456789,
                            9007199254740993.0, 0.000123, 4.35, 1e22};
  // Each sample must print without an exponent letter and must parse back to the identical double;
  // the literal 9007199254740993.0 already denotes 2^53 as a double.
  for (double x : samples) {
    const std::string text = number_text(x);
    SCOPED_TRACE(text);
    ASSERT_EQ(text.find('e'), std::string::npos);
    auto back = parse_number_text(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, x);
  }
}

TEST(ValueText, RawTemporalAndNestedFailures) {
  const std::vector<std::pair<RuntimeValue, std::string>> cases = {
      {TS(5, TimeUnit::Second), "raw timestamp (value=5, unit=Second, timezone=None) cannot be converted to text"},
      {TS(-7, TimeUnit::Nanosecond, "UTC"),
       "raw timestamp (value=-7, unit=Nanosecond, timezone=Some(\"UTC\")) cannot be converted to text"},
      {RT(5, TimeUnit::Millisecond), "raw time (value=5, unit=Millisecond) cannot be converted to text"},
      // The first failing element fails the whole list or struct.
      {L({I(1), RT(2, TimeUnit::Second), TS(3, TimeUnit::Second)}),
       "raw time (value=2, unit=Second) cannot be converted to text"},
      {S({{"a", TS(9, TimeUnit::Microsecond)}}),
       "raw timestamp (value=9, unit=Microsecond, timezone=None) cannot be converted to text"},
  };
  // Raw values fail with a message showing value, unit and zone in a form unlike their debug text.
  for (const auto& [value, message] : cases) {
    auto text = value_to_text(value);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), message);
  }
}

TEST(ValueText, DebugForms) {
  const std::vector<TextCase> cases = {
      {"int", I(5), "Integer(5)"},
      {"unsigned", U(5), "Unsigned(5)"},
      {"whole float", N(1.0), "Number(1.0)"},
      {"half", N(0.5), "Number(0.5)"},
      {"negative zero", N(-0.0), "Number(-0.0)"},
      {"below 1e16", N(1e15), "Number(1000000000000000.0)"},
      {"1e16", N(1e16), "Number(1e16)"},
      {"1.5e-5", N(1.5e-5), "Number(1.5e-5)"},
      {"1e-4 stays positional", N(1e-4), "Number(0.0001)"},
      {"large negative", N(-1.25e300), "Number(-1.25e300)"},
      {"NaN", N(kNaN), "Number(NaN)"},
      {"inf", N(kInf), "Number(inf)"},
      {"-inf", N(-kInf), "Number(-inf)"},
      {"raw timestamp", TS(5, TimeUnit::Second), "RawTimestamp { value: 5, unit: Second, timezone: None }"},
      {"raw timestamp zone escaped", TS(5, TimeUnit::Millisecond, "a\"b\\c"),
       "RawTimestamp { value: 5, unit: Millisecond, timezone: Some(\"a\\\"b\\\\c\") }"},
      {"raw time", RT(5, TimeUnit::Millisecond), "RawTime { value: 5, unit: Millisecond }"},
      {"decimal", Dec("1.50"), "Decimal(\"1.50\")"},
      {"text escapes", T("q\"b\\n\n\t\r\x01\x7f"), "Text(\"q\\\"b\\\\n\\n\\t\\r\\u{1}\\u{7f}\")"},
      {"text unicode kept", T("\xc3\xa9"), "Text(\"\xc3\xa9\")"},
      {"text invalid utf-8", T("a\xff"), "Text(\"a\xef\xbf\xbd\")"},
      {"bool", B(true), "Bool(true)"},
      {"date", D(2024, 1, 5), "Date(2024-01-05)"},
      {"far date", D(-5, 3, 1), "Date(-0005-03-01)"},
      {"datetime whole", DT(2024, 1, 5, 10, 0, 0), "DateTime(2024-01-05T10:00:00)"},
      {"datetime millis", DT(2024, 1, 5, 10, 0, 0, 500'000'000), "DateTime(2024-01-05T10:00:00.500)"},
      {"datetime micros", DT(2024, 1, 5, 10, 0, 0, 1'000), "DateTime(2024-01-05T10:00:00.000001)"},
      {"datetime nanos", DT(2024, 1, 5, 10, 0, 0, 123'456'789), "DateTime(2024-01-05T10:00:00.123456789)"},
      {"time", Tm(10, 0, 0), "Time(10:00:00)"},
      {"time millis", Tm(10, 0, 0, 1'000'000), "Time(10:00:00.001)"},
      {"list", L({I(1), T("a")}), "List([Integer(1), Text(\"a\")])"},
      {"empty list", L({}), "List([])"},
      {"struct", S({{"a", I(1)}, {"b", T("x")}}), "Struct([(\"a\", Integer(1)), (\"b\", Text(\"x\"))])"},
      {"null", Nul(), "Null"},
  };
  // value_debug_text returns its text directly, with no Result to check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(value_debug_text(c.value), c.text);
  }
}

}  // namespace
}  // namespace tarnvel
