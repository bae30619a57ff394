/*
 * Checks the put() and input() builtins by calling them directly with a value and a format or
 * informat name passed as text. Parameterized suites feed CallCase rows through call_put or
 * call_input with a fresh ExecutionState. expect_result then compares either the error text or
 * both the debug text and the value. A fixture fills the state's numeric, character and informat
 * catalogs to show they are searched before builtin rules. The last tests call the
 * number-formatting helpers themselves: width and decimals parsing, exact fixed-point text and
 * comma grouping.
 */
#include "expressions/functions/format_builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "expressions/conversions.h"
#include "expressions/functions/number_formatting.h"
#include "runtime/execution_state.h"
#include "value_test_support.h"

namespace tarnvel {
namespace {

using namespace test;  // N, T, D, Tm, DT, RT, Nul, kInf, kNaN

// What a call should give: a value, or an error text when `error` is set.
struct Expected {
  RuntimeValue value;
  std::string error;
};
// A string literal selects the const char* overload, so gives("3.14") means a text result. fails
// stores Nul only because the value field is unused on error.
Expected gives(RuntimeValue value) { return {std::move(value), ""}; }
Expected gives(const char* text) { return {T(text), ""}; }
Expected fails(std::string error) { return {Nul(), std::move(error)}; }

struct CallCase {
  const char* label;
  RuntimeValue value;
  std::string name;  // the format or informat as the program wrote it
  Expected expected;
};

// Lets gtest print a failing parameterized case by its label instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const CallCase& c) { return out << c.label; }

// An empty expected error means success is expected. The debug text catches differences such as -0
// versus 0 or a value's kind, while == checks the value itself.
void expect_result(const BuiltinResult& result, const Expected& expected) {
  if (!expected.error.empty()) {
    ASSERT_FALSE(result.ok()) << "got " << value_debug_text(result.value());
    EXPECT_EQ(result.error(), expected.error);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(value_debug_text(result.value()), value_debug_text(expected.value));
  EXPECT_EQ(result.value(), expected.value);
}

BuiltinResult call_put(ExecutionState& state, const RuntimeValue& value, const std::string& format) {
  const std::vector<RuntimeValue> args{value, T(format)};
  return builtin_put(args, state);
}

BuiltinResult call_input(ExecutionState& state, const RuntimeValue& value, const std::string& informat) {
  const std::vector<RuntimeValue> args{value, T(informat)};
  return builtin_input(args, state);
}

// ---------------------------------------------------------------- formats

class BuiltinFormat : public ::testing::TestWithParam<CallCase> {};

// Each case gets a fresh state with empty user catalogs, so only the builtin rules apply.
TEST_P(BuiltinFormat, Formats) {
  ExecutionState state;
  expect_result(call_put(state, GetParam().value, GetParam().name), GetParam().expected);
}

// For w.d formats the width is parsed but never pads or cuts. Rounding works on the exact stored
// double, with ties to even: 2.5 gives 2 and 0.125 gives 0.12. 1.005 is stored just below the tie,
// so it gives 1.00. Extra trailing points are dropped, so "4.." acts as "4." and 2.75 rounds to 3.
// Decimals are capped at 65535, and the width must fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Width, BuiltinFormat,
    ::testing::Values(
        CallCase{"width not used", N(3.14159), "8.2", gives("3.14")},
        CallCase{"narrow width not used", N(3.14159), "1.2", gives("3.14")},
        CallCase{"tie to even down", N(2.5), "8.", gives("2")},
        CallCase{"tie to even up", N(3.5), "8.", gives("4")},
        CallCase{"exact tie at decimals", N(0.125), "8.2", gives("0.12")},
        CallCase{"stored below the tie", N(1.005), "8.2", gives("1.00")},
        CallCase{"negative rounding to zero keeps sign", N(-0.04), "8.1", gives("-0.0")},
        CallCase{"negative", N(-1234.5678), "10.3", gives("-1234.568")},
        CallCase{"no exponent for huge", N(1e21), "4.", gives("1000000000000000000000")},
        CallCase{"integer value", RuntimeValue::integer(7), "3.1", gives("7.0")},
        CallCase{"plus signs", N(3.14159), "+8.+2", gives("3.14")},
        CallCase{"empty decimals", N(2.75), "4..", gives("3")},
        CallCase{"nan", N(kNaN), "8.2", gives("NaN")},
        CallCase{"negative infinity", N(-kInf), "8.2", gives("-inf")},
        CallCase{"text that is a number", T("2.25"), "5.1", gives("2.2")},
        CallCase{"text that is no number", T("abc"), "5.1", fails("numeric value required, got 'abc'")},
        CallCase{"inexact integer",
                 RuntimeValue::integer(9007199254740993), "8.",
                 fails("exact integer requires lossless numeric coercion during numeric coercion: "
                       "Integer(9007199254740993) cannot be represented losslessly as f64")},
        CallCase{"decimals at the limit", N(0.5), "1.65535", gives(("0.5" + std::string(65534, '0')).c_str())},
        CallCase{"decimals past the limit", N(0.5), "1.65536", fails("format decimal count exceeds 65535: 1.65536")},
        CallCase{"width beyond 64 bits", N(1), "99999999999999999999.",
                 fails("Unsupported format: 99999999999999999999")},
        CallCase{"huge width not used", N(1), "18446744073709551615.", gives("1")}));

INSTANTIATE_TEST_SUITE_P(
    ZeroPadded, BuiltinFormat,
    ::testing::Values(
        CallCase{"negative padded after sign", N(-3.5), "z8.2", gives("-0003.50")},
        CallCase{"longer than width not cut", N(12345.678), "z5.1", gives("12345.7")},
        CallCase{"exact width", N(123), "z3.", gives("123")},
        CallCase{"no decimals", N(42), "Z6.", gives("000042")},
        CallCase{"negative zero", N(-0.0), "z3.", gives("-00")},
        CallCase{"invalid rest", N(1), "zq.", fails("Unsupported format: zq")},
        CallCase{"lone z", N(1), "z.", fails("Unsupported format: z")},
        CallCase{"width at the limit", N(1), "z65535.", gives((std::string(65534, '0') + "1").c_str())},
        CallCase{"width past the limit", N(1), "z65536.", fails("format width exceeds 65535: z65536")},
        CallCase{"enormous width", N(1), "z18446744073709551615.",
                 fails("format width exceeds 65535: z18446744073709551615")},
        CallCase{"decimals past the limit", N(1), "z8.70000", fails("format decimal count exceeds 65535: z8.70000")},
        CallCase{"limits checked before the value", T("abc"), "z99999999.", fails("format width exceeds 65535: z99999999")}));

// Rounding happens before grouping, so 999.5 ties to even 1000 and prints as "1,000". Groups are
// three digits, and the width does not pad. 0.25 at one decimal ties to 0.2.
INSTANTIATE_TEST_SUITE_P(
    Comma, BuiltinFormat,
    ::testing::Values(
        CallCase{"millions with decimals", N(1234567.891), "comma12.2", gives("1,234,567.89")},
        CallCase{"negative four digits", N(-1234), "comma6.", gives("-1,234")},
        CallCase{"three digits", N(123), "comma5.", gives("123")},
        CallCase{"six digits", N(123456), "comma8.", gives("123,456")},
        CallCase{"seven digits", N(1234567), "COMMA10.", gives("1,234,567")},
        CallCase{"rounding carries into a group", N(999.5), "comma6.", gives("1,000")},
        CallCase{"fraction only", N(0.25), "comma4.1", gives("0.2")},
        CallCase{"negative below a thousand", N(-999.25), "comma8.1", gives("-999.2")},
        CallCase{"infinity", N(kInf), "comma4.", gives("inf")},
        CallCase{"comma without width", N(1), "comma.", fails("Unsupported format: comma")},
        CallCase{"comma with bad width", N(1), "commax.", fails("Unsupported format: commax")}));

// best. takes no width and gives the shortest text that reads back to the same double. Magnitudes
// as small as 1e-20 print as a signed zero. The name is trimmed and case-folded, and trailing
// points are dropped.
INSTANTIATE_TEST_SUITE_P(
    Best, BuiltinFormat,
    ::testing::Values(
        CallCase{"whole", N(42), "best.", gives("42")},
        CallCase{"fraction", N(0.1), "best.", gives("0.1")},
        CallCase{"shortest round trip", N(0.1 + 0.2), "best.", gives("0.30000000000000004")},
        CallCase{"huge whole", N(1e21), "best.", gives("1000000000000000000000")},
        CallCase{"tiny positive", N(1e-20), "best.", gives("0")},
        CallCase{"tiny negative", N(-1e-20), "best.", gives("-0")},
        CallCase{"nan", N(kNaN), "best.", gives("NaN")},
        CallCase{"infinity", N(kInf), "best.", gives("inf")},
        CallCase{"name trimmed and case folded", N(2.5), " \tBEST. ", gives("2.5")},
        CallCase{"trailing points removed", N(2.5), "best...", gives("2.5")},
        CallCase{"best takes no width", N(3), "best12.", fails("Unsupported format: best12")}));

// yymmdd6 keeps the last two digits of the year, so year -1 prints 99. yymmdd8 marks a five-digit
// year with "+" and a negative year with "-" before four digits. Text must hold a valid date or
// time, and a plain number is neither. time drops fractions of a second.
INSTANTIATE_TEST_SUITE_P(
    DatesAndTimes, BuiltinFormat,
    ::testing::Values(
        CallCase{"yymmdd6", D(2024, 1, 15), "yymmdd6.", gives("240115")},
        CallCase{"yymmdd6 from text", T("2024-01-15"), "yymmdd6.", gives("240115")},
        CallCase{"yymmdd6 negative year", D(-1, 12, 31), "yymmdd6.", gives("991231")},
        CallCase{"yymmdd6 of a datetime", DT(1905, 3, 4, 23, 0, 0), "yymmdd6.", gives("050304")},
        CallCase{"yymmdd8", D(2024, 1, 15), "yymmdd8.", gives("20240115")},
        CallCase{"yymmdd8 five-digit year", D(10000, 1, 1), "yymmdd8.", gives("+100000101")},
        CallCase{"yymmdd8 negative year", D(-1, 12, 31), "yymmdd8.", gives("-00011231")},
        CallCase{"yymmdd10", D(2024, 1, 15), "yymmdd10.", gives("2024-01-15")},
        CallCase{"e8601da", D(987, 6, 5), "E8601DA.", gives("0987-06-05")},
        CallCase{"e8601dt", DT(2024, 1, 15, 10, 30, 5), "e8601dt.", gives("2024-01-15T10:30:05")},
        CallCase{"e8601dt of a date", D(2024, 1, 15), "e8601dt.", gives("2024-01-15T00:00:00")},
        CallCase{"time drops the fraction", Tm(9, 30, 0, 500000000), "time.", gives("09:30:00")},
        CallCase{"time of a datetime", DT(2024, 1, 15, 23, 59, 58), "time.", gives("23:59:58")},
        CallCase{"time from text", T("7:05"), "time.", gives("07:05:00")},
        CallCase{"number is no date", N(5), "yymmdd10.", fails("date value required")},
        CallCase{"date is no time", D(2024, 1, 15), "time.", fails("time value required")},
        CallCase{"invalid date text", T("2024-02-30"), "yymmdd8.", fails("date value required, got '2024-02-30'")},
        CallCase{"date names take no width", D(2024, 1, 15), "yymmdd.", fails("Unsupported format: yymmdd")}));

// Missing passes through any numeric name unchanged, even an unknown one. A $ name or a width
// without its point still fails. Some errors show the normalised name ("nosuch") and others the
// name exactly as written, so each message is pinned verbatim.
INSTANTIATE_TEST_SUITE_P(
    MissingAndUnknown, BuiltinFormat,
    ::testing::Values(
        CallCase{"missing through best", Nul(), "best.", gives(Nul())},
        CallCase{"missing through unknown name", Nul(), "nosuch.", gives(Nul())},
        CallCase{"missing through width", Nul(), "z8.2", gives(Nul())},
        CallCase{"missing through character name", Nul(), "$nosuch.",
                 fails("Unsupported format: $nosuch.")},
        CallCase{"missing through pointless width", Nul(), "8", fails("Unsupported format: 8")},
        CallCase{"width needs its point", N(3), "8", fails("Unsupported format: 8")},
        CallCase{"comma needs its point", N(3), "comma10", fails("Unsupported format: comma10")},
        CallCase{"z needs its point", N(3), " Z8 ", fails("Unsupported format:  Z8 ")},
        CallCase{"character group has no builtins", T("a"), " $Upcase. ", fails("Unsupported format:  $Upcase. ")},
        CallCase{"unknown without point", N(3), "nosuch", fails("Unsupported format: nosuch")},
        CallCase{"unknown", N(3), "NoSuch.", fails("Unsupported format: nosuch")},
        CallCase{"several points", N(3), "12.3.4", fails("Unsupported format: 12.3.4")},
        CallCase{"point only", N(3), ".2", fails("Unsupported format: .2")},
        CallCase{"lone plus", N(3), "+.", fails("Unsupported format: +")},
        CallCase{"missing format", N(3), "", fails("Unsupported format: ")}));

// With one argument both builtins fail on arity before anything else is checked.
TEST(BuiltinFormatArguments, FormatArgumentIsReadAsText) {
  ExecutionState state;
  // A number as the format reads as its text: 8 without a point.
  const std::vector<RuntimeValue> args{N(3), N(8)};
  const BuiltinResult result = builtin_put(args, state);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Unsupported format: 8");
  const std::vector<RuntimeValue> one{N(3)};
  EXPECT_EQ(builtin_put(one, state).error(), "put() expects 2 arguments");
  EXPECT_EQ(builtin_input(one, state).error(), "input() expects 2 arguments");
}

// --------------------------------------------------------------- informats

class BuiltinInformat : public ::testing::TestWithParam<CallCase> {};

// Each case reads its value through the named informat with a fresh, empty state.
TEST_P(BuiltinInformat, Reads) {
  ExecutionState state;
  expect_result(call_input(state, GetParam().value, GetParam().name), GetParam().expected);
}

// The best informat trims blanks and accepts a sign, an exponent, a leading point and infinity
// words. A number value is read through its text. Blank text gives missing, and a comma is
// rejected. The name also works without its point.
INSTANTIATE_TEST_SUITE_P(
    Best, BuiltinInformat,
    ::testing::Values(
        CallCase{"trimmed", T(" 12.5\t"), "best.", gives(N(12.5))},
        CallCase{"signed exponent", T("+1e3"), "BEST.", gives(N(1000))},
        CallCase{"leading point", T("-.5"), "best", gives(N(-0.5))},
        CallCase{"infinity word", T("-Infinity"), "best.", gives(N(-kInf))},
        CallCase{"number value read as its text", N(0.25), "best.", gives(N(0.25))},
        CallCase{"letters", T("abc"), "best.", fails("Invalid numeric value: abc")},
        CallCase{"comma", T(" 1,5 "), "best.", fails("Invalid numeric value: 1,5")},
        CallCase{"blank", T("  "), "best.", gives(Nul())}));

// Accepts HH:MM or HH:MM:SS with the hour below 24. Fractions of a second and plain decimals are
// rejected.
INSTANTIATE_TEST_SUITE_P(
    Time, BuiltinInformat,
    ::testing::Values(
        CallCase{"hours and minutes", T("09:30"), "time.", gives(Tm(9, 30, 0))},
        CallCase{"with seconds", T(" 23:59:58 "), "TIME.", gives(Tm(23, 59, 58))},
        CallCase{"decimal number", T("9.5"), "time.", fails("time value required, got '9.5'")},
        CallCase{"fraction of a second", T("10:30:15.5"), "time.", fails("time value required, got '10:30:15.5'")},
        CallCase{"hour out of range", T("24:00"), "time.", fails("time value required, got '24:00'")}));

// Reads the first six characters as three two-character fields and ignores the rest. The year
// field yy maps to 2000 + yy, so "99" is 2099 and "-5" is 1995. Any field may start with +, but a
// minus is allowed only in the year. A field cut inside a multi-byte character fails.
INSTANTIATE_TEST_SUITE_P(
    Yymmdd6, BuiltinInformat,
    ::testing::Values(
        CallCase{"plain", T("240115"), "yymmdd6.", gives(D(2024, 1, 15))},
        CallCase{"rest not read", T("240115XYZ"), "yymmdd6.", gives(D(2024, 1, 15))},
        CallCase{"year in this century", T("990101"), "yymmdd6.", gives(D(2099, 1, 1))},
        CallCase{"minus year before 2000", T("-50115"), "yymmdd6.", gives(D(1995, 1, 15))},
        CallCase{"plus-led fields", T("+4+1+5"), "yymmdd6.", gives(D(2004, 1, 5))},
        CallCase{"number value", N(240229), "yymmdd6.", gives(D(2024, 2, 29))},
        CallCase{"month out of range", T("241315"), "yymmdd6.", fails("Invalid yymmdd6 value: 241315")},
        CallCase{"day does not exist", T("230229"), "yymmdd6.", fails("Invalid yymmdd6 value: 230229")},
        CallCase{"minus month", T("24-115"), "yymmdd6.", fails("Invalid yymmdd6 value: 24-115")},
        CallCase{"blank inside", T("24 115"), "yymmdd6.", fails("Invalid yymmdd6 value: 24 115")},
        CallCase{"short", T("2401"), "yymmdd6.", fails("Invalid yymmdd6 value: 2401")},
        CallCase{"field cut inside a character", T("2401\xC3\xA9"), "yymmdd6.",
                 fails("Invalid yymmdd6 value: 2401\xC3\xA9")},
        CallCase{"multi-byte after the day", T("240115\xC3\xA9"), "yymmdd6.", gives(D(2024, 1, 15))}));

// The first eight characters are read, and a four-character year field may start with a minus:
// "-001" gives year -1. Characters after the day are ignored.
INSTANTIATE_TEST_SUITE_P(
    Yymmdd8, BuiltinInformat,
    ::testing::Values(
        CallCase{"plain", T("20240115"), "yymmdd8.", gives(D(2024, 1, 15))},
        CallCase{"number value", N(20240115), "yymmdd8.", gives(D(2024, 1, 15))},
        CallCase{"negative year", T("-0010101"), "yymmdd8.", gives(D(-1, 1, 1))},
        CallCase{"rest not read", T("19991231T"), "yymmdd8.", gives(D(1999, 12, 31))},
        CallCase{"day does not exist", T("20240230"), "yymmdd8.", fails("Invalid yymmdd8 value: 20240230")},
        CallCase{"short", T("2024011"), "yymmdd8.", fails("Invalid yymmdd8 value: 2024011")},
        CallCase{"minus inside year", T("20-40115"), "yymmdd8.", fails("Invalid yymmdd8 value: 20-40115")}));

// yymmdd10 and e8601da need a valid ISO date. e8601da trims blanks but rejects a time part, and
// e8601dt rejects a fraction of a second.
INSTANTIATE_TEST_SUITE_P(
    Patterns, BuiltinInformat,
    ::testing::Values(
        CallCase{"yymmdd10", T("2024-02-29"), "yymmdd10.", gives(D(2024, 2, 29))},
        CallCase{"yymmdd10 invalid date", T("2024-02-30"), "yymmdd10.", fails("Invalid date value: 2024-02-30")},
        CallCase{"e8601da", T(" 2024-01-15 "), "e8601da.", gives(D(2024, 1, 15))},
        CallCase{"e8601da with time", T("2024-01-15T10:00:00"), "e8601da.",
                 fails("Invalid date value: 2024-01-15T10:00:00")},
        CallCase{"e8601dt", T("2024-01-15T10:00:00"), "e8601dt.", gives(DT(2024, 1, 15, 10, 0, 0))},
        CallCase{"e8601dt fraction", T("2024-01-15T10:00:00.5"), "e8601dt.",
                 fails("Invalid datetime value: 2024-01-15T10:00:00.5")}));

// Empty text gives missing before the informat name is checked. The name is trimmed, lowercased
// and loses its trailing points ("NoSuch.." becomes "nosuch"), while a leading $ stays.
INSTANTIATE_TEST_SUITE_P(
    MissingAndUnknown, BuiltinInformat,
    ::testing::Values(
        CallCase{"empty text before the name", T(""), "nosuch.", gives(Nul())},
        CallCase{"missing value", Nul(), "yymmdd6.", gives(Nul())},
        CallCase{"unknown", T("x"), " NoSuch.. ", fails("Unsupported informat: nosuch")},
        CallCase{"dollar stays in the name", T("x"), "$char.", fails("Unsupported informat: $char")},
        CallCase{"raw value has no text",
                 RT(5, TimeUnit::Millisecond), "best.",
                 fails("raw time (value=5, unit=Millisecond) cannot be converted to text")}));

// ------------------------------------------------------------ user catalogs

class UserCatalogs : public ::testing::Test {
 protected:
  // Catalog keys are exact spellings. Program names are looked up in lower case, so the "SEX"
  // entry is never reached while "sex" exists. "best" and "8" shadow builtin rules. "dup" holds
  // two entries for 5, and "$yn" keeps its dollar.
  void SetUp() override {
    state.numeric_formats.formats["sex"] = {{N(1), "male"}, {N(2), "female"}};
    state.numeric_formats.formats["SEX"] = {{N(1), "never used"}};
    state.numeric_formats.formats["best"] = {{N(3), "three"}};
    state.numeric_formats.formats["8"] = {{N(3), "eight-three"}};
    state.numeric_formats.formats["dup"] = {{N(5), "first"}, {N(5), "second"}};
    state.numeric_formats.formats["miss"] = {{Nul(), "none"}};
    state.character_formats.formats["gender"] = {{T("M"), "Male"}, {T("F"), "Female"}};
    state.informats.informats["yn"] = {{T("Y"), 1.0}, {T("N"), 0.0}};
    state.informats.informats["best"] = {{T("x"), 1.0}};
    state.informats.informats["$yn"] = {{T("Y"), 7.0}};
  }
  ExecutionState state;
};

// A catalog entry is found before any builtin rule. When the catalog has no match, the value's own
// text is returned. Keys match by kind, so integer 1 misses the number key 1. Missing without a
// missing key gives empty text. A $ selects the character catalog.
TEST_F(UserCatalogs, PutLooksUpBeforeBuiltins) {
  const std::vector<CallCase> cases{
      {"number key matches", N(1), "sex.", gives("male")},
      {"integer is not a number key", RuntimeValue::integer(1), "sex.", gives("1")},
      {"missing with no missing key", Nul(), "sex.", gives("")},
      {"missing key", Nul(), "miss.", gives("none")},
      {"no match gives the value's text", N(2.5), "sex.", gives("2.5")},
      {"name normalised before lookup", N(2), " SEX. ", gives("female")},
      {"catalog over builtin name", N(3), "best.", gives("three")},
      {"builtin name present without match", N(4.5), "best.", gives("4.5")},
      {"catalog over width rule", N(3), "8", gives("eight-three")},
      {"first matching entry wins", N(5), "dup.", gives("first")},
      {"dollar chooses the character group", T("M"), "$gender.", gives("Male")},
      {"character group no match", T("X"), "$GENDER.", gives("X")},
      {"plain name misses the character group", T("M"), "gender.", fails("Unsupported format: gender")},
      {"dollar misses the numeric group", N(1), "$sex.", fails("Unsupported format: $sex.")},
      {"raw value without match", RT(5, TimeUnit::Second),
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
  expect_result(call_put(state, N(1), "SEX."), fails("Unsupported format: sex"));
}

// The raw value, untrimmed, is the key. A name present with no matching key gives missing instead
// of falling back to the builtin, so "2" through BEST. is missing.
TEST_F(UserCatalogs, InputLooksUpTheRawValue) {
  const std::vector<CallCase> cases{
      {"text key", T("Y"), "yn.", gives(N(1))},
      {"name present without match", T("y"), "yn.", gives(Nul())},
      {"untrimmed value is not the key", T(" Y"), "yn.", gives(Nul())},
      {"catalog over builtin informat", T("x"), "best.", gives(N(1))},
      {"builtin name present without match", T("2"), "BEST.", gives(Nul())},
      {"dollar is part of the name", T("Y"), "$yn.", gives(N(7))},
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

// Groups the whole integer part even past 64-bit range, keeps the requested decimals, and prints
// NaN as "NaN".
TEST(NumberFormatting, CommaGroupsLargeNumbers) {
  EXPECT_EQ(comma_grouped_text(1e21, 0), "1,000,000,000,000,000,000,000");
  EXPECT_EQ(comma_grouped_text(-12, 1), "-12.0");
  EXPECT_EQ(comma_grouped_text(1234, 2), "1,234.00");
  EXPECT_EQ(comma_grouped_text(std::numeric_limits<double>::quiet_NaN(), 2), "NaN");
}

}  // namespace
}  // namespace tarnvel
