// The type texts of the output plan: temporal expectations with their
// messages and debug texts, and the decimal form.
#include "output/type_expectation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnvel {
namespace {

// One row of the parse table. The error field wins: when it is non-empty the parse must fail with
// exactly that message and debug is not looked at. An empty error with a nullopt debug means the
// parse succeeds but yields no expectation.
struct ExpectationCase {
  std::string text;
  std::optional<std::string> debug;  // the parsed expectation's debug text; nullopt: none
  std::string error;                 // non-empty: the expected error
};

// Parameterised over ExpectationCase, so each row runs as its own test.
class OutputTypeExpectation : public testing::TestWithParam<ExpectationCase> {};

TEST_P(OutputTypeExpectation, ParsesTheTextExactlyAsWritten) {
  const ExpectationCase& c = GetParam();
  // The result wraps an optional expectation, so success and "a temporal type was recognised" are
  // two separate questions.
  auto parsed = parse_type_expectation(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Texts outside the temporal forms parse to an empty optional rather than an error. That covers
  // "int", a bare "timestamp", a capitalised "Time64" and a leading space, so an error is only
  // raised once a "time64[" or "timestamp[" prefix has matched exactly.
  ASSERT_EQ(parsed->has_value(), c.debug.has_value()) << c.text;
  if (c.debug) {
    // Dereferences twice: once through the result, once through the optional, whose presence the
    // previous assertion already matched.
    EXPECT_EQ(type_expectation_debug_text(**parsed), *c.debug);
  }
}

// Tests are named by index ("case0", "case1", ...) because the texts hold brackets, quotes, spaces
// and newlines. The zone separator needs its space: "timestamp[us,tz=UTC]" has no ", tz=", so
// "us,tz=UTC" is taken whole as the unit and rejected. In the debug text the zone's quotes,
// backslash and newline come out escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputTypeExpectation,
    testing::Values(
        ExpectationCase{"time64[us]", "Time64 { unit: Microsecond }", ""},
        ExpectationCase{"time64[ns]", "Time64 { unit: Nanosecond }", ""},
        ExpectationCase{"timestamp[ns]", "Timestamp { unit: Nanosecond, timezone: None }", ""},
        ExpectationCase{"timestamp[s, tz=UTC]", "Timestamp { unit: Second, timezone: Some(\"UTC\") }", ""},
        // The zone is everything after the first separator, verbatim.
        ExpectationCase{"timestamp[ms, tz=a, tz=b]", "Timestamp { unit: Millisecond, timezone: Some(\"a, tz=b\") }", ""},
        ExpectationCase{"timestamp[us, tz=say \"hi\"\\\n]",
                        "Timestamp { unit: Microsecond, timezone: Some(\"say \\\"hi\\\"\\\\\\n\") }", ""},
        ExpectationCase{"int", std::nullopt, ""},
        ExpectationCase{"dynamic", std::nullopt, ""},
        ExpectationCase{"timestamp", std::nullopt, ""},
        ExpectationCase{"Time64[us]", std::nullopt, ""},
        ExpectationCase{" time64[us]", std::nullopt, ""},
        ExpectationCase{"time64[ms]", std::nullopt, "unsupported time64 unit in 'time64[ms]'"},
        ExpectationCase{"time64[s]", std::nullopt, "unsupported time64 unit in 'time64[s]'"},
        ExpectationCase{"time64[]", std::nullopt, "unsupported time64 unit in 'time64[]'"},
        ExpectationCase{"time64[us", std::nullopt, "invalid time64 type expectation: 'time64[us'"},
        ExpectationCase{"time64[", std::nullopt, "invalid time64 type expectation: 'time64['"},
        ExpectationCase{"timestamp[m]", std::nullopt, "unsupported timestamp unit in 'timestamp[m]'"},
        ExpectationCase{"timestamp[]", std::nullopt, "unsupported timestamp unit in 'timestamp[]'"},
        ExpectationCase{"timestamp[us,tz=UTC]", std::nullopt, "unsupported timestamp unit in 'timestamp[us,tz=UTC]'"},
        ExpectationCase{"timestamp[us, tz=]", std::nullopt, "timestamp type has an empty timezone: 'timestamp[us, tz=]'"},
        // The empty zone is reported before the bad unit.
        ExpectationCase{"timestamp[x, tz=]", std::nullopt, "timestamp type has an empty timezone: 'timestamp[x, tz=]'"},
        ExpectationCase{"timestamp[", std::nullopt, "invalid timestamp type expectation: 'timestamp['"},
        ExpectationCase{"timestamp[us", std::nullopt, "invalid timestamp type expectation: 'timestamp[us'"}),
    [](const testing::TestParamInfo<ExpectationCase>& info) { return "case" + std::to_string(info.index); });

// raw_temporal_kind maps a raw time or raw timestamp to the expectation that describes it and
// gives nullopt for any other value, such as a number.
TEST(OutputTypeExpectationKinds, RawValuesHaveTheKindOfTheirUnitAndZone) {
  RuntimeValue time(ValueVariant(std::in_place_index<4>, RawTime{5, TimeUnit::Millisecond}));
  RuntimeValue stamp(ValueVariant(std::in_place_index<3>, RawTimestamp{5, TimeUnit::Second, std::string("UTC")}));
  EXPECT_EQ(type_expectation_debug_text(*raw_temporal_kind(time)), "Time64 { unit: Millisecond }");
  EXPECT_EQ(type_expectation_debug_text(*raw_temporal_kind(stamp)), "Timestamp { unit: Second, timezone: Some(\"UTC\") }");
  EXPECT_FALSE(raw_temporal_kind(RuntimeValue::number(1.0)).has_value());
  // The equality compares the zone text exactly, so "UTC" and "utc" differ.
  EXPECT_FALSE(*raw_temporal_kind(stamp) == (TypeExpectation{TypeExpectation::Kind::Timestamp, TimeUnit::Second, "utc"}));
}

// A nullopt parsed means the text must be rejected. Otherwise it holds the first and second
// numbers inside the parentheses.
struct DecimalCase {
  std::string text;
  std::optional<std::pair<int, int>> parsed;
};

class OutputDecimalText : public testing::TestWithParam<DecimalCase> {};

// The parser returns an optional pair with no error text, so only acceptance and the two numbers
// are compared.
TEST_P(OutputDecimalText, AcceptsOnlyTheDecimalForm) {
  const auto parsed = parse_decimal128_text(GetParam().text);
  ASSERT_EQ(parsed.has_value(), GetParam().parsed.has_value()) << GetParam().text;
  if (parsed) {
    EXPECT_EQ(parsed->first, GetParam().parsed->first);
    EXPECT_EQ(parsed->second, GetParam().parsed->second);
  }
}

// The accepted range shown is 0..255 for the first number and -128..127 for the second: 256, 128
// and -1 in those places are refused. The name is matched without regard to case, and whitespace
// around the name and around each number is allowed. A leading '+' is allowed, but a sign alone is
// refused. Digits split by a space, one or three numbers, and the name "decimal" are all refused.
INSTANTIATE_TEST_SUITE_P(Cases, OutputDecimalText,
                         testing::Values(DecimalCase{"decimal128(10,2)", std::make_pair(10, 2)},
                                         DecimalCase{"  DECIMAL128( 10 , 2 ) \t", std::make_pair(10, 2)},
                                         DecimalCase{"decimal128(38,-2)", std::make_pair(38, -2)},
                                         DecimalCase{"decimal128(+7,+0)", std::make_pair(7, 0)},
                                         DecimalCase{"decimal128(255,-128)", std::make_pair(255, -128)},
                                         DecimalCase{"decimal128(0,127)", std::make_pair(0, 127)},
                                         DecimalCase{"decimal128(10)", std::nullopt},
                                         DecimalCase{"decimal128()", std::nullopt},
                                         DecimalCase{"decimal128(256,2)", std::nullopt},
                                         DecimalCase{"decimal128(10,128)", std::nullopt},
                                         DecimalCase{"decimal128(-1,2)", std::nullopt},
                                         DecimalCase{"decimal128(1 0,2)", std::nullopt},
                                         DecimalCase{"decimal128(10,2,1)", std::nullopt},
                                         DecimalCase{"decimal128(+,2)", std::nullopt},
                                         DecimalCase{"decimal128(10,-)", std::nullopt},
                                         DecimalCase{"decimal(10,2)", std::nullopt}));

}  // namespace
}  // namespace tarnvel
