// The forms that append a result to a caller's buffer, and the shortcuts
// they take, against what the value-returning builtins and the plain
// library conversions give: the number texts of the formats against
// std::to_chars, each text builtin's appending form against the builtin,
// put() and input() prepared once against the builtins called per value,
// and the date and time shapes read or written without walking the pattern
// against the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "calendar/date_pattern.h"
#include "expressions/conversions.h"
#include "expressions/functions/dispatch.h"
#include "expressions/functions/format_builtins.h"
#include "expressions/functions/number_formatting.h"
#include "runtime/execution_state.h"
#include "value_test_support.h"

namespace tarnvel {
namespace {

using namespace test;  // N, T, I, D, DT, Tm, RT, TS, Nul, kInf, kNaN

// ------------------------------------------------------ reference texts

// The exact decimal expansion, rounded to `decimals` places by to_chars.
std::string reference_fixed(double x, unsigned decimals) {
  // to_chars would spell NaN and the infinities its own way, so these expected spellings are
  // settled here before the call, and only finite values reach to_chars.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The largest finite double has 309 integer digits, so with a sign, a point and the at most 12
  // decimals asked for in this file, the fixed text fits; a failing call would show as a non-empty
  // error code, checked next.
  char text[400 + 16];
  const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, static_cast<int>(decimals));
  EXPECT_EQ(written.ec, std::errc());
  return std::string(text, static_cast<size_t>(written.ptr - text));
}

// A fixed-point text with ',' between each group of three integer digits.
std::string grouped(const std::string& fixed) {
  // The sign stays in front of the first group and is not counted as a digit.
  const size_t sign = !fixed.empty() && fixed[0] == '-' ? 1 : 0;
  // find gives npos when there is no point, and min turns that into the text's size, so a whole
  // text is all integer part.
  const size_t integer_end = std::min(fixed.find('.'), fixed.size());
  const size_t digits = integer_end - sign;
  std::string out = fixed.substr(0, sign);
  // The digits before the first comma, then groups of three.
  size_t at = sign + (digits % 3 == 0 ? 3 : digits % 3);
  out.append(fixed, sign, at - sign);
  for (; at < integer_end; at += 3) {
    out.push_back(',');
    out.append(fixed, at, 3);
  }
  // Appends from the point to the end: the point and the decimals, or nothing for a whole text.
  return out.append(fixed, integer_end);
}

// Zeros after the sign up to `width` characters.
std::string zero_padded(const std::string& fixed, size_t width) {
  const size_t sign = !fixed.empty() && fixed[0] == '-' ? 1 : 0;
  // A text already as wide as `width` or wider is left alone, so widths 0 and 1 never pad.
  if (fixed.size() >= width) return fixed;
  // The zeros go after the sign: "-1.5" at width 6 gives "-" + "00" + "1.5" = "-001.5".
  return fixed.substr(0, sign) + std::string(width - fixed.size(), '0') + fixed.substr(sign);
}

// The shortest round-trip digits by to_chars, written without an exponent.
std::string reference_shortest(double x) {
  // Handled first for the same reason as in reference_fixed: the spellings compared against are
  // fixed here, not by to_chars.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buffer[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double,
  // e.g. 1234.5 as "1.2345e+03".
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific).ptr;
  std::string scientific(buffer, static_cast<size_t>(end - buffer));
  std::string sign;
  if (scientific[0] == '-') {
    sign = "-";
    scientific.erase(0, 1);
  }
  const size_t e = scientific.find('e');
  // stoi reads the exponent with its sign and leading zeros, so "+03" gives 3 and "-05" gives -5.
  const int exponent = std::stoi(scientific.substr(e + 1));
  std::string digits = scientific.substr(0, e);
  // A single-digit significand such as "1e+23" has no point to drop.
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  const int integer_digits = exponent + 1;
  // All digits lie before the point: 1e23 gives digits "1" and 24 integer digits, so 23 zeros
  // follow.
  if (integer_digits >= static_cast<int>(digits.size()))
    return sign + digits + std::string(static_cast<size_t>(integer_digits) - digits.size(), '0');
  // The point falls inside the digits: "12345" with exponent 3 splits after four digits into
  // "1234.5".
  if (integer_digits > 0)
    return sign + digits.substr(0, static_cast<size_t>(integer_digits)) + "." +
           digits.substr(static_cast<size_t>(integer_digits));
  // The value is below 1: 1e-5 has exponent -5, integer_digits -4, giving "0." + "0000" + "1" =
  // "0.00001".
  return sign + "0." + std::string(static_cast<size_t>(-integer_digits), '0') + digits;
}

// What an appending call leaves in a buffer that held this.
const std::string kHeld = "held \xC3\xA9|";

// Every number text appended after kHeld, against the references.
void expect_number_texts(double x, unsigned decimals, size_t width) {
  // All three references come from this one fixed text, so the plain, grouped and padded forms are
  // checked against the same rounding.
  const std::string fixed = reference_fixed(x, decimals);
  std::string out = kHeld;
  append_fixed_point_text(out, x, decimals);
  // std::hexfloat puts the exact bits of a failing double in the message, which decimal output
  // could hide.
  ASSERT_EQ(out, kHeld + fixed) << std::hexfloat << x << " at " << decimals;
  out = kHeld;
  append_comma_grouped_text(out, x, decimals);
  ASSERT_EQ(out, kHeld + grouped(fixed)) << std::hexfloat << x << " at " << decimals;
  out = kHeld;
  append_zero_padded_text(out, x, width, decimals);
  ASSERT_EQ(out, kHeld + zero_padded(fixed, width)) << std::hexfloat << x << " at " << decimals << " in " << width;
}

void expect_shortest_texts(double x) {
  const std::string shortest = reference_shortest(x);
  ASSERT_EQ(number_text(x), shortest) << std::hexfloat << x;
  std::string out = kHeld;
  append_number_text(out, x);
  ASSERT_EQ(out, kHeld + shortest) << std::hexfloat << x;
  // Whole means a fractional part below 2^-52; every double of magnitude 2^52 or more is whole.
  // NaN and infinities give NaN here, compare false and keep the shortest text. -1e-20 counts as
  // whole, so its best text is the fixed "-0".
  const bool whole = std::fabs(x - std::trunc(x)) < 0x1p-52;
  // Whole values are written out exactly: 1e23 gives "99999999999999991611392" as best, while the
  // shortest pads "1" with zeros.
  const std::string best = whole ? reference_fixed(x, 0) : shortest;
  out = kHeld;
  append_best_number_text(out, x);
  ASSERT_EQ(out, kHeld + best) << std::hexfloat << x;
  ASSERT_EQ(best_number_text(x), best);
}

// ------------------------------------------------------ number texts

struct FixedCase {
  const char* label;
  double x;
  unsigned decimals;
  const char* fixed;
};

// Lets gtest name each parameterised case by its label.
std::ostream& operator<<(std::ostream& out, const FixedCase& c) { return out << c.label; }

class FixedPointEdges : public ::testing::TestWithParam<FixedCase> {};

// The first check pins the expected literal to what to_chars writes, so the table cannot drift
// from the reference; then the value-returning forms are checked, then the appending forms at
// widths from none to wider than any text.
TEST_P(FixedPointEdges, WriteWhatToCharsWrites) {
  const FixedCase& c = GetParam();
  EXPECT_EQ(reference_fixed(c.x, c.decimals), c.fixed);
  EXPECT_EQ(fixed_point_text(c.x, c.decimals), c.fixed);
  EXPECT_EQ(comma_grouped_text(c.x, c.decimals), grouped(c.fixed));
  for (size_t width : {0, 1, 12, 40, 200}) expect_number_texts(c.x, c.decimals, width);
}

// Rounding follows the exact stored binary value: 0.125 is a true tie and goes to the even digit,
// while 1.005 and 0.045 are stored below their decimal ties and so round down.
INSTANTIATE_TEST_SUITE_P(
    Rounding, FixedPointEdges,
    ::testing::Values(
        FixedCase{"binary tie down to even", 0.125, 2, "0.12"},
        FixedCase{"binary tie up to even", 0.375, 2, "0.38"},
        FixedCase{"whole tie down", 2.5, 0, "2"},
        FixedCase{"whole tie up", 3.5, 0, "4"},
        FixedCase{"negative whole tie", -2.5, 0, "-2"},
        FixedCase{"half to zero", 0.5, 0, "0"},
        FixedCase{"negative half keeps its sign", -0.5, 0, "-0"},
        FixedCase{"stored just below a decimal tie", 1.005, 2, "1.00"},
        FixedCase{"stored below 0.045", 0.045, 2, "0.04"},
        FixedCase{"tie at nine decimals", 2.5e-9, 9, "0.000000003"},
        FixedCase{"just above a tie at nine decimals", 5e-10, 9, "0.000000001"},
        FixedCase{"carry through every digit", 999999.9995, 3, "1000000.000"},
        FixedCase{"carry into a new group", 999.5, 0, "1000"}));

// Values that round to zero keep their minus sign, and NaN and infinity come out in the reference
// spellings at any decimals.
INSTANTIATE_TEST_SUITE_P(
    Signs, FixedPointEdges,
    ::testing::Values(
        FixedCase{"negative zero", -0.0, 0, "-0"},
        FixedCase{"negative zero with decimals", -0.0, 3, "-0.000"},
        FixedCase{"negative rounding to zero", -0.004, 2, "-0.00"},
        FixedCase{"negative tiny at nine", -1e-10, 9, "-0.000000000"},
        FixedCase{"smallest subnormal", 5e-324, 0, "0"},
        FixedCase{"negative smallest subnormal", -5e-324, 9, "-0.000000000"},
        FixedCase{"subnormal", 1e-320, 3, "0.000"},
        FixedCase{"nan", kNaN, 2, "NaN"},
        FixedCase{"negative infinity", -kInf, 0, "-inf"}));

// Values whose magnitude times 10^decimals lies near 2^64, and whole values past 2^53, where the
// stored double differs from the literal: 9007199254740993.0 is stored as 9007199254740992.
INSTANTIATE_TEST_SUITE_P(
    Magnitudes, FixedPointEdges,
    ::testing::Values(
        FixedCase{"largest whole below 2^64", 18446744073709549568.0, 0, "18446744073709549568"},
        FixedCase{"2^64", 18446744073709551616.0, 0, "18446744073709551616"},
        FixedCase{"scaled just below 2^64 at nine", 18446744073.70955, 9, "18446744073.709548950"},
        FixedCase{"scaled just above 2^64 at nine", 18446744073.709553, 9, "18446744073.709552765"},
        FixedCase{"scaled just below 2^64 at six", 18446744073709.55, 6, "18446744073709.550781"},
        FixedCase{"scaled just above 2^64 at six", 18446744073709.555, 6, "18446744073709.554688"},
        FixedCase{"scaled just above 2^64 at one", 1844674407370955264.0, 1, "1844674407370955264.0"},
        FixedCase{"whole past 2^53", 9007199254740993.0, 0, "9007199254740992"},
        FixedCase{"half at 2^52", 4503599627370495.5, 0, "4503599627370496"},
        FixedCase{"exact digits past nine decimals", 123456789012.34568, 9, "123456789012.345672607"},
        FixedCase{"ten decimals", 0.000123456789, 10, "0.0001234568"},
        FixedCase{"twelve decimals", 0.1, 12, "0.100000000000"},
        FixedCase{"huge", 1e21, 0, "1000000000000000000000"}));

// Random doubles: any bit pattern; a significand scaled into the range
// where the scaled magnitude nears 2^64; decimal-looking k / 10^d; exact
// binary ties j / 2^(d+1) at d decimals; and neighbours of 2^64 / 10^d.
TEST(NumberTexts, RandomValuesWriteWhatToCharsWrites) {
  // A fixed seed makes every run draw the same values, so a failure repeats; below(n) draws from 0
  // to n-1 and needs n above zero.
  std::mt19937_64 random(0x5eed0f1a7);
  const auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); };
  constexpr int kValues = 200000;
  for (int n = 0; n < kValues; ++n) {
    double x = 0;
    // The five generators take turns by n % 5, so each gets 40000 of the values.
    switch (n % 5) {
      // Any 64 bits as a double, NaN, infinities and subnormals included.
      case 0: x = std::bit_cast<double>(random()); break;
      // A 53-bit whole number times 2^-100 to 2^19.
      case 1: x = std::ldexp(static_cast<double>(below(uint64_t{1} << 53)), static_cast<int>(below(120)) - 100); break;
      case 2: x = static_cast<double>(below(1000000000000ULL)) / std::pow(10.0, static_cast<double>(below(13))); break;
      case 3: {
        const int d = static_cast<int>(below(13));
        // An odd j over 2^(d+1) has exactly d+1 decimals ending in 5, so rounding to d decimals is
        // an exact tie; with j = 3 and d = 1, 0.75 lies halfway between 0.7 and 0.8.
        x = std::ldexp(static_cast<double>(below(uint64_t{1} << 40) | 1), -(d + 1));
        break;
      }
      default: {
        // 2^64 over 10^d, then up to four steps to a neighbouring double, toward zero when steps
        // is negative and toward infinity when positive; the loop walks steps back to zero.
        x = 18446744073709551616.0 / std::pow(10.0, static_cast<double>(below(13)));
        for (int steps = static_cast<int>(below(9)) - 4; steps != 0; steps += steps < 0 ? 1 : -1)
          x = std::nextafter(x, steps < 0 ? 0.0 : kInf);
      }
    }
    if (below(2) == 0) x = -x;
    // Each value is checked at every decimal count from 0 to 12 with a random width below 40.
    for (unsigned decimals = 0; decimals <= 12; ++decimals) expect_number_texts(x, decimals, below(40));
    expect_shortest_texts(x);
    // An ASSERT failing inside a helper returns only from the helper, so this stops the loop after
    // the first fatal failure.
    if (HasFatalFailure()) return;
  }
}

// A null entry means the expected text is too long for the table; those texts are checked after
// the loop, and every case also goes through expect_shortest_texts.
TEST(NumberTexts, ShortestAndBestEdges) {
  struct Case {
    double x;
    const char* shortest;
    const char* best;
  };
  const std::vector<Case> cases{
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-1234.5, "-1234.5", "-1234.5"},
      {-0.0, "-0", "-0"},
      {100, "100", "100"},
      {1e16, "10000000000000000", "10000000000000000"},
      {1e21, "1000000000000000000000", "1000000000000000000000"},
      // the shortest digits padded with zeros; the whole value written out exactly
      {1e23, "100000000000000000000000", "99999999999999991611392"},
      {1.2345678901234568e20, "123456789012345680000", "123456789012345683968"},
      {1e-5, "0.00001", "0.00001"},
      {-1e-20, "-0.00000000000000000001", "-0"},
      {2251799813685248.5, "2251799813685248.5", "2251799813685248.5"},
      {1 + 0x1p-52, "1.0000000000000002", "1.0000000000000002"},
      {5e-324, nullptr, "0"},
      {std::numeric_limits<double>::max(), nullptr, nullptr},
      {kNaN, "NaN", "NaN"},
      {-kInf, "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(reference_shortest(c.x));
    if (c.shortest != nullptr) {
      EXPECT_EQ(number_text(c.x), c.shortest);
    }
    if (c.best != nullptr) {
      EXPECT_EQ(best_number_text(c.x), c.best);
    }
    expect_shortest_texts(c.x);
  }
  // The smallest subnormal's shortest digit is 5 at exponent -324, so 323 zeros lie between the
  // point and it.
  EXPECT_EQ(number_text(5e-324), "0." + std::string(323, '0') + "5");
  // The largest double's shortest digits are 17, and its 309 integer digits leave 292 zeros.
  EXPECT_EQ(number_text(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
}

// ------------------------------------------------------ text builtins

struct AppendCase {
  std::string name;
  std::vector<RuntimeValue> args;
};

// Texts whose ASCII words end at every place around the 8-byte steps, and
// texts with other characters before, inside and after ASCII runs.
std::vector<std::string> appender_texts() {
  // "abcdefg", "abcdefgh" and "abcdefghi" are 7, 8 and 9 bytes long, ending before, at and after
  // one 8-byte step.
  std::vector<std::string> texts = {"",
                                    " ",
                                    "a",
                                    "hello wORLD",
                                    "  two  spaces\tand\ttabs\r\n",
                                    "abcdefg",
                                    "abcdefgh",
                                    "abcdefghi",
                                    "the QUICK brown fox jumps",
                                    "eight b\tNine c\nten",
                                    "@[`{ \x7F\x1C\x1Fz",
                                    "stra\xC3\x9F" "e",
                                    "\xC3\xA9t\xC3\xA9 \xC3\xA0 PARIS",
                                    "\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3",
                                    "\xC4\xB0stanbul \xC4\xB1s",
                                    "\xEF\xAC\x80 ligature",
                                    "a\xC2\xA0" "b\xE3\x80\x80" "c",
                                    "bad \xFF byte",
                                    "cut \xC3",
                                    "surrogate \xED\xA0\x80 here",
                                    std::string("nul\0inside", 10)};
  // A long ASCII run with non-ASCII bytes only at the end, and the reverse in the next text.
  texts.push_back(std::string(1000, 'x') + " \xC3\xA9");
  texts.push_back("\xC3\xA9 " + std::string(999, 'Y'));
  return texts;
}

// A timestamp value, used both as an argument and in the list named failing, so non-text,
// non-number arguments are compared too.
RuntimeValue raw_timestamp() { return TS(5, TimeUnit::Second); }

std::vector<AppendCase> append_cases() {
  std::vector<AppendCase> cases;
  const std::vector<std::string> texts = appender_texts();
  std::vector<RuntimeValue> firsts;
  for (const std::string& text : texts) firsts.push_back(T(text));
  // Besides the texts, each builtin also gets a null, 2.5, negative zero, an integer and the
  // timestamp as its first argument.
  for (const RuntimeValue& other : {Nul(), N(2.5), N(-0.0), I(7), raw_timestamp()}) firsts.push_back(other);
  for (const RuntimeValue& first : firsts) {
    for (const char* name : {"upcase", "lowcase", "propcase", "reverse", "trim", "strip", "compress"})
      cases.push_back({name, {first}});
    // compress with a character set that is ASCII with one non-ASCII character, empty, null,
    // non-ASCII with an ASCII letter, or a number.
    for (const RuntimeValue& set : {T("a \xC2\xA0"), T(""), Nul(), T("\xC3\xA9" "e"), N(1)})
      cases.push_back({"compress", {first, set}});
    for (const char* name : {"cat", "cats", "catt", "__dsl_concat__"}) {
      cases.push_back({name, {first}});
      // Each concatenation builtin also gets the same piece twice around a separator, with a null
      // at the end.
      cases.push_back({name, {first, T(" - "), first, Nul()}});
    }
    cases.push_back({"catx", {T(", "), first, Nul(), T(" b "), first}});
    cases.push_back({"catx", {first, T("a"), T(" "), T("b")}});
    // Word counts that are in range, negative, zero, null, text and huge, each with and without a
    // delimiter set.
    for (const RuntimeValue& n : {N(1), N(2), N(3), N(-1), N(0), Nul(), T("x"), N(1e300)}) {
      cases.push_back({"scan", {first, n}});
      cases.push_back({"scan", {first, n, T(" \xC3\xA9" "e")}});
    }
    // Every position crossed with every length, out-of-range, null and text ones included, plus
    // substr without a length.
    for (const RuntimeValue& position : {N(1), N(3), N(9), N(0), N(-2), Nul(), N(1e30), T("x")}) {
      cases.push_back({"substr", {first, position}});
      for (const RuntimeValue& length : {N(0), N(1), N(8), N(100), N(-1), Nul()})
        cases.push_back({"substr", {first, position, length}});
    }
    for (const RuntimeValue& count : {N(0), N(1), N(3), Nul(), N(-2), N(3e9), T("x")})
      cases.push_back({"repeat", {first, count}});
    cases.push_back({"translate", {first, T("XY"), T("ab")}});
    cases.push_back({"translate", {first, T(""), T("a ")}});
    cases.push_back({"translate", {first, T("\xC3\x9F"), T("\xC3\xA9")}});
    cases.push_back({"translate", {first, T("x"), T("")}});
    cases.push_back({"tranwrd", {first, T("a"), T("XYZ")}});
    cases.push_back({"tranwrd", {first, T(""), T("-")}});
    cases.push_back({"tranwrd", {first, T("ab"), T("")}});
    cases.push_back({"tranwrd", {first, T("\xC3\xA9"), T("e")}});
  }
  // More pieces, and more converted pieces, than are kept without the heap.
  std::vector<RuntimeValue> numbers, mixed;
  for (int i = 0; i < 12; ++i) {
    numbers.push_back(N(i * 1.5));
    // The mixed pieces cycle by i % 3: a text with spaces around it, a negative number, then a
    // null.
    mixed.push_back(i % 3 == 0 ? T(" t" + std::to_string(i) + " ") : i % 3 == 1 ? N(-i) : Nul());
  }
  for (const char* name : {"cat", "cats", "catt", "catx"}) {
    cases.push_back({name, numbers});
    cases.push_back({name, mixed});
    std::vector<RuntimeValue> failing = mixed;
    failing.push_back(raw_timestamp());
    cases.push_back({name, failing});
  }
  // No pieces at all, and a separator with nothing to join.
  cases.push_back({"cat", {}});
  cases.push_back({"catx", {T("-")}});
  return cases;
}

// Each builtin with an appending form gives through it, after what the
// buffer held, the text the builtin gives; and where the builtin fails,
// the same failure with the buffer as it was.
TEST(TextAppenders, AppendWhatTheBuiltinGives) {
  // Counts the cases where both sides gave text; the check at the end needs more than 1000, so a
  // list where nearly every case fails cannot pass unnoticed.
  size_t checked = 0;
  for (const AppendCase& c : append_cases()) {
    std::string trace = c.name + "(";
    for (const RuntimeValue& arg : c.args) trace += value_debug_text(arg).substr(0, 60) + ", ";
    SCOPED_TRACE(trace + ")");
    const ResolvedBuiltin builtin(c.name);
    const TextAppender append = builtin.appender();
    // Every case names a builtin with an appending form at an arity it takes; anything else means
    // the case list is wrong.
    ASSERT_NE(append, nullptr);
    ASSERT_TRUE(builtin.arity_fits(c.args.size()));
    // A fresh state for each case, so one call cannot change what the next one sees.
    ExecutionState state;
    const BuiltinResult value = builtin(c.args, {}, state);
    std::string out = kHeld;
    const Status appended = append(c.args, out);
    ASSERT_EQ(appended.ok(), value.ok());
    if (!value.ok()) {
      EXPECT_EQ(appended.error(), value.error());
      // A failing append must leave the buffer exactly as it was, kHeld included.
      EXPECT_EQ(out, kHeld);
      continue;
    }
    ASSERT_EQ(value.value().kind(), ValueKind::Text);
    EXPECT_EQ(out, kHeld + value.value().as_text());
    ++checked;
  }
  EXPECT_GT(checked, 1000u);
}

TEST(TextAppenders, OnlyTheTextBuiltinsHaveThem) {
  // Builtins whose results are not built by appending text, and an unknown name, have no appender.
  for (const char* name : {"length", "find", "index", "countw", "put", "input", "sum", "prxchange", "nosuch"})
    EXPECT_EQ(ResolvedBuiltin(name).appender(), nullptr) << name;
  // The name is looked up without regard to case, and the appender pointers compare equal, so
  // STRIP gets trim's appender and the concat name gets cat's.
  EXPECT_EQ(ResolvedBuiltin("STRIP").appender(), ResolvedBuiltin("trim").appender());
  EXPECT_EQ(ResolvedBuiltin("__dsl_concat__").appender(), ResolvedBuiltin("cat").appender());
}

// ------------------------------------------------------ put() and input()

class PreparedFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    // User formats whose names are also built-in format names ("best", "8"), with a repeated key,
    // a null key and keys of mixed kinds, so the prepared lookup must match put() on each.
    state.numeric_formats.formats["sex"] = {{N(1), "male"}, {N(2), "female"}};
    state.numeric_formats.formats["best"] = {{N(3), "three"}};
    state.numeric_formats.formats["8"] = {{N(3), "eight-three"}};
    state.numeric_formats.formats["dup"] = {{N(5), "first"}, {N(5), "second"}};
    state.numeric_formats.formats["miss"] = {{Nul(), "none"}};
    // A key of -0 matches 0 as well; NaN matches nothing; a text key is
    // no number's.
    state.numeric_formats.formats["odd"] = {{N(-0.0), "zero"}, {N(kNaN), "nan"}, {T("1"), "text one"}, {N(1), "one"}};
    state.character_formats.formats["gender"] = {{T("M"), "Male"}, {T("F"), "Female"}};
    // Informats keyed by text and by number, one with the built-in name "best", and one whose name
    // starts with '$'.
    state.informats.informats["yn"] = {{T("Y"), 1.0}, {T("N"), 0.0}, {N(1), 9.0}};
    state.informats.informats["best"] = {{T("x"), 1.0}};
    state.informats.informats["$yn"] = {{T("Y"), 7.0}};
  }

  static std::vector<RuntimeValue> put_values() {
    // Values of every kind: special numbers, null, texts in number, date and time shapes, integers
    // past 2^53, dates outside years 0 to 9999, and a time with nanos of a full second.
    return {N(1),         N(2),        N(3),        N(5),          N(0.0),     N(-0.0),
            N(kNaN),      N(-kInf),    N(2.5),      N(-1234.5678), N(0.125),   N(1e21),
            N(1e-20),     N(-1e-20),   N(18446744073.709553), N(23390), N(1.7e9), Nul(),
            T("M"),       T("1"),      T("2024-01-15"), T("7:05"), T("abc"),   T(" 12.5 "),
            I(7),         I(9007199254740993), U(3), B(true),     D(2024, 1, 15), D(-1, 12, 31),
            D(10000, 1, 1), DT(2024, 1, 15, 10, 30, 5), Tm(9, 30, 0, 500000000), Tm(23, 59, 59, 1000000000),
            RT(5, TimeUnit::Second), Dec("1.50")};
  }

  ExecutionState state;
};

// Each format through PreparedPut gives what put() gives, per value:
// texts after what the buffer held, missing results, and failures with
// their texts and the buffer as it was.
TEST_F(PreparedFormats, PutAsPreparedGivesWhatPutGives) {
  // Format specifications with extreme widths and decimals, other letter cases, surrounding
  // spaces, no point, unknown names, empty text, numbers, null and a timestamp.
  const std::vector<RuntimeValue> formats = {
      T("comma12.2"), T("10.3"),   T("8."),       T("z8.2"),      T("Z3."),      T("best."),    T(" BEST. "),
      T("1.12"),      T("1.65536"), T("z65536."), T("z8.70000"),  T("comma."),   T("best12."),  T("time."),
      T("yymmdd6."),  T("yymmdd8."), T("yymmdd10."), T("e8601da."), T("e8601dt."), T("sex."),     T("SEX."),
      T("dup."),      T("miss."),   T("odd."),     T("$gender."),  T("gender."),  T("$sex."),    T("8"),
      T("comma10"),   T("nosuch."), T("nosuch"),   T("$nosuch."),  T(""),         N(8),          N(8.2),
      Nul(),          RT(5, TimeUnit::Second)};
  for (const RuntimeValue& format : formats) {
    // Prepared once per format, then used for every value; each value is compared with a fresh
    // put() call.
    const PreparedPut prepared(format, state);
    for (const RuntimeValue& value : put_values()) {
      SCOPED_TRACE(value_debug_text(value) + " through " + value_debug_text(format));
      const std::vector<RuntimeValue> args{value, format};
      const BuiltinResult expected = builtin_put(args, state);
      std::string out = kHeld;
      const Result<bool> given = prepared.append(value, out);
      ASSERT_EQ(given.ok(), expected.ok());
      if (!expected.ok()) {
        EXPECT_EQ(given.error(), expected.error());
        EXPECT_EQ(out, kHeld);
      } else if (expected.value().is_null()) {
        EXPECT_FALSE(given.value());
        EXPECT_EQ(out, kHeld);
      } else {
        EXPECT_TRUE(given.value());
        EXPECT_EQ(out, kHeld + expected.value().as_text());
      }
      // append_number takes only a double, so it runs for number values only, and must match
      // append in status, error and buffer.
      if (value.kind() != ValueKind::Number) continue;
      std::string number_out = kHeld;
      const Result<bool> number_given = prepared.append_number(value.as_number(), number_out);
      ASSERT_EQ(number_given.ok(), given.ok());
      if (!given.ok()) {
        EXPECT_EQ(number_given.error(), given.error());
      } else {
        EXPECT_EQ(number_given.value(), given.value());
      }
      EXPECT_EQ(number_out, out);
    }
  }
}

TEST_F(PreparedFormats, InputAsPreparedGivesWhatInputGives) {
  const std::vector<RuntimeValue> informats = {
      T("best."),   T("BEST"),     T("time."),   T("yymmdd6."), T("yymmdd8."), T("yymmdd10."), T("e8601da."),
      T("e8601dt."), T("yn."),     T("$yn."),    T("nosuch."),  T("$char."),   T(""),          N(8),
      Nul(),        RT(5, TimeUnit::Second)};
  const std::vector<RuntimeValue> values = {
      T("Y"),          T("x"),           T(" 12.5\t"),      T("1."),         T(".5"),         T("-0"),
      T("+5"),         T("1e3"),         T("-Infinity"),    T("00000000000000000001"),       T("9007199254740993"),
      T("9007199254740992"), T("12345678901234567890"), T("0.1234567890123456789012"),
      T("0.12345678901234567890123"), T("1.2.3"), T("1,5"), T("abc"), T(""), T("   "), T("-"), T("+.5"),
      T("12:34:56"),   T("12:34"),       T("24:00:00"),     T("23:59:60"),   T("1:2:3"),      T("12:34:5x"),
      T("240115"),     T("20240115"),    T("2024-01-15"),   T("2024-02-30"), T(" 2024-01-15 "),
      T("2024-01-15T10:00:00"), T("2024-01-15T24:00:00"), T("2024-01-15T10:00:60"), T("2024-01-15t10:00:00"),
      T("0000-01-01T00:00:00"), T("2024-01-15T10:00:00.5"), T("\xC3\xA9"), Nul(), N(1), N(240229),
      N(20240115), N(0.25), D(2024, 1, 15), RT(5, TimeUnit::Millisecond)};
  for (const RuntimeValue& informat : informats) {
    const PreparedInput prepared(informat, state);
    for (const RuntimeValue& value : values) {
      SCOPED_TRACE(value_debug_text(value) + " through " + value_debug_text(informat));
      const std::vector<RuntimeValue> args{value, informat};
      const BuiltinResult expected = builtin_input(args, state);
      // Results are compared through value_debug_text rather than by value equality.
      const Result<RuntimeValue> read = prepared.read(value);
      ASSERT_EQ(read.ok(), expected.ok());
      if (!expected.ok()) {
        EXPECT_EQ(read.error(), expected.error());
      } else {
        EXPECT_EQ(value_debug_text(read.value()), value_debug_text(expected.value()));
      }
      // read_text takes only the text, so it runs for text values only, and must agree with read.
      if (value.kind() != ValueKind::Text) continue;
      const Result<RuntimeValue> read_text = prepared.read_text(value.as_text());
      ASSERT_EQ(read_text.ok(), read.ok());
      if (!read.ok()) {
        EXPECT_EQ(read_text.error(), read.error());
      } else {
        EXPECT_EQ(value_debug_text(read_text.value()), value_debug_text(read.value()));
      }
    }
  }
}

// The best informat reads the commonest shape of number itself; every text
// reads as the general number grammar reads it.
TEST(PreparedInformats, BestReadsWhatTheNumberGrammarReads) {
  std::mt19937_64 random(20261215);
  const auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); };
  ExecutionState state;
  const PreparedInput best(T("best."), state);
  for (int n = 0; n < 100000; ++n) {
    std::string text;
    // A sign in front a quarter of the time.
    if (below(4) == 0) text.push_back(below(2) == 0 ? '-' : '+');
    // Up to 24 digits on even n, past the 17 that any double needs, and up to 17 on odd n.
    const size_t digits = 1 + below(n % 2 == 0 ? 24 : 17);
    // A point at 0 gives a leading ".5"; at digits it trails as in "12."; at digits + 1 there is
    // none.
    const size_t point = below(digits + 2);  // past the digits: no point
    for (size_t i = 0; i < digits; ++i) {
      if (i == point) text.push_back('.');
      // Nine is drawn a quarter of the time on top of its usual share, so long runs of nines that
      // carry when rounded come up often.
      text.push_back(static_cast<char>('0' + (below(4) == 0 ? 9 : below(10))));
    }
    if (point == digits) text.push_back('.');
    SCOPED_TRACE(text);
    const Result<RuntimeValue> read = best.read_text(text);
    const std::optional<double> expected = parse_number_text(text);
    ASSERT_TRUE(expected.has_value());
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read.value().kind(), ValueKind::Number);
    // Comparing bits also separates -0 from 0 and any two doubles that would compare equal.
    ASSERT_EQ(std::bit_cast<uint64_t>(read.value().as_number()), std::bit_cast<uint64_t>(*expected));
  }
}

// ------------------------------------------------------ dates and times

// A pattern with a '%' written after it is walked field by field; the
// pattern alone is written or read by its shortcut.
TEST(DatePatternShortcuts, TimesWriteAndReadAsTheWalkDoes) {
  for (uint32_t seconds = 0; seconds < 86400; ++seconds) {
    // Nanos of zero, the largest valid count, and one full second.
    for (uint32_t nanos : {0u, 999999999u, 1000000000u}) {
      const Time time{seconds, nanos};
      // A trailing "%%" writes one '%', which sends the pattern down the field-by-field walk;
      // pop_back removes it so the two texts can be compared.
      std::string walked = calendar::format_time(time, "%H:%M:%S%%");
      walked.pop_back();
      ASSERT_EQ(calendar::format_time(time, "%H:%M:%S"), walked) << seconds << " " << nanos;
    }
  }
  std::mt19937 random(7);
  const std::string alphabet = "0123456789:::+- x";
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    // Texts of 8 and 5 characters alternate, and each is read with both patterns, so lengths that
    // fit the other pattern are tried too.
    const size_t length = n % 2 == 0 ? 8 : 5;
    for (size_t i = 0; i < length; ++i) {
      const bool colon = i == 2 || i == 5;
      // Positions 2 and 5 get a colon 7 times in 8, else any character; other positions draw from
      // the first 10 to 17 characters, so digits are most common and signs, spaces and 'x' turn
      // up.
      text.push_back(colon && random() % 8 != 0 ? ':' : alphabet[random() % (colon ? alphabet.size() : 10 + random() % 8)]);
    }
    for (const auto& [pattern, walked_pattern] :
         {std::pair{"%H:%M:%S", "%H:%M:%S%%"}, std::pair{"%H:%M", "%H:%M%%"}}) {
      SCOPED_TRACE(text + " as " + pattern);
      const std::optional<Time> quick = calendar::parse_time(text, pattern);
      // The text gets a '%' to match the literal '%' that forces the walk.
      const std::optional<Time> walked = calendar::parse_time(text + "%", walked_pattern);
      ASSERT_EQ(quick.has_value(), walked.has_value());
      if (quick) {
        ASSERT_EQ(quick->seconds, walked->seconds);
        ASSERT_EQ(quick->nanos, walked->nanos);
      }
    }
  }
}

TEST(DatePatternShortcuts, DatesAndDatetimesAsTheWalkDoes) {
  std::mt19937 random(11);
  for (int n = 0; n < 200000; ++n) {
    // Days from before year 0 to past 9999.
    const Date date{static_cast<int32_t>(static_cast<int64_t>(random() % 4000000) - 1000000)};
    std::string walked = calendar::format_date(date, "%Y-%m-%d%%");
    walked.pop_back();
    ASSERT_EQ(calendar::format_date(date, "%Y-%m-%d"), walked) << date.day_number;
  }
  const std::string alphabet = "0123456789-T:+ ";
  const std::string shape = "2024-01-15T10:00:00";
  for (int n = 0; n < 200000; ++n) {
    std::string text = shape;
    // Change one to three characters of the shape.
    for (unsigned k = 0, changes = 1 + random() % 3; k < changes; ++k)
      text[random() % text.size()] = alphabet[random() % (random() % 4 == 0 ? alphabet.size() : 10)];
    SCOPED_TRACE(text);
    const std::optional<DateTime> quick = calendar::parse_datetime(text, "%Y-%m-%dT%H:%M:%S");
    // The same '%' trick as for times: the walk must accept and reject exactly the texts the
    // shortcut does, with equal dates and times.
    const std::optional<DateTime> walked = calendar::parse_datetime(text + "%", "%Y-%m-%dT%H:%M:%S%%");
    ASSERT_EQ(quick.has_value(), walked.has_value());
    if (quick) {
      ASSERT_EQ(quick->date, walked->date);
      ASSERT_EQ(quick->time.seconds, walked->time.seconds);
      ASSERT_EQ(quick->time.nanos, walked->time.nanos);
    }
  }
}

}  // namespace
}  // namespace tarnvel
