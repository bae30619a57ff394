// The C Data export layer: schema copies and comparisons, arrays with owned
// buffers, views of foreign arrays that keep their owner alive, and capsules
// that release what they hold exactly once.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arrow_c/export_array.h"
#include "arrow_c/export_capsule.h"
#include "arrow_c/export_schema.h"

namespace tarnvel::arrow_c {
namespace {

OwnedSchema field(std::string name, std::string format, bool nullable = true,
                  std::vector<std::pair<std::string, std::string>> metadata = {}) {
  OwnedSchema out;
  out.name = std::move(name);
  out.format = std::move(format);
  out.flags = nullable ? kFlagNullable : 0;
  out.metadata = std::move(metadata);
  return out;
}

OwnedSchema list_of(OwnedSchema child, std::string name = "l") {
  OwnedSchema out = field(std::move(name), "+l");
  out.children.push_back(std::move(child));
  return out;
}

OwnedSchema struct_of(std::vector<OwnedSchema> children) {
  OwnedSchema out = field("s", "+s");
  out.children = std::move(children);
  return out;
}

// Exports and copies back: the round trip must keep every part.
OwnedSchema round_trip(const OwnedSchema& schema) {
  ArrowSchema exported{};
  EXPECT_TRUE(export_schema(schema, &exported).ok());
  auto copy = copy_schema(exported);
  exported.release(&exported);
  EXPECT_EQ(exported.release, nullptr);
  EXPECT_TRUE(copy.ok());
  return copy.ok() ? copy.value() : OwnedSchema{};
}

TEST(OutputArrowSchema, RoundTripKeepsNamesTypesFlagsMetadataAndDictionary) {
  OwnedSchema schema = struct_of({list_of(field("item", "l", false, {{"k", "v"}, {"a", ""}}), "xs"),
                                  field("name", "u", true)});
  schema.metadata = {{"origin", "source"}};
  auto dictionary = field("", "u");
  OwnedSchema encoded = field("code", "i");
  encoded.dictionary = std::make_shared<const OwnedSchema>(dictionary);
  encoded.flags |= kFlagDictionaryOrdered;
  schema.children.push_back(encoded);

  const OwnedSchema copy = round_trip(schema);
  EXPECT_EQ(field_text(copy), field_text(schema));
  EXPECT_TRUE(compatible_fields(copy, schema));
  ASSERT_EQ(copy.children.size(), 3u);
  EXPECT_EQ(copy.children[0].children[0].metadata, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}, {"a", ""}}));
  ASSERT_TRUE(copy.children[2].dictionary);
  EXPECT_EQ(copy.children[2].dictionary->format, "u");
  EXPECT_EQ(copy.children[2].flags & kFlagDictionaryOrdered, kFlagDictionaryOrdered);
}

struct CompatibilityCase {
  const char* label;
  OwnedSchema a;
  OwnedSchema b;
  bool compatible;
};

class OutputFieldCompatibility : public testing::TestWithParam<CompatibilityCase> {};

TEST_P(OutputFieldCompatibility, ComparesTypeNullabilityAndMetadataButNotTheName) {
  EXPECT_EQ(compatible_fields(GetParam().a, GetParam().b), GetParam().compatible);
  EXPECT_EQ(compatible_fields(GetParam().b, GetParam().a), GetParam().compatible);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFieldCompatibility,
    testing::Values(
        CompatibilityCase{"names_differ", list_of(field("item", "l"), "a"), list_of(field("item", "l"), "b"), true},
        CompatibilityCase{"child_types_differ", list_of(field("item", "l")), list_of(field("item", "u")), false},
        CompatibilityCase{"child_nullability_differs", list_of(field("item", "l", true)),
                          list_of(field("item", "l", false)), false},
        CompatibilityCase{"child_names_differ", list_of(field("item", "l")), list_of(field("element", "l")), false},
        CompatibilityCase{"child_metadata_differs", list_of(field("item", "l", true, {{"k", "1"}})),
                          list_of(field("item", "l", true, {{"k", "2"}})), false},
        CompatibilityCase{"metadata_order_is_irrelevant", field("x", "l", true, {{"a", "1"}, {"b", "2"}}),
                          field("y", "l", true, {{"b", "2"}, {"a", "1"}}), true},
        CompatibilityCase{"own_nullability_differs", field("x", "l", true), field("x", "l", false), false},
        CompatibilityCase{"own_metadata_differs", field("x", "l", true, {{"a", "1"}}), field("x", "l"), false},
        CompatibilityCase{"timezones_differ", field("t", "tsu:UTC"), field("t", "tsu:"), false}),
    [](const testing::TestParamInfo<CompatibilityCase>& info) { return std::string(info.param.label); });

TEST(OutputArrowSchema, NestedTypesAreTheFourContainerKinds) {
  EXPECT_TRUE(is_nested_type(field("a", "+l")));
  EXPECT_TRUE(is_nested_type(field("a", "+L")));
  EXPECT_TRUE(is_nested_type(field("a", "+w:3")));
  EXPECT_TRUE(is_nested_type(field("a", "+s")));
  EXPECT_FALSE(is_nested_type(field("a", "+m")));
  EXPECT_FALSE(is_nested_type(field("a", "l")));
  EXPECT_FALSE(is_nested_type(field("a", "u")));
}

TEST(OutputArrowSchema, TypeTextsAreReadable) {
  EXPECT_EQ(data_type_text(field("", "l")), "Int64");
  EXPECT_EQ(data_type_text(field("", "tsn:Europe/Paris")), "Timestamp(Nanosecond, Some(\"Europe/Paris\"))");
  EXPECT_EQ(data_type_text(field("", "d:10,2")), "Decimal128(10, 2)");
  EXPECT_EQ(field_text(list_of(field("item", "u", false))),
            "Field { name: \"l\", data_type: List(Field { name: \"item\", data_type: Utf8, nullable: false, "
            "metadata: {} }), nullable: true, metadata: {} }");
}

TEST(OutputArrowSchema, MalformedSchemasAreRefused) {
  ArrowSchema released{};
  EXPECT_FALSE(copy_schema(released).ok());

  // A chain deeper than the limit ends with an error, not a deep recursion.
  OwnedSchema deep = field("leaf", "l");
  for (int i = 0; i < kMaxSchemaDepth + 2; ++i) deep = list_of(std::move(deep));
  ArrowSchema exported{};
  EXPECT_FALSE(export_schema(deep, &exported).ok());
  EXPECT_EQ(exported.release, nullptr);
}

// An ArrowArray produced by "someone else", counting its releases.
struct ForeignArray {
  std::vector<int64_t> values{10, 20, 30, 40};
  const void* buffers[2] = {nullptr, nullptr};
  ArrowArray array{};
  int releases = 0;

  ForeignArray() {
    buffers[1] = values.data();
    array.length = static_cast<int64_t>(values.size());
    array.n_buffers = 2;
    array.buffers = buffers;
    array.private_data = this;
    array.release = [](ArrowArray* self) {
      static_cast<ForeignArray*>(self->private_data)->releases++;
      self->release = nullptr;
    };
  }
};

TEST(OutputArrowArray, ViewsShareTheBuffersAndHoldTheOwnerUntilReleased) {
  auto owner = std::make_shared<ForeignArray>();
  std::weak_ptr<ForeignArray> watch = owner;
  ArrowArray view{};
  ASSERT_TRUE(export_array_slice(owner->array, 1, 2, owner, &view).ok());
  ForeignArray* raw = owner.get();
  owner.reset();
  ASSERT_FALSE(watch.expired());  // the view keeps the owner
  EXPECT_EQ(view.length, 2);
  EXPECT_EQ(view.offset, 1);
  EXPECT_EQ(view.buffers[1], raw->values.data());
  view.release(&view);
  EXPECT_EQ(view.release, nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST(OutputArrowArray, ChildrenOfAViewCanBeMovedOutAndReleasedAlone) {
  auto owner = std::make_shared<ForeignArray>();
  ArrowArray child_source = owner->array;
  ArrowArray* children[] = {&child_source};
  ArrowArray parent = owner->array;
  parent.n_buffers = 1;
  parent.n_children = 1;
  parent.children = children;
  std::weak_ptr<ForeignArray> watch = owner;

  ArrowArray view{};
  ASSERT_TRUE(export_array_view(parent, owner, &view).ok());
  owner.reset();
  ArrowArray moved = *view.children[0];
  view.children[0]->release = nullptr;
  view.release(&view);
  EXPECT_FALSE(watch.expired());  // the moved child still holds the owner
  moved.release(&moved);
  EXPECT_TRUE(watch.expired());
}

TEST(OutputArrowArray, SlicesOutOfBoundsAreRefused) {
  auto owner = std::make_shared<ForeignArray>();
  ArrowArray view{};
  EXPECT_FALSE(export_array_slice(owner->array, 3, 2, owner, &view).ok());
  EXPECT_EQ(view.release, nullptr);
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(OutputArrowArray, OwnedArraysExportTheirBuffers) {
  OwnedArray array;
  array.length = 3;
  array.null_count = 1;
  array.buffers.emplace_back(std::vector<uint8_t>{0b101});
  std::vector<uint8_t> data(3 * sizeof(int64_t));
  const int64_t values[] = {7, 0, 9};
  std::memcpy(data.data(), values, data.size());
  array.buffers.emplace_back(std::move(data));
  array.buffers.emplace_back(std::vector<uint8_t>{});

  ArrowArray exported{};
  ASSERT_TRUE(export_owned_array(std::move(array), &exported).ok());
  EXPECT_EQ(exported.length, 3);
  EXPECT_EQ(exported.null_count, 1);
  ASSERT_EQ(exported.n_buffers, 3);
  EXPECT_TRUE(get_bit(static_cast<const uint8_t*>(exported.buffers[0]), 2));
  EXPECT_FALSE(get_bit(static_cast<const uint8_t*>(exported.buffers[0]), 1));
  EXPECT_EQ(static_cast<const int64_t*>(exported.buffers[1])[2], 9);
  EXPECT_NE(exported.buffers[2], nullptr);  // present but empty
  exported.release(&exported);
  EXPECT_EQ(exported.release, nullptr);
}

int g_schema_releases = 0;

ArrowSchema counting_schema() {
  ArrowSchema schema{};
  schema.format = "l";
  schema.release = [](ArrowSchema* self) {
    ++g_schema_releases;
    self->release = nullptr;
  };
  return schema;
}

TEST(OutputArrowCapsule, AnUnconsumedCapsuleReleasesItsStructureOnce) {
  g_schema_releases = 0;
  ArrowSchema schema = counting_schema();
  {
    auto capsule = make_schema_capsule(&schema);
    ASSERT_TRUE(capsule.ok());
    EXPECT_EQ(schema.release, nullptr);  // taken over
    EXPECT_TRUE(PyCapsule_IsValid(capsule->get(), kSchemaCapsuleName));
    EXPECT_EQ(g_schema_releases, 0);
  }
  EXPECT_EQ(g_schema_releases, 1);
}

TEST(OutputArrowCapsule, AConsumedCapsuleReleasesNothing) {
  g_schema_releases = 0;
  ArrowSchema schema = counting_schema();
  ArrowSchema taken{};
  {
    auto capsule = make_schema_capsule(&schema);
    ASSERT_TRUE(capsule.ok());
    // What a consumer does on import: move the structure out.
    auto* inside = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule->get(), kSchemaCapsuleName));
    taken = *inside;
    inside->release = nullptr;
  }
  EXPECT_EQ(g_schema_releases, 0);
  taken.release(&taken);
  EXPECT_EQ(g_schema_releases, 1);
}

TEST(OutputArrowCapsule, ArrayCapsulesReleaseTheViewAndWithItTheOwner) {
  auto owner = std::make_shared<ForeignArray>();
  std::weak_ptr<ForeignArray> watch = owner;
  ArrowArray view{};
  ASSERT_TRUE(export_array_view(owner->array, owner, &view).ok());
  owner.reset();
  {
    auto capsule = make_array_capsule(&view);
    ASSERT_TRUE(capsule.ok());
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(OutputArrowCapsule, SchemaCapsulesAreReadBack) {
  ArrowSchema exported{};
  ASSERT_TRUE(export_schema(list_of(field("item", "u")), &exported).ok());
  auto capsule = make_schema_capsule(&exported);
  ASSERT_TRUE(capsule.ok());
  auto copy = read_schema_capsule(capsule->get());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(data_type_text(copy.value()), data_type_text(list_of(field("item", "u"))));

  PyObject* not_a_capsule = Py_None;
  EXPECT_FALSE(read_schema_capsule(not_a_capsule).ok());
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace tarnvel::arrow_c
