/*
 * Tests the Arrow C import layer: leaf format strings parsed into types, schema trees read into
 * fields, arrays taken over from a producer, and streams read batch by batch. Each test builds an
 * ArrayLayout with the test builders and exports it into the C structures. Those exports register
 * every live producer structure in a ReleaseLog. The import side then reads the structures through
 * parse_leaf_format, read_field, import_array or StreamReader. Besides the resulting types and
 * errors, most tests check that log.live ends at 0, so every exported structure is released on
 * both the success and the refusal paths.
 */
#include <gtest/gtest.h>

#include "arrow_builders.h"
#include "arrow_c/array_data.h"
#include "arrow_c/schema_import.h"
#include "arrow_c/stream_reader.h"

namespace tarnvel::arrow_c {
namespace {

using namespace tarnvel::testing;

// One parameter row: a leaf format string and the debug text its parsed type must print as.
struct FormatCase {
  const char* format;
  const char* debug;
};

class FormatParsing : public ::testing::TestWithParam<FormatCase> {};

// The parsed type must also keep the format string it came from, spelled exactly as given.
TEST_P(FormatParsing, GivesTheDebugNotation) {
  auto type = parse_leaf_format(GetParam().format);
  ASSERT_TRUE(type.ok()) << type.error();
  EXPECT_EQ(debug_type_text(**type), GetParam().debug);
  EXPECT_EQ((*type)->format, GetParam().format);
}

// The third decimal component selects the width ("d:40,2,256" gives Decimal256, "d:9,3,32" gives
// Decimal32), and a negative scale is accepted. An empty zone after "tss:" reads as None, while
// any text after the colon becomes Some(zone).
INSTANTIATE_TEST_SUITE_P(
    Leaves, FormatParsing,
    ::testing::Values(FormatCase{"n", "Null"}, FormatCase{"b", "Boolean"}, FormatCase{"c", "Int8"},
                      FormatCase{"C", "UInt8"}, FormatCase{"s", "Int16"}, FormatCase{"S", "UInt16"},
                      FormatCase{"i", "Int32"}, FormatCase{"I", "UInt32"}, FormatCase{"l", "Int64"},
                      FormatCase{"L", "UInt64"}, FormatCase{"e", "Float16"}, FormatCase{"f", "Float32"},
                      FormatCase{"g", "Float64"}, FormatCase{"z", "Binary"}, FormatCase{"Z", "LargeBinary"},
                      FormatCase{"vz", "BinaryView"}, FormatCase{"u", "Utf8"}, FormatCase{"U", "LargeUtf8"},
                      FormatCase{"vu", "Utf8View"}, FormatCase{"w:16", "FixedSizeBinary(16)"},
                      FormatCase{"d:10,2", "Decimal128(10, 2)"}, FormatCase{"d:10,-2", "Decimal128(10, -2)"},
                      FormatCase{"d:40,2,256", "Decimal256(40, 2)"}, FormatCase{"d:9,3,32", "Decimal32(9, 3)"},
                      FormatCase{"tdD", "Date32"}, FormatCase{"tdm", "Date64"},
                      FormatCase{"tts", "Time32(Second)"}, FormatCase{"ttm", "Time32(Millisecond)"},
                      FormatCase{"ttu", "Time64(Microsecond)"}, FormatCase{"ttn", "Time64(Nanosecond)"},
                      FormatCase{"tss:", "Timestamp(Second, None)"},
                      FormatCase{"tsn:Europe/Berlin", "Timestamp(Nanosecond, Some(\"Europe/Berlin\"))"},
                      FormatCase{"tDs", "Duration(Second)"}, FormatCase{"tDn", "Duration(Nanosecond)"},
                      FormatCase{"tiM", "Interval(YearMonth)"}, FormatCase{"tiD", "Interval(DayTime)"},
                      FormatCase{"tin", "Interval(MonthDayNano)"}));

// Every malformed string gets the same message with the string quoted. "d:10" lacks a scale,
// "d:1,2,99" has an unaccepted width, "w:-1" has a negative size, "tt" and "tsx:" lack a valid
// unit, and "ll" has text after a complete format.
TEST(FormatParsing, RefusesMalformedFormats) {
  for (const char* format : {"", "x", "d:10", "d:1,2,99", "d:a,b", "w:", "w:-1", "tsx:", "tt", "tdX", "tiQ", "ll"}) {
    auto type = parse_leaf_format(format);
    ASSERT_FALSE(type.ok()) << format;
    EXPECT_EQ(type.error(), "unrecognized Arrow C format string '" + std::string(format) + "'");
  }
}

// Exports the layout as an ArrowSchema, reads it, and releases the schema before returning. The
// callers use the field after that release, so read_field must keep nothing pointing into the
// schema. The release also counts toward the log.live checks.
Result<FieldRef> read_layout(const ArrayLayout& layout, ReleaseLog& log) {
  ArrowSchema schema{};
  export_schema(layout, &schema, log);
  auto field = read_field(schema);
  schema.release(&schema);
  return field;
}

TEST(SchemaImport, ReadsNestedTypesNamesFlagsAndMetadata) {
  ReleaseLog log;
  // The list's child is given no name here, yet the expected text below names it "item".
  ArrayLayout list = named(list_of(fixed<int64_t>("l", {}), {0}), "xs");
  list.metadata = MetadataPairs{{"k", "v"}, {"empty", ""}};
  ArrayLayout inner = named(fixed<int32_t>("i", {}), "a");
  inner.nullable = false;
  ArrayLayout structure = named(struct_of({inner, named(strings({}), "b")}, 0), "s");
  ArrayLayout dict = named(dictionary(fixed<int8_t>("c", {}), strings({})), "d");
  // The ordered flag set on the schema node must come out as dictionary_ordered on the imported
  // type.
  dict.extra_flags = kFlagDictionaryOrdered;

  auto list_field = read_layout(list, log);
  ASSERT_TRUE(list_field.ok()) << list_field.error();
  EXPECT_EQ(debug_field_text(**list_field),
            "Field { name: \"xs\", data_type: List(Field { name: \"item\", data_type: Int64, nullable: true, "
            "dict_id: 0, dict_is_ordered: false, metadata: {} }), nullable: true, dict_id: 0, dict_is_ordered: "
            "false, metadata: {\"k\": \"v\", \"empty\": \"\"} }");

  auto struct_field = read_layout(structure, log);
  ASSERT_TRUE(struct_field.ok()) << struct_field.error();
  const DataType& st = *(*struct_field)->type;
  ASSERT_EQ(st.id, TypeId::Struct);
  ASSERT_EQ(st.children.size(), 2u);
  EXPECT_FALSE(st.children[0]->nullable);
  EXPECT_EQ(st.children[1]->name, "b");

  auto dict_field = read_layout(dict, log);
  ASSERT_TRUE(dict_field.ok()) << dict_field.error();
  EXPECT_EQ(debug_type_text(*(*dict_field)->type), "Dictionary(Int8, Utf8)");
  EXPECT_TRUE((*dict_field)->type->dictionary_ordered);
  // Three schemas were exported and each was released inside read_layout, so none remain live.
  EXPECT_EQ(log.live, 0);
}

// Each case is a structurally valid C schema whose node contents contradict its format, and each
// is refused with a message giving the format and the child count or key type found.
TEST(SchemaImport, RefusesInconsistentNodes) {
  ReleaseLog log;
  ArrayLayout list_without_child = list_of(fixed<int64_t>("l", {}), {0});
  list_without_child.children.clear();
  ArrayLayout float_keys = dictionary(fixed<float>("f", {}), strings({}));
  ArrayLayout primitive_with_child = fixed<int64_t>("l", {});
  primitive_with_child.children.push_back(fixed<int64_t>("l", {}));
  EXPECT_EQ(read_layout(list_without_child, log).error(), "Arrow schema node of format '+l' has 0 children");
  EXPECT_EQ(read_layout(float_keys, log).error(), "Arrow dictionary index type must be an integer, got format 'f'");
  EXPECT_EQ(read_layout(primitive_with_child, log).error(), "Arrow schema node of format 'l' has 1 children");
  EXPECT_EQ(log.live, 0);
}

// Wraps the leaf in kMaxTypeDepth + 5 lists. The read must stop with the depth error rather than
// descend through every level, and the schema must still be released afterwards.
TEST(SchemaImport, BoundsNestingDepth) {
  ReleaseLog log;
  ArrayLayout deep = fixed<int64_t>("l", {});
  for (int i = 0; i < kMaxTypeDepth + 5; ++i) deep = list_of(deep, {0});
  auto field = read_layout(deep, log);
  ASSERT_FALSE(field.ok());
  EXPECT_EQ(field.error(), "Arrow schema nesting exceeds 64 levels");
  EXPECT_EQ(log.live, 0);
}

// b differs from a only in the child's nullable flag, which makes the types unequal. c differs
// only in having explicit empty child metadata.
TEST(DataTypes, EqualityComparesChildrenAndMetadataAsSets) {
  ReleaseLog log;
  ArrayLayout a = list_of(fixed<int64_t>("l", {}), {0});
  ArrayLayout b = a;
  b.children[0].nullable = false;
  ArrayLayout c = a;
  c.children[0].metadata = MetadataPairs{};
  auto fa = read_layout(a, log), fb = read_layout(b, log), fc = read_layout(c, log);
  EXPECT_FALSE(data_type_equal(*(*fa)->type, *(*fb)->type));
  EXPECT_TRUE(data_type_equal(*(*fa)->type, *(*fc)->type));  // absent metadata equals empty
  EXPECT_TRUE(metadata_equal(Metadata{{"a", "1"}, {"b", "2"}}, Metadata{{"b", "2"}, {"a", "1"}}));
  EXPECT_FALSE(metadata_equal(Metadata{{"a", "1"}}, Metadata{{"a", "2"}}));
}

// A list of 2 rows with offsets {0, 2, 3} over a 3-value child. The export creates two producer
// structures, one for the list and one for its child.
TEST(ArrayImport, TakesOverAndReleasesOnceWhenTheLastShareGoes) {
  ReleaseLog log;
  ArrayLayout layout = list_of(fixed<int64_t>("l", {1, 2, 3}), {0, 2, 3});
  auto field = read_layout(layout, log);
  ASSERT_TRUE(field.ok());
  ArrowArray raw{};
  export_array(layout, &raw, log);
  EXPECT_EQ(log.live, 2);
  ArrayRef child;
  {
    auto array = import_array(&raw, (*field)->type);
    ASSERT_TRUE(array.ok()) << array.error();
    // Taking over moves the structure: the caller's copy loses its release callback, and the
    // imported array becomes responsible for releasing it.
    EXPECT_EQ(raw.release, nullptr);  // moved out: the producer's structure is marked released
    EXPECT_EQ((*array)->length, 2);
    child = (*array)->children[0];
  }
  // The parent array handle is gone, but a child share still holds both producer structures.
  EXPECT_EQ(log.live, 2);  // the child keeps the whole import alive
  child.reset();
  EXPECT_EQ(log.live, 0);

  // A released structure is refused and not touched.
  auto again = import_array(&raw, (*field)->type);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "the Arrow array was already released");
}

// The schema and the array come from separate layouts, so the array sent can disagree with the
// type declared.
struct MalformedCase {
  const char* label;
  ArrayLayout schema;  // what the schema declares
  ArrayLayout array;   // what the producer sends
  const char* error;
};

class MalformedArrays : public ::testing::TestWithParam<MalformedCase> {};

// Even when import refuses the array, it must have taken the structure over: release is cleared on
// the caller's copy, and every producer structure, child or dictionary included, is released.
TEST_P(MalformedArrays, AreRefusedAndReleased) {
  ReleaseLog log;
  const MalformedCase& c = GetParam();
  auto field = read_layout(c.schema, log);
  ASSERT_TRUE(field.ok()) << field.error();
  ArrowArray raw{};
  export_array(c.array, &raw, log);
  auto array = import_array(&raw, (*field)->type);
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error(), c.error);
  EXPECT_EQ(raw.release, nullptr);
  EXPECT_EQ(log.live, 0);
}

// Each helper copies a valid layout and breaks one property, while the schema built from the
// original stays valid.
ArrayLayout with_buffers(ArrayLayout layout, size_t count) {
  layout.buffers.resize(count);
  return layout;
}

ArrayLayout with_null_count(ArrayLayout layout, int64_t null_count) {
  layout.null_count = null_count;
  return layout;
}

ArrayLayout with_length(ArrayLayout layout, int64_t length) {
  layout.length = length;
  return layout;
}

ArrayLayout without_dictionary(ArrayLayout layout) {
  layout.dictionary.reset();
  return layout;
}

ArrayLayout with_extra_child(ArrayLayout layout) {
  layout.children.push_back(fixed<int64_t>("l", {}));
  return layout;
}

// Two non-null Int32 rows. The dictionary and list constants are likewise small valid layouts that
// the cases below corrupt.
const ArrayLayout kInts = fixed<int32_t>("i", {1, 2});
const ArrayLayout kDictionary = dictionary(fixed<int32_t>("i", {0}), strings({"a"}));
const ArrayLayout kList = list_of(fixed<int64_t>("l", {1}), {0, 1});

// The label becomes the test name, so each label must be unique and contain only characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedArrays,
    ::testing::Values(
        MalformedCase{"buffer_count", kInts, with_buffers(kInts, 3), "Arrow array of type Int32 has 3 buffers"},
        MalformedCase{"nulls_without_bitmap", kInts, with_null_count(kInts, 1),
                      "Arrow array of type Int32 reports nulls but has no validity bitmap"},
        MalformedCase{"negative_length", kInts, with_length(kInts, -1),
                      "Arrow array of type Int32 has a negative length, offset or null count"},
        MalformedCase{"missing_dictionary", kDictionary, without_dictionary(kDictionary),
                      "Arrow array of type Dictionary(Int32, Utf8) has no dictionary array"},
        MalformedCase{"extra_child", kList, with_extra_child(kList),
                      "Arrow array of type List(Field { name: \"item\", data_type: Int64, nullable: true, dict_id: "
                      "0, dict_is_ordered: false, metadata: {} }) has 2 children, expected 1"}),
    [](const auto& info) { return std::string(info.param.label); });

// take_over empties both release and private_data on the caller's stream, so the caller can no
// longer release or reach the producer state.
TEST(StreamReader, TakeOverMarksTheSourceReleasedAndReleasesOnce) {
  ReleaseLog log;
  ArrowArrayStream raw{};
  export_stream(stream_of({batch({fixed<int64_t>("l", {1, 2})})}), &raw, log);
  {
    StreamReader reader = StreamReader::take_over(&raw);
    EXPECT_EQ(raw.release, nullptr);
    EXPECT_EQ(raw.private_data, nullptr);
    auto schema = reader.read_schema();
    ASSERT_TRUE(schema.ok()) << schema.error();
    auto first = reader.read_next(*schema);
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->num_rows, 2);
    // After the only batch, read_next succeeds with an empty optional, which marks the end of the
    // stream.
    auto end = reader.read_next(*schema);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
    // Releasing the reader frees the stream itself, but the batch in `first` keeps its own
    // producer structures alive until the scope ends.
    reader.release();
    EXPECT_EQ(log.live, 2);  // the batch and its column, still held by `first`
    reader.release();        // a second release does nothing
  }
  EXPECT_EQ(log.live, 0);

  // Taking over an already released stream still builds a reader, but its first read fails with a
  // fixed message.
  StreamReader second = StreamReader::take_over(&raw);
  auto schema = second.read_schema();
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error(), "the Arrow C stream was already released");
}

// fail_at_batch = 0 makes the exported stream fail its first get_next call. The reader must pass
// on the producer's error text unchanged.
TEST(StreamReader, ReportsTheProducersErrorText) {
  ReleaseLog log;
  StreamLayout layout = stream_of({batch({fixed<int64_t>("l", {1})})});
  // The schema is still delivered; only the batch request fails.
  layout.fail_at_batch = 0;
  ArrowArrayStream raw{};
  export_stream(layout, &raw, log);
  StreamReader reader = StreamReader::take_over(&raw);
  auto schema = reader.read_schema();
  ASSERT_TRUE(schema.ok());
  auto next = reader.read_next(*schema);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error(), "producer failed on purpose");
}

}  // namespace
}  // namespace tarnvel::arrow_c
