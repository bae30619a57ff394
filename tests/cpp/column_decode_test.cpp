/*
 * Tests how imported Arrow columns are decoded into RuntimeValues row by row. decode() exports a
 * hand-built layout, reads its schema, imports the array and runs decode_column_values, then
 * checks that every producer structure was released. The Decoding cases give the expected value of
 * every row, covering nulls, slices, dictionaries, decimals, dates and times. The Refusals cases
 * give the exact error for unsupported or nested types, out-of-range dictionary keys and date or
 * time values outside their range. Separate tests cover NaN widening, text lent from a shared
 * dictionary entry through decode_source_column and read_decoded_cell, and decimal128_text.
 */
#include "source_view/column_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arrow_builders.h"
#include "arrow_c/schema_import.h"
#include "calendar/civil_date.h"

namespace tarnvel {
namespace {

using namespace tarnvel::testing;
using std::nullopt;

// Imports a hand-built array the way a batch column arrives and decodes it.
Result<std::vector<RuntimeValue>> decode(const ArrayLayout& layout) {
  ReleaseLog log;
  // Starts as a failure so that the result is an error unless decoding is reached.
  Result<std::vector<RuntimeValue>> values = fail("not decoded");
  {
    ArrowSchema schema{};
    export_schema(layout, &schema, log);
    auto field = arrow_c::read_field(schema);
    schema.release(&schema);
    if (!field.ok()) return fail("schema: " + field.error());
    ArrowArray raw{};
    export_array(layout, &raw, log);
    auto array = arrow_c::import_array(&raw, (*field)->type);
    if (!array.ok()) return fail("import: " + array.error());
    values = decode_column_values(*array);
  }
  EXPECT_EQ(log.live, 0);
  return values;
}

RuntimeValue I(int64_t v) { return RuntimeValue::integer(v); }
RuntimeValue U(uint64_t v) { return RuntimeValue::unsigned_int(v); }
RuntimeValue N(double v) { return RuntimeValue::number(v); }
RuntimeValue T(std::string v) { return RuntimeValue::text(std::move(v)); }
RuntimeValue B(bool v) { return RuntimeValue::boolean(v); }
RuntimeValue D(std::string v) { return RuntimeValue::decimal(std::move(v)); }
RuntimeValue Null() { return RuntimeValue::null(); }
RuntimeValue day(int64_t y, int64_t m, int64_t d) { return RuntimeValue::date(*calendar::make_date(y, m, d)); }
RuntimeValue time_of_day(uint32_t seconds, uint32_t nanos) { return RuntimeValue::time(Time{seconds, nanos}); }
// There is no named factory for a raw time, so the variant alternative at index 4 is built
// directly. raw_timestamp does the same with index 3.
RuntimeValue raw_time(int64_t v, TimeUnit unit) {
  return RuntimeValue(ValueVariant(std::in_place_index<4>, RawTime{v, unit}));
}
RuntimeValue raw_timestamp(int64_t v, TimeUnit unit, std::optional<std::string> zone) {
  return RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{v, unit, std::move(zone)}));
}

// Only bit 127 is set, giving the most negative __int128,
// -170141183460469231731687303715884105728.
constexpr __int128 kInt128Min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);

struct DecodeCase {
  const char* label;
  ArrayLayout layout;
  std::vector<RuntimeValue> expected;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesTheValueOfEveryRow) {
  auto values = decode(GetParam().layout);
  ASSERT_TRUE(values.ok()) << values.error();
  EXPECT_EQ(*values, GetParam().expected);
}

// Ten rows with nulls at rows 1 and 4. A slice from row 3 puts its null at row 1, read from bitmap
// bit 4, which is not byte-aligned.
ArrayLayout ints10() { return fixed<int32_t>("i", {1, nullopt, 3, 4, nullopt, 6, 7, 8, 9, 10}); }

// date32 and date64 accept exactly the span from -262143-01-01 to 262142-12-31. date64 floors
// milliseconds to days: -86400001 gives 1969-12-30. time32 becomes seconds plus nanoseconds:
// 86399999 ms gives 86399 s and 999000000 ns. time64 is kept raw even outside one day. A decimal's
// unscaled integer is shown with the scale's digits after the point: 12345 at scale 2 gives
// "123.45", and -1 gives "-0.01". A negative scale decodes only when every row is null. A
// dictionary entry that no key selects is never decoded.
INSTANTIATE_TEST_SUITE_P(
    Types, Decoding,
    ::testing::Values(
        DecodeCase{"null", nulls(5), {Null(), Null(), Null(), Null(), Null()}},
        DecodeCase{"boolean", bools({true, nullopt, false}), {B(true), Null(), B(false)}},
        DecodeCase{"int8", fixed<int8_t>("c", {-128, nullopt, 127}), {I(-128), Null(), I(127)}},
        DecodeCase{"int16", fixed<int16_t>("s", {-32768, nullopt}), {I(-32768), Null()}},
        DecodeCase{"int32", fixed<int32_t>("i", {nullopt, -7}), {Null(), I(-7)}},
        DecodeCase{"int64",
                   fixed<int64_t>("l", {std::numeric_limits<int64_t>::min(), nullopt}),
                   {I(std::numeric_limits<int64_t>::min()), Null()}},
        DecodeCase{"uint8", fixed<uint8_t>("C", {255, nullopt}), {U(255), Null()}},
        DecodeCase{"uint16", fixed<uint16_t>("S", {65535}), {U(65535)}},
        DecodeCase{"uint32", fixed<uint32_t>("I", {4294967295u, nullopt}), {U(4294967295u), Null()}},
        DecodeCase{"uint64_largest",
                   fixed<uint64_t>("L", {std::numeric_limits<uint64_t>::max(), nullopt}),
                   {U(std::numeric_limits<uint64_t>::max()), Null()}},
        DecodeCase{"float32", fixed<float>("f", {0.1f, nullopt, -INFINITY}),
                   {N(static_cast<double>(0.1f)), Null(), N(-INFINITY)}},
        DecodeCase{"float64", fixed<double>("g", {0.1, nullopt}), {N(0.1), Null()}},
        DecodeCase{"utf8", strings({"a", nullopt, "", "\xC3\x9F"}), {T("a"), Null(), T(""), T("\xC3\x9F")}},
        DecodeCase{"large_utf8", strings({"xy", nullopt}, true), {T("xy"), Null()}},
        DecodeCase{"invalid_utf8_copied", strings({"\xFF\xE2\x82", "ok"}), {T("\xFF\xE2\x82"), T("ok")}},
        DecodeCase{"timestamp_zone", fixed<int64_t>("tsu:Europe/Berlin", {1, nullopt}),
                   {raw_timestamp(1, TimeUnit::Microsecond, "Europe/Berlin"), Null()}},
        DecodeCase{"timestamp_no_zone", fixed<int64_t>("tsn:", {-5}), {raw_timestamp(-5, TimeUnit::Nanosecond, nullopt)}},
        DecodeCase{"date32_bounds", fixed<int32_t>("tdD", {0, -719162, 95026236, -96465292, nullopt}),
                   {day(1970, 1, 1), day(1, 1, 1), day(262142, 12, 31), day(-262143, 1, 1), Null()}},
        DecodeCase{"date64_floor", fixed<int64_t>("tdm", {86399999, -86400001, -1, nullopt}),
                   {day(1970, 1, 1), day(1969, 12, 30), day(1969, 12, 31), Null()}},
        DecodeCase{"date64_bounds", fixed<int64_t>("tdm", {95026237LL * 86400000 - 1, -96465292LL * 86400000}),
                   {day(262142, 12, 31), day(-262143, 1, 1)}},
        DecodeCase{"time32_second_bounds", fixed<int32_t>("tts", {0, 86399, nullopt}),
                   {time_of_day(0, 0), time_of_day(86399, 0), Null()}},
        DecodeCase{"time32_millisecond", fixed<int32_t>("ttm", {86399999, 1}),
                   {time_of_day(86399, 999000000), time_of_day(0, 1000000)}},
        DecodeCase{"time64_unchecked", fixed<int64_t>("ttu", {90000000000, -5, nullopt}),
                   {raw_time(90000000000, TimeUnit::Microsecond), raw_time(-5, TimeUnit::Microsecond), Null()}},
        DecodeCase{"time64_nanosecond", fixed<int64_t>("ttn", {7}), {raw_time(7, TimeUnit::Nanosecond)}},
        DecodeCase{"decimal_texts", decimal128(10, 2, {12345, 0, 100, nullopt, -1}),
                   {D("123.45"), D("0.00"), D("1.00"), Null(), D("-0.01")}},
        DecodeCase{"decimal_small_magnitudes", decimal128(10, 3, {5, -5}), {D("0.005"), D("-0.005")}},
        DecodeCase{"decimal_scale_10_over_5_digits", decimal128(15, 10, {12345}), {D("0.0000012345")}},
        DecodeCase{"decimal_scale_7_over_0", decimal128(9, 7, {0}), {D("0.0000000")}},
        DecodeCase{"decimal_scale_0", decimal128(38, 0, {-100, kInt128Min}),
                   {D("-100"), D("-170141183460469231731687303715884105728")}},
        DecodeCase{"decimal_chunk_boundary", decimal128(38, 0, {static_cast<__int128>(10000000000000000000ull)}),
                   {D("10000000000000000000")}},
        DecodeCase{"decimal_negative_scale_all_null", decimal128(10, -2, {nullopt, nullopt}), {Null(), Null()}},
        DecodeCase{"sliced_unaligned_bitmap", sliced(ints10(), 3, 5), {I(4), Null(), I(6), I(7), I(8)}},
        DecodeCase{"sliced_bools", sliced(bools({true, false, nullopt, true, false, true, nullopt, false, true}), 5, 4),
                   {B(true), Null(), B(false), B(true)}},
        DecodeCase{"sliced_strings", sliced(strings({"a", "bb", nullopt, "ccc", "d"}), 1, 3),
                   {T("bb"), Null(), T("ccc")}},
        DecodeCase{"dictionary_int32_utf8", dictionary(fixed<int32_t>("i", {1, nullopt, 0, 1}), strings({"a", "b"})),
                   {T("b"), Null(), T("a"), T("b")}},
        DecodeCase{"dictionary_uint8_null_entry", dictionary(fixed<uint8_t>("C", {0, 1, 2}), strings({"x", nullopt, "z"})),
                   {T("x"), Null(), T("z")}},
        DecodeCase{"dictionary_int64_numbers", dictionary(fixed<int64_t>("l", {2, 2, 0}), fixed<double>("g", {1.5, 2.5, 3.5})),
                   {N(3.5), N(3.5), N(1.5)}},
        DecodeCase{"dictionary_sliced", sliced(dictionary(fixed<int16_t>("s", {0, 1, nullopt, 1}), strings({"p", "q"})), 1, 3),
                   {T("q"), Null(), T("q")}},
        DecodeCase{"dictionary_unselected_bad_date",
                   dictionary(fixed<int8_t>("c", {0, 0}), fixed<int32_t>("tdD", {0, 99999999})),
                   {day(1970, 1, 1), day(1970, 1, 1)}}),
    [](const auto& info) { return std::string(info.param.label); });

// The type or value and the exact error text expected when decoding is refused.
struct RefusalCase {
  const char* label;
  ArrayLayout layout;
  std::string error;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, GiveTheirText) {
  auto values = decode(GetParam().layout);
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error(), GetParam().error);
}

ArrayLayout with_format(ArrayLayout layout, std::string format) {
  layout.format = std::move(format);
  return layout;
}

// The three shared texts: unsupported leaf types get the first prefix, nested types get the
// second, and the list item field's debug text is appended to List.
const std::string kUnsupported = "unsupported Arrow source column type for native cursor: ";
const std::string kNested = "source-backed value required for nested Arrow source column type: ";
const std::string kItemInt64 =
    "Field { name: \"item\", data_type: Int64, nullable: true, dict_id: 0, dict_is_ordered: false, metadata: {} }";

// Dictionary value types are checked even when no key selects a value, as the all-null float16
// case shows. A bad date is refused only when a key selects it. Row numbers count from the start
// of a slice: the slice at 1 of length 2 fails at row 1.
INSTANTIATE_TEST_SUITE_P(
    Types, Refusals,
    ::testing::Values(
        RefusalCase{"float16", fixed<uint16_t>("e", {1}), kUnsupported + "Float16"},
        RefusalCase{"binary", with_format(strings({"a"}), "z"), kUnsupported + "Binary"},
        RefusalCase{"large_binary", with_format(strings({"a"}, true), "Z"), kUnsupported + "LargeBinary"},
        RefusalCase{"duration", fixed<int64_t>("tDs", {1}), kUnsupported + "Duration(Second)"},
        RefusalCase{"interval", fixed<int32_t>("tiM", {1}), kUnsupported + "Interval(YearMonth)"},
        RefusalCase{"fixed_binary", fixed<int32_t>("w:4", {1}), kUnsupported + "FixedSizeBinary(4)"},
        RefusalCase{"decimal256", fixed<__int128>("d:40,2,256", {1}), kUnsupported + "Decimal256(40, 2)"},
        RefusalCase{"decimal_negative_scale", decimal128(10, -2, {nullopt, 5}), kUnsupported + "Decimal128(10, -2)"},
        RefusalCase{"dictionary_of_float16", dictionary(fixed<int32_t>("i", {nullopt}), fixed<uint16_t>("e", {1})),
                    kUnsupported + "Float16"},
        RefusalCase{"dictionary_of_list",
                    dictionary(fixed<int8_t>("c", {0}), list_of(fixed<int64_t>("l", {1}), {0, 1})),
                    kNested + "List(" + kItemInt64 + ")"},
        RefusalCase{"list", list_of(fixed<int64_t>("l", {1}), {0, 1}), kNested + "List(" + kItemInt64 + ")"},
        RefusalCase{"struct", struct_of({named(fixed<int64_t>("l", {1}), "a")}, 1),
                    kNested + "Struct([Field { name: \"a\", data_type: Int64, nullable: true, dict_id: 0, "
                              "dict_is_ordered: false, metadata: {} }])"},
        RefusalCase{"dictionary_key_out_of_range", dictionary(fixed<int32_t>("i", {0, 2}), strings({"a", "b"})),
                    "failed to decode dictionary Arrow source column: key 2 at row 1 is out of range for a "
                    "dictionary of 2 entries"},
        RefusalCase{"dictionary_negative_key", dictionary(fixed<int8_t>("c", {-1}), strings({"a"})),
                    "failed to decode dictionary Arrow source column: key -1 at row 0 is out of range for a "
                    "dictionary of 1 entries"},
        // An unsigned key beyond int64 reads as -1; the first row out of
        // range is the one named, past keys that index the dictionary.
        RefusalCase{"dictionary_uint64_key_beyond_int64",
                    dictionary(fixed<uint64_t>("L", {0, nullopt, 18446744073709551615ULL, 5}), strings({"a"})),
                    "failed to decode dictionary Arrow source column: key -1 at row 2 is out of range for a "
                    "dictionary of 1 entries"},
        RefusalCase{"dictionary_selected_bad_date",
                    dictionary(fixed<int8_t>("c", {0, nullopt, 1}), fixed<int32_t>("tdD", {0, 99999999})),
                    "failed to decode date32 value at row 2"},
        RefusalCase{"date32_past_max", fixed<int32_t>("tdD", {0, 95026237}), "failed to decode date32 value at row 1"},
        RefusalCase{"date32_before_min", fixed<int32_t>("tdD", {-96465293}), "failed to decode date32 value at row 0"},
        RefusalCase{"date64_past_max", fixed<int64_t>("tdm", {nullopt, 95026237LL * 86400000}),
                    "failed to decode date64 value at row 1"},
        RefusalCase{"date64_before_min", fixed<int64_t>("tdm", {0, -96465292LL * 86400000 - 1}),
                    "failed to decode date64 value at row 1"},
        RefusalCase{"time32_second_day", fixed<int32_t>("tts", {86400}), "failed to decode time32[s] value at row 0"},
        RefusalCase{"time32_second_negative", fixed<int32_t>("tts", {1, -1}),
                    "failed to decode time32[s] value at row 1"},
        RefusalCase{"time32_millisecond_negative", fixed<int32_t>("ttm", {-1}),
                    "failed to decode time32[ms] value at row 0"},
        RefusalCase{"date32_row_within_slice", sliced(fixed<int32_t>("tdD", {95026237, 0, 95026237}), 1, 2),
                    "failed to decode date32 value at row 1"}),
    [](const auto& info) { return std::string(info.param.label); });

// A NaN would not compare equal in the table, so this checks the kind and isnan separately.
TEST(Decoding, Float32NaNWidensToNaN) {
  auto values = decode(fixed<float>("f", {std::numeric_limits<float>::quiet_NaN()}));
  ASSERT_TRUE(values.ok());
  ASSERT_EQ((*values)[0].kind(), ValueKind::Number);
  EXPECT_TRUE(std::isnan((*values)[0].as_number()));
}

// Both rows use key 0, so a lent text value must point at the one decoded dictionary entry rather
// than at a copy per row.
TEST(Decoding, TextIsLentWhileNumbersArriveByValue) {
  ReleaseLog log;
  ArrayLayout layout = dictionary(fixed<int32_t>("i", {0, 0}), strings({"shared"}));
  ArrowSchema schema{};
  export_schema(layout, &schema, log);
  auto field = arrow_c::read_field(schema);
  schema.release(&schema);
  ArrowArray raw{};
  export_array(layout, &raw, log);
  auto array = arrow_c::import_array(&raw, (*field)->type);
  ASSERT_TRUE(array.ok());
  auto column = decode_source_column(*array);
  ASSERT_TRUE(column.ok()) << column.error();
  // read_decoded_cell fills a CellValue. `borrowed` is non-null for text lent from the column, and
  // get() yields the value.
  CellValue first, second;
  read_decoded_cell(**column, 0, first);
  read_decoded_cell(**column, 1, second);
  ASSERT_NE(first.borrowed, nullptr);
  EXPECT_EQ(first.borrowed, second.borrowed);  // both rows lend the one dictionary entry
  EXPECT_EQ(first.get(), T("shared"));
}

// Scale 0 prints no point. A value below one gets a leading "0.", as -7 at scale 1 gives "-0.7".
// The int128 maximum at scale 38 keeps one digit before the point. A scale of 40 exceeds the
// minimum's 39 digits, so zeros are padded after "0.".
TEST(Decoding, DecimalTextsFollowTheScaleRules) {
  EXPECT_EQ(decimal128_text(0, 0), "0");
  EXPECT_EQ(decimal128_text(-7, 1), "-0.7");
  const __int128 max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  EXPECT_EQ(decimal128_text(max, 38), "1.70141183460469231731687303715884105727");
  EXPECT_EQ(decimal128_text(kInt128Min, 40), "-0.0170141183460469231731687303715884105728");
}

}  // namespace
}  // namespace tarnvel
