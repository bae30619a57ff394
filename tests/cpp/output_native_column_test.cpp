// Which owned columns the engine builds as Arrow arrays itself, and the
// buffers it builds for them. Equality with pyarrow's own conversion is
// checked from Python; here the choice of road and the buffer layout.
#include "output/native_column.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arrow_c/schema_import.h"
#include "calendar/civil_date.h"

namespace tarnvel {
namespace {

// Wraps a runtime value as an output cell; null_cell stands for a missing value in a row.
OutputCell cell(RuntimeValue value) { return OutputCell{std::move(value)}; }
OutputCell null_cell() { return OutputCell{RuntimeValue::null()}; }
// The result of calendar::make_date is dereferenced unchecked, and year 0 is passed in
// date_before_year_one, so make_date yields a date for it.
RuntimeValue date(int64_t y, int m, int d) { return RuntimeValue::date(*calendar::make_date(y, m, d)); }
RuntimeValue raw_stamp(int64_t v, TimeUnit unit, std::optional<std::string> zone = {}) {
  // Places a RawTimestamp at index 3 of ValueVariant; `zone` stays empty unless given.
  return RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{v, unit, std::move(zone)}));
}

// A nanosecond UTC timestamp expectation, matching the Arrow format "tsn:UTC", passed to
// plan_native_column by the raw timestamp cases.
const TypeExpectation kNanosUtc{TypeExpectation::Kind::Timestamp, TimeUnit::Nanosecond, std::string("UTC")};

struct RoadCase {
  const char* label;
  std::vector<OutputCell> cells;
  // Arrow C data interface formats: "l" int64, "g" float64, "i" int32, "u" utf8, "U" large utf8,
  // "b" bool, "n" null, "tdD" date32, "tsu:" microsecond timestamp without zone, "ttu" microsecond
  // time64, "d:10,2" decimal.
  std::optional<std::string> requested;  // format of the requested pyarrow type; nullopt: inferred
  std::optional<std::string> native;     // the native format; nullopt: the Python road
  std::optional<TypeExpectation> temporal = std::nullopt;
};

class OutputNativeRoad : public testing::TestWithParam<RoadCase> {};

// Two steps choose the road: plan_native_column inspects the cells, then native_format_for picks a
// format against the requested type or declines; build_native_array runs only when both succeed.
TEST_P(OutputNativeRoad, TakesTheNativeRoadOnlyWhenTheResultIsCertain) {
  const RoadCase& c = GetParam();
  const auto plan = plan_native_column(c.cells, c.temporal);
  std::optional<std::string> format;
  if (plan) {
    // Left empty when no type is requested, so native_format_for receives null and infers the
    // format from the plan.
    arrow_c::DataTypeRef requested;
    if (c.requested) {
      auto parsed = arrow_c::parse_leaf_format(*c.requested);
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      requested = parsed.value();
    }
    format = native_format_for(*plan, requested.get());
  }
  EXPECT_EQ(format, c.native);
  if (format) {
    auto built = build_native_array(c.cells, *plan, *format);
    ASSERT_TRUE(built.ok()) << built.error();
    // One array slot per cell, null cells included.
    EXPECT_EQ(built->length, static_cast<int64_t>(c.cells.size()));
  }
}

// 2^53 + 1 is the smallest positive integer a double cannot hold, so it probes whether integers
// may be widened to float64 without loss.
const int64_t kBeyondFloat = (int64_t{1} << 53) + 1;

// Integers widen to "g" only when exact, so kBeyondFloat declines there yet stays "l" when
// inferred; 2^63 unsigned exceeds int64 and declines; "i" declines even for 1; all-null columns
// follow the requested type except decimal.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputNativeRoad,
    testing::Values(
        RoadCase{"integers", {cell(RuntimeValue::integer(1)), null_cell(), cell(RuntimeValue::unsigned_int(2))}, {}, "l"},
        RoadCase{"integers_as_int64", {cell(RuntimeValue::integer(1))}, "l", "l"},
        RoadCase{"integers_as_float64", {cell(RuntimeValue::integer(1))}, "g", "g"},
        RoadCase{"integers_as_int32_go_through_python", {cell(RuntimeValue::integer(1))}, "i", {}},
        RoadCase{"inexact_integers_as_float64", {cell(RuntimeValue::integer(kBeyondFloat))}, "g", {}},
        RoadCase{"inexact_integers_inferred", {cell(RuntimeValue::integer(-kBeyondFloat))}, {}, "l"},
        RoadCase{"unsigned_beyond_int64", {cell(RuntimeValue::unsigned_int(uint64_t{1} << 63))}, {}, {}},
        RoadCase{"numbers", {cell(RuntimeValue::number(0.5)), null_cell()}, {}, "g"},
        RoadCase{"numbers_as_int64", {cell(RuntimeValue::number(1.0))}, "l", {}},
        RoadCase{"numbers_and_integers", {cell(RuntimeValue::integer(1)), cell(RuntimeValue::number(0.5))}, {}, "g"},
        RoadCase{"numbers_and_inexact_integers",
                 {cell(RuntimeValue::integer(kBeyondFloat)), cell(RuntimeValue::number(0.5))}, {}, {}},
        RoadCase{"texts", {cell(RuntimeValue::text("a")), cell(RuntimeValue::text(""))}, "u", "u"},
        RoadCase{"texts_as_large_strings", {cell(RuntimeValue::text("a"))}, "U", {}},
        RoadCase{"ill_formed_text", {cell(RuntimeValue::text("\xFF"))}, {}, {}},
        RoadCase{"bools", {cell(RuntimeValue::boolean(true))}, {}, "b"},
        RoadCase{"dates", {cell(date(1, 1, 1)), cell(date(9999, 12, 31))}, {}, "tdD"},
        RoadCase{"date_before_year_one", {cell(date(0, 12, 31))}, {}, {}},
        RoadCase{"datetimes", {cell(RuntimeValue::datetime(DateTime{*calendar::make_date(2020, 1, 1), Time{1, 2}}))}, {}, "tsu:"},
        RoadCase{"datetimes_with_a_zone", {cell(RuntimeValue::datetime(DateTime{}))}, "tsu:UTC", {}},
        RoadCase{"times", {cell(RuntimeValue::time(Time{5, 0}))}, {}, "ttu"},
        RoadCase{"all_null_inferred", {null_cell(), null_cell()}, {}, "n"},
        RoadCase{"no_cells", {}, {}, "n"},
        RoadCase{"all_null_as_string", {null_cell()}, "u", "u"},
        RoadCase{"all_null_as_timestamp", {null_cell()}, "tsu:UTC", "tsu:UTC"},
        RoadCase{"all_null_as_decimal", {null_cell()}, "d:10,2", {}},
        RoadCase{"mixed_kinds", {cell(RuntimeValue::text("a")), cell(RuntimeValue::integer(1))}, {}, {}},
        RoadCase{"dates_and_datetimes", {cell(date(2020, 1, 1)), cell(RuntimeValue::datetime(DateTime{}))}, {}, {}},
        RoadCase{"decimals", {cell(RuntimeValue::decimal("1.5"))}, {}, {}},
        RoadCase{"lists", {cell(RuntimeValue(ValueVariant(std::in_place_index<11>, ListValue{})))}, {}, {}},
        RoadCase{"source_cells", {OutputCell{SourceCell{}}}, {}, {}},
        RoadCase{"raw_timestamps", {cell(raw_stamp(1, TimeUnit::Nanosecond, "UTC")), null_cell()}, "tsn:UTC", "tsn:UTC",
                 kNanosUtc},
        RoadCase{"raw_timestamps_of_another_type", {cell(raw_stamp(1, TimeUnit::Nanosecond, "UTC"))}, "tsn:", {},
                 kNanosUtc},
        RoadCase{"temporal_column_without_values", {null_cell()}, "tsn:UTC", "tsn:UTC", kNanosUtc}),
    [](const testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.label); });

// A single null cell still yields a plan, so the refusal below comes from the requested type
// alone: a list of int64 ("+l") and a dictionary type both decline.
TEST(OutputNativeRoad, NestedOrDictionaryTypesAlwaysGoThroughPython) {
  const auto plan = plan_native_column({null_cell()}, std::nullopt);
  ASSERT_TRUE(plan.has_value());
  arrow_c::DataType list;
  list.id = arrow_c::TypeId::List;
  list.format = "+l";
  auto item = std::make_shared<arrow_c::Field>();
  item->name = "item";
  item->type = *arrow_c::parse_leaf_format("l");
  list.children.push_back(item);
  EXPECT_FALSE(native_format_for(*plan, &list).has_value());
  arrow_c::DataType dictionary;
  dictionary.id = arrow_c::TypeId::Dictionary;
  dictionary.format = "i";
  EXPECT_FALSE(native_format_for(*plan, &dictionary).has_value());
}

template <typename T>
T value_at(const arrow_c::OwnedArray& array, size_t buffer, size_t index) {
  T value;
  std::memcpy(&value, array.buffers[buffer]->data() + index * sizeof(T), sizeof(T));
  return value;
}

arrow_c::OwnedArray build(const std::vector<OutputCell>& cells, const std::string& format,
                          std::optional<TypeExpectation> temporal = std::nullopt) {
  auto plan = plan_native_column(cells, temporal);
  // gtest ASSERT_* cannot be used in a function returning a value, so failures here are recorded
  // with EXPECT_*.
  EXPECT_TRUE(plan.has_value());
  auto built = build_native_array(cells, *plan, format);
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

// In double arithmetic 0.1 + 0.2 is 0.30000000000000004, yet the buffer holds exactly 0.3; -0.0 is
// stored without its sign, and integer -3 widens to -3.0.
TEST(OutputNativeBuffers, NumbersAreSnappedAndIntegersWidened) {
  const auto array = build({cell(RuntimeValue::number(0.1 + 0.2)), null_cell(), cell(RuntimeValue::integer(-3)),
                            cell(RuntimeValue::number(-0.0))},
                           "g");
  EXPECT_EQ(array.null_count, 1);
  ASSERT_TRUE(array.buffers[0].has_value());
  // Validity bits run least significant first: rows 0, 2 and 3 valid with row 1 null give 0b1101.
  EXPECT_EQ((*array.buffers[0])[0], 0b1101);
  EXPECT_EQ(value_at<double>(array, 1, 0), 0.3);
  EXPECT_EQ(value_at<double>(array, 1, 2), -3.0);
  EXPECT_FALSE(std::signbit(value_at<double>(array, 1, 3)));
}

// With no nulls the validity buffer is left out entirely; unsigned 6 is stored in the int64 value
// buffer.
TEST(OutputNativeBuffers, ColumnsWithoutNullsHaveNoValidityBitmap) {
  const auto array = build({cell(RuntimeValue::integer(5)), cell(RuntimeValue::unsigned_int(6))}, "l");
  EXPECT_EQ(array.null_count, 0);
  EXPECT_FALSE(array.buffers[0].has_value());
  EXPECT_EQ(value_at<int64_t>(array, 1, 1), 6);
}

// Offsets: "ab" spans 0 to 2, the null adds no bytes (2 to 2), and the two UTF-8 bytes of "é" span
// 2 to 4, so three rows take four offsets.
TEST(OutputNativeBuffers, TextsAreConcatenatedWithOffsets) {
  const auto array = build({cell(RuntimeValue::text("ab")), null_cell(), cell(RuntimeValue::text("\xC3\xA9"))}, "u");
  ASSERT_EQ(array.buffers.size(), 3u);
  EXPECT_EQ(value_at<int32_t>(array, 1, 0), 0);
  EXPECT_EQ(value_at<int32_t>(array, 1, 1), 2);
  EXPECT_EQ(value_at<int32_t>(array, 1, 2), 2);
  EXPECT_EQ(value_at<int32_t>(array, 1, 3), 4);
  EXPECT_EQ(std::string(array.buffers[2]->begin(), array.buffers[2]->end()), "ab\xC3\xA9");
}

TEST(OutputNativeBuffers, TemporalValuesUseTheirArrowUnits) {
  // date32 counts days from 1970-01-01: 1970-01-02 is 1 and 1969-12-31 is -1.
  const auto dates = build({cell(date(1970, 1, 2)), cell(date(1969, 12, 31))}, "tdD");
  EXPECT_EQ(value_at<int32_t>(dates, 1, 0), 1);
  EXPECT_EQ(value_at<int32_t>(dates, 1, 1), -1);

  const auto stamps =
      build({cell(RuntimeValue::datetime(DateTime{*calendar::make_date(1969, 12, 31), Time{86399, 999999999}}))}, "tsu:");
  EXPECT_EQ(value_at<int64_t>(stamps, 1, 0), -1);

  // 3600 seconds is 3600000000 microseconds; the 1999 nanoseconds add 1 microsecond, with the
  // remaining 999 dropped, giving 3600000001.
  const auto times = build({cell(RuntimeValue::time(Time{3600, 1999}))}, "ttu");
  EXPECT_EQ(value_at<int64_t>(times, 1, 0), 3600000001);

  // Raw timestamps keep their stored count unchanged: -42 nanoseconds is written as -42.
  const auto raw = build({cell(raw_stamp(-42, TimeUnit::Nanosecond, "UTC"))}, "tsn:UTC", kNanosUtc);
  EXPECT_EQ(value_at<int64_t>(raw, 1, 0), -42);
}

TEST(OutputNativeBuffers, BooleansArePackedBits) {
  const auto array = build({cell(RuntimeValue::boolean(true)), cell(RuntimeValue::boolean(false)), null_cell(),
                            cell(RuntimeValue::boolean(true))},
                           "b");
  // Validity 0b1011 marks rows 0, 1 and 3 present; values 0b1001 set only rows 0 and 3, with both
  // the false row and the null row left as 0.
  EXPECT_EQ((*array.buffers[0])[0], 0b1011);
  EXPECT_EQ((*array.buffers[1])[0], 0b1001);
}

TEST(OutputNativeBuffers, AllNullColumnsHaveTheBuffersOfTheirType) {
  // The null type "n" has no buffers at all, while an all-null utf8 column keeps validity, offsets
  // and data.
  const auto nulls = build({null_cell(), null_cell()}, "n");
  EXPECT_EQ(nulls.null_count, 2);
  EXPECT_TRUE(nulls.buffers.empty());
  const auto texts = build({null_cell(), null_cell()}, "u");
  EXPECT_EQ(texts.null_count, 2);
  ASSERT_EQ(texts.buffers.size(), 3u);
  // Offsets hold rows + 1 entries, so two null rows take three int32 offsets.
  EXPECT_EQ(texts.buffers[1]->size(), 3 * sizeof(int32_t));
  // With no cells the array has length 0 and no nulls.
  const auto empty = build({}, "l");
  EXPECT_EQ(empty.length, 0);
  EXPECT_EQ(empty.null_count, 0);
}

}  // namespace
}  // namespace tarnvel
