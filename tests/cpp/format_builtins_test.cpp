#include "expressions/functions/format_builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "calendar/civil_date.h"
#include "expressions/conversions.h"
#include "expressions/functions/number_formatting.h"
#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

RuntimeValue num(double x) { return RuntimeValue::number(x); }
RuntimeValue txt(std::string s) { return RuntimeValue::text(std::move(s)); }
RuntimeValue date(int64_t y, int64_t m, int64_t d) { return RuntimeValue::date(*calendar::make_date(y, m, d)); }
RuntimeValue time_of_day(uint32_t h, uint32_t m, uint32_t s, uint32_t nanos = 0) {
  return RuntimeValue::time(Time{h * 3600 + m * 60 + s, nanos});
}
RuntimeValue datetime(int64_t y, int64_t m, int64_t d, uint32_t h, uint32_t mi, uint32_t s) {
  return RuntimeValue::datetime(DateTime{*calendar::make_date(y, m, d), Time{h * 3600 + mi * 60 + s, 0}});
}

// What a call should give: a value, or an error text when `error` is set.
struct Expected {
  RuntimeValue value;
  std::string error;
};
Expected gives(RuntimeValue value) { return {std::move(value), ""}; }
Expected gives(const char* text) { return {txt(text), ""}; }
Expected fails(std::string error) { return {RuntimeValue::null(), std::move(error)}; }

struct CallCase {
  const char* label;
  RuntimeValue value;
  std::string name;  // the format or informat as the program wrote it
  Expected expected;
};

std::ostream& operator<<(std::ostream& out, const CallCase& c) { return out << c.label; }

void expect_result(const BuiltinResult& result, const Expected& expected) {
  if (!expected.error.empty()) {
    ASSERT_FALSE(result.ok()) << "got " << value_debug_text(result.value());
    EXPECT_EQ(result.error(), expected.error);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), expected.value) << value_debug_text(result.value()) << " vs "
                                            << value_debug_text(expected.value);
}

BuiltinResult call_put(ExecutionState& state, const RuntimeValue& value, const std::string& format) {
  const std::vector<RuntimeValue> args{value, txt(format)};
  return builtin_put(args, state);
}

BuiltinResult call_input(ExecutionState& state, const RuntimeValue& value, const std::string& informat) {
  const std::vector<RuntimeValue> args{value, txt(informat)};
  return builtin_input(args, state);
}

// ---------------------------------------------------------------- formats

class BuiltinFormat : public ::testing::TestWithParam<CallCase> {};

TEST_P(BuiltinFormat, Formats) {
  ExecutionState state;
  expect_result(call_put(state, GetParam().value, GetParam().name), GetParam().expected);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Width, BuiltinFormat,
    ::testing::Values(
        CallCase{"width not used", num(3.14159), "8.2", gives("3.14")},
        CallCase{"narrow width not used", num(3.14159), "1.2", gives("3.14")},
        CallCase{"tie to even down", num(2.5), "8.", gives("2")},
        CallCase{"tie to even up", num(3.5), "8.", gives("4")},
        CallCase{"exact tie at decimals", num(0.125), "8.2", gives("0.12")},
        CallCase{"stored below the tie", num(1.005), "8.2", gives("1.00")},
        CallCase{"negative rounding to zero keeps sign", num(-0.04), "8.1", gives("-0.0")},
        CallCase{"negative", num(-1234.5678), "10.3", gives("-1234.568")},
        CallCase{"no exponent for huge", num(1e21), "4.", gives("1000000000000000000000")},
        CallCase{"integer value", RuntimeValue::integer(7), "3.1", gives("7.0")},
        CallCase{"plus signs", num(3.14159), "+8.+2", gives("3.14")},
        CallCase{"empty decimals", num(2.75), "4..", gives("3")},
        CallCase{"nan", num(kNaN), "8.2", gives("NaN")},
        CallCase{"negative infinity", num(-kInf), "8.2", gives("-inf")},
        CallCase{"text that is a number", txt("2.25"), "5.1", gives("2.2")},
        CallCase{"text that is no number", txt("abc"), "5.1", fails("numeric value required, got 'abc'")},
        CallCase{"inexact integer",
                 RuntimeValue::integer(9007199254740993), "8.",
                 fails("exact integer requires lossless numeric coercion during numeric coercion: "
                       "Integer(9007199254740993) cannot be represented losslessly as f64")},
        CallCase{"decimals at the limit", num(0.5), "1.65535", gives(("0.5" + std::string(65534, '0')).c_str())},
        CallCase{"decimals past the limit", num(0.5), "1.65536", fails("format decimal count exceeds 65535: 1.65536")},
        CallCase{"width beyond 64 bits", num(1), "99999999999999999999.",
                 fails("Unsupported format: 99999999999999999999")},
        CallCase{"huge width not used", num(1), "18446744073709551615.", gives("1")}));

INSTANTIATE_TEST_SUITE_P(
    ZeroPadded, BuiltinFormat,
    ::testing::Values(
        CallCase{"negative padded after sign", num(-3.5), "z8.2", gives("-0003.50")},
        CallCase{"longer than width not cut", num(12345.678), "z5.1", gives("12345.7")},
        CallCase{"exact width", num(123), "z3.", gives("123")},
        CallCase{"no decimals", num(42), "Z6.", gives("000042")},
        CallCase{"negative zero", num(-0.0), "z3.", gives("-00")},
        CallCase{"invalid rest", num(1), "zq.", fails("Unsupported format: zq")},
        CallCase{"lone z", num(1), "z.", fails("Unsupported format: z")},
        CallCase{"width at the limit", num(1), "z65535.", gives((std::string(65534, '0') + "1").c_str())},
        CallCase{"width past the limit", num(1), "z65536.", fails("format width exceeds 65535: z65536")},
        CallCase{"enormous width", num(1), "z18446744073709551615.",
                 fails("format width exceeds 65535: z18446744073709551615")},
        CallCase{"decimals past the limit", num(1), "z8.70000", fails("format decimal count exceeds 65535: z8.70000")},
        CallCase{"limits checked before the value", txt("abc"), "z99999999.", fails("format width exceeds 65535: z99999999")}));

INSTANTIATE_TEST_SUITE_P(
    Comma, BuiltinFormat,
    ::testing::Values(
        CallCase{"millions with decimals", num(1234567.891), "comma12.2", gives("1,234,567.89")},
        CallCase{"negative four digits", num(-1234), "comma6.", gives("-1,234")},
        CallCase{"three digits", num(123), "comma5.", gives("123")},
        CallCase{"six digits", num(123456), "comma8.", gives("123,456")},
        CallCase{"seven digits", num(1234567), "COMMA10.", gives("1,234,567")},
        CallCase{"rounding carries into a group", num(999.5), "comma6.", gives("1,000")},
        CallCase{"fraction only", num(0.25), "comma4.1", gives("0.2")},
        CallCase{"negative below a thousand", num(-999.25), "comma8.1", gives("-999.2")},
        CallCase{"infinity", num(kInf), "comma4.", gives("inf")},
        CallCase{"comma without width", num(1), "comma.", fails("Unsupported format: comma")},
        CallCase{"comma with bad width", num(1), "commax.", fails("Unsupported format: commax")}));

INSTANTIATE_TEST_SUITE_P(
    Best, BuiltinFormat,
    ::testing::Values(
        CallCase{"whole", num(42), "best.", gives("42")},
        CallCase{"fraction", num(0.1), "best.", gives("0.1")},
        CallCase{"shortest round trip", num(0.1 + 0.2), "best.", gives("0.30000000000000004")},
        CallCase{"huge whole", num(1e21), "best.", gives("1000000000000000000000")},
        CallCase{"tiny positive", num(1e-20), "best.", gives("0")},
        CallCase{"tiny negative", num(-1e-20), "best.", gives("-0")},
        CallCase{"nan", num(kNaN), "best.", gives("NaN")},
        CallCase{"infinity", num(kInf), "best.", gives("inf")},
        CallCase{"name trimmed and case folded", num(2.5), " \tBEST. ", gives("2.5")},
        CallCase{"trailing points removed", num(2.5), "best...", gives("2.5")},
        CallCase{"best takes no width", num(3), "best12.", fails("Unsupported format: best12")}));

INSTANTIATE_TEST_SUITE_P(
    DatesAndTimes, BuiltinFormat,
    ::testing::Values(
        CallCase{"yymmdd6", date(2024, 1, 15), "yymmdd6.", gives("240115")},
        CallCase{"yymmdd6 from text", txt("2024-01-15"), "yymmdd6.", gives("240115")},
        CallCase{"yymmdd6 negative year", date(-1, 12, 31), "yymmdd6.", gives("991231")},
        CallCase{"yymmdd6 of a datetime", datetime(1905, 3, 4, 23, 0, 0), "yymmdd6.", gives("050304")},
        CallCase{"yymmdd8", date(2024, 1, 15), "yymmdd8.", gives("20240115")},
        CallCase{"yymmdd8 five-digit year", date(10000, 1, 1), "yymmdd8.", gives("+100000101")},
        CallCase{"yymmdd8 negative year", date(-1, 12, 31), "yymmdd8.", gives("-00011231")},
        CallCase{"yymmdd10", date(2024, 1, 15), "yymmdd10.", gives("2024-01-15")},
        CallCase{"e8601da", date(987, 6, 5), "E8601DA.", gives("0987-06-05")},
        CallCase{"e8601dt", datetime(2024, 1, 15, 10, 30, 5), "e8601dt.", gives("2024-01-15T10:30:05")},
        CallCase{"e8601dt of a date", date(2024, 1, 15), "e8601dt.", gives("2024-01-15T00:00:00")},
        CallCase{"time drops the fraction", time_of_day(9, 30, 0, 500000000), "time.", gives("09:30:00")},
        CallCase{"time of a datetime", datetime(2024, 1, 15, 23, 59, 58), "time.", gives("23:59:58")},
        CallCase{"time from text", txt("7:05"), "time.", gives("07:05:00")},
        CallCase{"number is no date", num(5), "yymmdd10.", fails("date value required")},
        CallCase{"date is no time", date(2024, 1, 15), "time.", fails("time value required")},
        CallCase{"invalid date text", txt("2024-02-30"), "yymmdd8.", fails("date value required, got '2024-02-30'")},
        CallCase{"date names take no width", date(2024, 1, 15), "yymmdd.", fails("Unsupported format: yymmdd")}));

INSTANTIATE_TEST_SUITE_P(
    MissingAndUnknown, BuiltinFormat,
    ::testing::Values(
        CallCase{"missing through best", RuntimeValue::null(), "best.", gives(RuntimeValue::null())},
        CallCase{"missing through unknown name", RuntimeValue::null(), "nosuch.", gives(RuntimeValue::null())},
        CallCase{"missing through width", RuntimeValue::null(), "z8.2", gives(RuntimeValue::null())},
        CallCase{"missing through character name", RuntimeValue::null(), "$nosuch.",
                 fails("Unsupported format: $nosuch.")},
        CallCase{"missing through pointless width", RuntimeValue::null(), "8", fails("Unsupported format: 8")},
        CallCase{"width needs its point", num(3), "8", fails("Unsupported format: 8")},
        CallCase{"comma needs its point", num(3), "comma10", fails("Unsupported format: comma10")},
        CallCase{"z needs its point", num(3), " Z8 ", fails("Unsupported format:  Z8 ")},
        CallCase{"character group has no builtins", txt("a"), " $Upcase. ", fails("Unsupported format:  $Upcase. ")},
        CallCase{"unknown without point", num(3), "nosuch", fails("Unsupported format: nosuch")},
        CallCase{"unknown", num(3), "NoSuch.", fails("Unsupported format: nosuch")},
        CallCase{"several points", num(3), "12.3.4", fails("Unsupported format: 12.3.4")},
        CallCase{"point only", num(3), ".2", fails("Unsupported format: .2")},
        CallCase{"lone plus", num(3), "+.", fails("Unsupported format: +")},
        CallCase{"missing format", num(3), "", fails("Unsupported format: ")}));

TEST(BuiltinFormatArguments, FormatArgumentIsReadAsText) {
  ExecutionState state;
  // A number as the format reads as its text: 8 without a point.
  const std::vector<RuntimeValue> args{num(3), num(8)};
  const BuiltinResult result = builtin_put(args, state);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Unsupported format: 8");
  const std::vector<RuntimeValue> one{num(3)};
  EXPECT_EQ(builtin_put(one, state).error(), "put() expects 2 arguments");
  EXPECT_EQ(builtin_input(one, state).error(), "input() expects 2 arguments");
}

// --------------------------------------------------------------- informats

class BuiltinInformat : public ::testing::TestWithParam<CallCase> {};

TEST_P(BuiltinInformat, Reads) {
  ExecutionState state;
  expect_result(call_input(state, GetParam().value, GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Best, BuiltinInformat,
    ::testing::Values(
        CallCase{"trimmed", txt(" 12.5\t"), "best.", gives(num(12.5))},
        CallCase{"signed exponent", txt("+1e3"), "BEST.", gives(num(1000))},
        CallCase{"leading point", txt("-.5"), "best", gives(num(-0.5))},
        CallCase{"infinity word", txt("-Infinity"), "best.", gives(num(-kInf))},
        CallCase{"number value read as its text", num(0.25), "best.", gives(num(0.25))},
        CallCase{"letters", txt("abc"), "best.", fails("Invalid numeric value: abc")},
        CallCase{"comma", txt(" 1,5 "), "best.", fails("Invalid numeric value: 1,5")},
        CallCase{"blank", txt("  "), "best.", gives(RuntimeValue::null())}));

INSTANTIATE_TEST_SUITE_P(
    Time, BuiltinInformat,
    ::testing::Values(
        CallCase{"hours and minutes", txt("09:30"), "time.", gives(time_of_day(9, 30, 0))},
        CallCase{"with seconds", txt(" 23:59:58 "), "TIME.", gives(time_of_day(23, 59, 58))},
        CallCase{"decimal number", txt("9.5"), "time.", fails("time value required, got '9.5'")},
        CallCase{"fraction of a second", txt("10:30:15.5"), "time.", fails("time value required, got '10:30:15.5'")},
        CallCase{"hour out of range", txt("24:00"), "time.", fails("time value required, got '24:00'")}));

INSTANTIATE_TEST_SUITE_P(
    Yymmdd6, BuiltinInformat,
    ::testing::Values(
        CallCase{"plain", txt("240115"), "yymmdd6.", gives(date(2024, 1, 15))},
        CallCase{"rest not read", txt("240115XYZ"), "yymmdd6.", gives(date(2024, 1, 15))},
        CallCase{"year in this century", txt("990101"), "yymmdd6.", gives(date(2099, 1, 1))},
        CallCase{"minus year before 2000", txt("-50115"), "yymmdd6.", gives(date(1995, 1, 15))},
        CallCase{"plus-led fields", txt("+4+1+5"), "yymmdd6.", gives(date(2004, 1, 5))},
        CallCase{"number value", num(240229), "yymmdd6.", gives(date(2024, 2, 29))},
        CallCase{"month out of range", txt("241315"), "yymmdd6.", fails("Invalid yymmdd6 value: 241315")},
        CallCase{"day does not exist", txt("230229"), "yymmdd6.", fails("Invalid yymmdd6 value: 230229")},
        CallCase{"minus month", txt("24-115"), "yymmdd6.", fails("Invalid yymmdd6 value: 24-115")},
        CallCase{"blank inside", txt("24 115"), "yymmdd6.", fails("Invalid yymmdd6 value: 24 115")},
        CallCase{"short", txt("2401"), "yymmdd6.", fails("Invalid yymmdd6 value: 2401")},
        CallCase{"field cut inside a character", txt("2401\xC3\xA9"), "yymmdd6.",
                 fails("Invalid yymmdd6 value: 2401\xC3\xA9")},
        CallCase{"multi-byte after the day", txt("240115\xC3\xA9"), "yymmdd6.", gives(date(2024, 1, 15))}));

INSTANTIATE_TEST_SUITE_P(
    Yymmdd8, BuiltinInformat,
    ::testing::Values(
        CallCase{"plain", txt("20240115"), "yymmdd8.", gives(date(2024, 1, 15))},
        CallCase{"number value", num(20240115), "yymmdd8.", gives(date(2024, 1, 15))},
        CallCase{"negative year", txt("-0010101"), "yymmdd8.", gives(date(-1, 1, 1))},
        CallCase{"rest not read", txt("19991231T"), "yymmdd8.", gives(date(1999, 12, 31))},
        CallCase{"day does not exist", txt("20240230"), "yymmdd8.", fails("Invalid yymmdd8 value: 20240230")},
        CallCase{"short", txt("2024011"), "yymmdd8.", fails("Invalid yymmdd8 value: 2024011")},
        CallCase{"minus inside year", txt("20-40115"), "yymmdd8.", fails("Invalid yymmdd8 value: 20-40115")}));

INSTANTIATE_TEST_SUITE_P(
    Patterns, BuiltinInformat,
    ::testing::Values(
        CallCase{"yymmdd10", txt("2024-02-29"), "yymmdd10.", gives(date(2024, 2, 29))},
        CallCase{"yymmdd10 invalid date", txt("2024-02-30"), "yymmdd10.", fails("Invalid date value: 2024-02-30")},
        CallCase{"e8601da", txt(" 2024-01-15 "), "e8601da.", gives(date(2024, 1, 15))},
        CallCase{"e8601da with time", txt("2024-01-15T10:00:00"), "e8601da.",
                 fails("Invalid date value: 2024-01-15T10:00:00")},
        CallCase{"e8601dt", txt("2024-01-15T10:00:00"), "e8601dt.", gives(datetime(2024, 1, 15, 10, 0, 0))},
        CallCase{"e8601dt fraction", txt("2024-01-15T10:00:00.5"), "e8601dt.",
                 fails("Invalid datetime value: 2024-01-15T10:00:00.5")}));

INSTANTIATE_TEST_SUITE_P(
    MissingAndUnknown, BuiltinInformat,
    ::testing::Values(
        CallCase{"empty text before the name", txt(""), "nosuch.", gives(RuntimeValue::null())},
        CallCase{"missing value", RuntimeValue::null(), "yymmdd6.", gives(RuntimeValue::null())},
        CallCase{"unknown", txt("x"), " NoSuch.. ", fails("Unsupported informat: nosuch")},
        CallCase{"dollar stays in the name", txt("x"), "$char.", fails("Unsupported informat: $char")},
        CallCase{"raw value has no text",
                 RuntimeValue(ValueVariant(std::in_place_index<4>, RawTime{5, TimeUnit::Millisecond})), "best.",
                 fails("raw time (value=5, unit=Millisecond) cannot be converted to text")}));

// ------------------------------------------------------------ user catalogs

class UserCatalogs : public ::testing::Test {
 protected:
  void SetUp() override {
    state.numeric_formats.formats["sex"] = {{num(1), "male"}, {num(2), "female"}};
    state.numeric_formats.formats["SEX"] = {{num(1), "never used"}};
    state.numeric_formats.formats["best"] = {{num(3), "three"}};
    state.numeric_formats.formats["8"] = {{num(3), "eight-three"}};
    state.numeric_formats.formats["dup"] = {{num(5), "first"}, {num(5), "second"}};
    state.numeric_formats.formats["miss"] = {{RuntimeValue::null(), "none"}};
    state.character_formats.formats["gender"] = {{txt("M"), "Male"}, {txt("F"), "Female"}};
    state.informats.informats["yn"] = {{txt("Y"), 1.0}, {txt("N"), 0.0}};
    state.informats.informats["best"] = {{txt("x"), 1.0}};
    state.informats.informats["$yn"] = {{txt("Y"), 7.0}};
  }
  ExecutionState state;
};

TEST_F(UserCatalogs, PutLooksUpBeforeBuiltins) {
  const std::vector<CallCase> cases{
      {"number key matches", num(1), "sex.", gives("male")},
      {"integer is not a number key", RuntimeValue::integer(1), "sex.", gives("1")},
      {"missing with no missing key", RuntimeValue::null(), "sex.", gives("")},
      {"missing key", RuntimeValue::null(), "miss.", gives("none")},
      {"no match gives the value's text", num(2.5), "sex.", gives("2.5")},
      {"name normalised before lookup", num(2), " SEX. ", gives("female")},
      {"catalog over builtin name", num(3), "best.", gives("three")},
      {"builtin name present without match", num(4.5), "best.", gives("4.5")},
      {"catalog over width rule", num(3), "8", gives("eight-three")},
      {"first matching entry wins", num(5), "dup.", gives("first")},
      {"dollar chooses the character group", txt("M"), "$gender.", gives("Male")},
      {"character group no match", txt("X"), "$GENDER.", gives("X")},
      {"plain name misses the character group", txt("M"), "gender.", fails("Unsupported format: gender")},
      {"dollar misses the numeric group", num(1), "$sex.", fails("Unsupported format: $sex.")},
      {"raw value without match", RuntimeValue(ValueVariant(std::in_place_index<4>, RawTime{5, TimeUnit::Second})),
       "sex.", fails("raw time (value=5, unit=Second) cannot be converted to text")},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.label);
    expect_result(call_put(state, c.value, c.name), c.expected);
  }
}

TEST_F(UserCatalogs, SpelledNamesAreExact) {
  state.numeric_formats.formats.erase("sex");
  // Only "SEX" is left; the program's SEX. is looked up as sex.
  expect_result(call_put(state, num(1), "SEX."), fails("Unsupported format: sex"));
}

TEST_F(UserCatalogs, InputLooksUpTheRawValue) {
  const std::vector<CallCase> cases{
      {"text key", txt("Y"), "yn.", gives(num(1))},
      {"name present without match", txt("y"), "yn.", gives(RuntimeValue::null())},
      {"untrimmed value is not the key", txt(" Y"), "yn.", gives(RuntimeValue::null())},
      {"catalog over builtin informat", txt("x"), "best.", gives(num(1))},
      {"builtin name present without match", txt("2"), "BEST.", gives(RuntimeValue::null())},
      {"dollar is part of the name", txt("Y"), "$yn.", gives(num(7))},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.label);
    expect_result(call_input(state, c.value, c.name), c.expected);
  }
}

// --------------------------------------------------------- number texts

TEST(NumberFormatting, WidthDecimalsSyntax) {
  struct Case {
    const char* text;
    bool valid;
    uint64_t width;
    std::optional<uint64_t> decimals;
  };
  const std::vector<Case> cases{
      {"8", true, 8, std::nullopt},        {"8.", true, 8, std::nullopt},  {"8.2", true, 8, 2},
      {"+8.+2", true, 8, 2},               {"0.0", true, 0, 0},            {"18446744073709551615", true, UINT64_MAX, std::nullopt},
      {"18446744073709551616", false, 0, std::nullopt}, {"12.3.4", false, 0, std::nullopt},
      {".2", false, 0, std::nullopt},      {"+", false, 0, std::nullopt},  {"a1", false, 0, std::nullopt},
      {"-1", false, 0, std::nullopt},      {"8.-2", false, 0, std::nullopt}, {" 8", false, 0, std::nullopt},
      {"8.+", false, 0, std::nullopt},     {"", false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_width_decimals(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->width, c.width);
    EXPECT_EQ(parsed->decimals, c.decimals);
  }
}

TEST(NumberFormatting, FixedPointIsExact) {
  // The exact expansion of the float nearest 0.1, padded with zeros.
  EXPECT_EQ(fixed_point_text(0.1, 60), "0.100000000000000005551115123125782702118158340454101562500000");
  EXPECT_EQ(fixed_point_text(-1.5, 0), "-2");
  EXPECT_EQ(fixed_point_text(0.5, 0), "0");
  EXPECT_EQ(fixed_point_text(-0.5, 0), "-0");
  const std::string largest = fixed_point_text(std::numeric_limits<double>::max(), 2);
  EXPECT_EQ(largest.size(), 309u + 3u);
  EXPECT_EQ(largest.substr(0, 6), "179769");
  const std::string smallest = fixed_point_text(-std::numeric_limits<double>::denorm_min(), kMaxFormatDecimals);
  EXPECT_EQ(smallest.size(), 3u + kMaxFormatDecimals);
  EXPECT_EQ(smallest.substr(0, 330), "-0." + std::string(323, '0') + "4940");
}

TEST(NumberFormatting, CommaGroupsLargeNumbers) {
  EXPECT_EQ(comma_grouped_text(1e21, 0), "1,000,000,000,000,000,000,000");
  EXPECT_EQ(comma_grouped_text(-12, 1), "-12.0");
  EXPECT_EQ(comma_grouped_text(1234, 2), "1,234.00");
  EXPECT_EQ(comma_grouped_text(std::numeric_limits<double>::quiet_NaN(), 2), "NaN");
}

}  // namespace
}  // namespace tarnvel
