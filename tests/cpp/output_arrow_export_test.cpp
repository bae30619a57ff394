// The C Data export layer: fields and types leaving as ArrowSchema trees,
// arrays with owned buffers, imported arrays handed on without copies (and
// kept alive until their consumer releases them), and capsules that release
// what they hold exactly once.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arrow_builders.h"
#include "arrow_c/array_data.h"
#include "arrow_c/export_array.h"
#include "arrow_c/export_capsule.h"
#include "arrow_c/export_schema.h"
#include "arrow_c/schema_import.h"

namespace tarnvel::arrow_c {
namespace {

using namespace tarnvel::testing;

// Exports the test layout through the producer helper, with the log counting what is live, reads
// it as a Field and releases the schema at once. The returned field is therefore used after its
// source is gone, and a read failure is recorded and gives null.
FieldRef read_layout(const ArrayLayout& layout, ReleaseLog& log) {
  ArrowSchema schema{};
  testing::export_schema(layout, &schema, log);
  auto field = read_field(schema);
  schema.release(&schema);
  EXPECT_TRUE(field.ok()) << field.error();
  return field.ok() ? field.value() : nullptr;
}

// Exports and reads back: every part of the field must survive.
FieldRef round_trip(const Field& field) {
  // Exports the field, reads the export back and releases it, so the copy is checked against the
  // original by the caller.
  ArrowSchema exported{};
  Status status = export_field(field, &exported);
  EXPECT_TRUE(status.ok()) << status.error();
  auto copy = read_field(exported);
  exported.release(&exported);
  // Releasing must null the release pointer, which is how the C Data Interface marks a structure
  // as released.
  EXPECT_EQ(exported.release, nullptr);
  EXPECT_TRUE(copy.ok()) << copy.error();
  return copy.ok() ? copy.value() : nullptr;
}

TEST(OutputArrowSchema, FieldsRoundTripWithTypesFlagsMetadataAndDictionaries) {
  ReleaseLog log;
  // A list field whose metadata includes an empty value, with a non-nullable child that carries
  // its own metadata.
  ArrayLayout list = named(list_of(fixed<int64_t>("l", {}), {0}), "xs");
  list.metadata = MetadataPairs{{"k", "v"}, {"empty", ""}};
  list.children[0].nullable = false;
  list.children[0].metadata = MetadataPairs{{"inner", "1"}};
  ArrayLayout inner = named(fixed<int32_t>("i", {}), "a");
  ArrayLayout dict = named(dictionary(fixed<int8_t>("c", {}), strings({})), "d");
  // The ordered flag must survive export alongside the dictionary's index and value types.
  dict.extra_flags = kFlagDictionaryOrdered;
  ArrayLayout structure = named(struct_of({inner, dict, named(strings({}), "tz")}, 0), "s");
  // A timestamp format with a zone. Two buffers, validity and values, fit that fixed-width type
  // rather than the three of a string layout.
  structure.children[2].format = "tsn:Europe/Paris";
  structure.children[2].buffers.resize(2);
  structure.nullable = false;

  // Each layout is read, exported, read again and compared both by field_equal and by debug text,
  // so a difference that one check misses still shows.
  for (const ArrayLayout& layout : {list, structure, dict}) {
    const FieldRef field = read_layout(layout, log);
    ASSERT_TRUE(field);
    const FieldRef copy = round_trip(*field);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(field_equal(*field, *copy)) << debug_field_text(*field) << "\n" << debug_field_text(*copy);
    EXPECT_EQ(debug_field_text(*field), debug_field_text(*copy));
  }
  // Every schema exported on the way has been released.
  EXPECT_EQ(log.live, 0);
}

TEST(OutputArrowSchema, ADataTypeTravelsWithoutNameOrMetadata) {
  ReleaseLog log;
  ArrayLayout layout = named(list_of(fixed<int64_t>("l", {}), {0}), "xs");
  layout.metadata = MetadataPairs{{"k", "v"}};
  layout.nullable = false;
  const FieldRef field = read_layout(layout, log);
  ArrowSchema exported{};
  // Exporting only the type drops the field's name, non-nullability and metadata: the copy reads
  // back nameless, nullable and without metadata, yet its type equals the original.
  ASSERT_TRUE(export_data_type(*field->type, &exported).ok());
  auto copy = read_field(exported);
  exported.release(&exported);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)->name, "");
  EXPECT_TRUE((*copy)->nullable);
  EXPECT_FALSE((*copy)->metadata.has_value());
  EXPECT_TRUE(data_type_equal(*(*copy)->type, *field->type));
}

TEST(OutputArrowSchema, AFieldWithoutTypeIsRefused) {
  Field field;
  field.name = "x";
  ArrowSchema exported{};
  EXPECT_FALSE(export_field(field, &exported).ok());
  // A refused export leaves release null, so the caller has nothing to release.
  EXPECT_EQ(exported.release, nullptr);
}

// Imports `layout` as its producer would hand it over.
ArrayRef import_layout(const ArrayLayout& layout, ReleaseLog& log) {
  // The type is read first from the layout's schema, and the array is then exported by the
  // producer helper and imported against that type, as a producer hands schema and array over
  // separately.
  const FieldRef field = read_layout(layout, log);
  ArrowArray raw{};
  testing::export_array(layout, &raw, log);
  auto imported = import_array(&raw, field->type);
  EXPECT_TRUE(imported.ok()) << imported.error();
  return imported.ok() ? imported.value() : nullptr;
}

TEST(OutputArrowArray, ImportedArraysAreExportedWithoutCopiesAndKeptAlive) {
  ReleaseLog log;
  // A list over four int64 values with offsets 0, 1, 3, 4 and validity for three lists, sliced to
  // offset 1 and length 2.
  ArrayLayout layout = sliced(list_of(fixed<int64_t>("l", {1, 2, std::nullopt, 4}), {0, 1, 3, 4}, {true, false, true}), 1, 2);
  ArrayRef imported = import_layout(layout, log);
  ASSERT_TRUE(imported);
  ArrowArray exported{};
  ASSERT_TRUE(export_array_data(imported, &exported).ok());
  EXPECT_EQ(exported.length, 2);
  EXPECT_EQ(exported.offset, 1);
  ASSERT_EQ(exported.n_buffers, 2);
  // Equal buffer pointers, at the top and in the child, show that the export passes on the
  // imported memory instead of copying it.
  EXPECT_EQ(exported.buffers[1], imported->buffers[1]);
  ASSERT_EQ(exported.n_children, 1);
  EXPECT_EQ(exported.children[0]->buffers[1], imported->children[0]->buffers[1]);

  // Dropping the imported handle leaves the export as the only holder of the producer's data, and
  // its release then frees it all.
  imported.reset();
  EXPECT_GT(log.live, 0);  // the export holds the producer's data
  exported.release(&exported);
  EXPECT_EQ(exported.release, nullptr);
  EXPECT_EQ(log.live, 0);
}

TEST(OutputArrowArray, AChildMovedOutOfTheExportKeepsTheDataAlone) {
  ReleaseLog log;
  ArrayRef imported = import_layout(struct_of({named(strings({"a", "b"}), "s")}, 2), log);
  ASSERT_TRUE(imported);
  ArrowArray exported{};
  ASSERT_TRUE(export_array_data(imported, &exported).ok());
  imported.reset();
  // Moves a child out as the C Data Interface allows: the structure is copied and the original
  // marked released by nulling its release pointer, so the parent's release skips it.
  ArrowArray moved = *exported.children[0];
  exported.children[0]->release = nullptr;
  exported.release(&exported);
  // The moved child alone still keeps the producer's data alive until it is released.
  EXPECT_GT(log.live, 0);
  moved.release(&moved);
  EXPECT_EQ(log.live, 0);
}

TEST(OutputArrowArray, DictionariesAreExportedWithTheirValues) {
  ReleaseLog log;
  ArrayRef imported = import_layout(dictionary(fixed<int8_t>("c", {1, 0, 1}), strings({"x", "y"})), log);
  ASSERT_TRUE(imported);
  ArrowArray exported{};
  ASSERT_TRUE(export_array_data(imported, &exported).ok());
  // The dictionary travels as its own ArrowArray holding the two values x and y.
  ASSERT_NE(exported.dictionary, nullptr);
  EXPECT_EQ(exported.dictionary->length, 2);
  imported.reset();
  exported.release(&exported);
  EXPECT_EQ(log.live, 0);
}

TEST(OutputArrowArray, OwnedArraysExportTheirBuffers) {
  OwnedArray array;
  array.length = 3;
  array.null_count = 1;
  // Validity bits 0b101 set bits 0 and 2, so rows 0 and 2 are valid and row 1 is the one null the
  // count declares.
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

// Arrays whose buffers are windows on one shared block: each export keeps
// the block, which goes when the last of them is released, in any order.
TEST(OutputArrowArray, ArraysSharingABlockKeepItUntilTheLastIsReleased) {
  for (const bool first_released_first : {true, false}) {
    const size_t bytes = 5 * sizeof(double);
    auto block = std::make_shared<const SharedBlock>(acquire_block(bytes));
    ASSERT_NE(block->data(), nullptr);
    const double values[] = {1.5, 2.5, 3.5, 4.5, 5.5};
    std::memcpy(block->data(), values, bytes);
    ArrowArray exported[2]{};
    for (int k = 0; k < 2; ++k) {
      OwnedArray array;
      array.length = k == 0 ? 2 : 3;
      array.buffers.emplace_back(std::nullopt);
      // The first array sees doubles 0 and 1 (1.5, 2.5), and the second starts two doubles in and
      // sees 3.5, 4.5, 5.5. Neither has a validity buffer.
      array.buffers.emplace_back(OwnedBuffer::share(block, k == 0 ? 0 : 2 * sizeof(double),
                                                    static_cast<size_t>(array.length) * sizeof(double)));
      ASSERT_TRUE(export_owned_array(std::move(array), &exported[k]).ok());
    }
    // Once the test drops its own reference, only the two exports hold the block, and the weak
    // pointer shows when the last of them lets go.
    std::weak_ptr<const SharedBlock> watch = block;
    block.reset();
    ArrowArray& early = exported[first_released_first ? 0 : 1];
    ArrowArray& late = exported[first_released_first ? 1 : 0];
    early.release(&early);
    EXPECT_FALSE(watch.expired());
    const auto* late_values = static_cast<const double*>(late.buffers[1]);
    // The survivor's values stay readable after the other release: 3.5 first and 5.5 last for the
    // second array, 1.5 and 2.5 for the first.
    EXPECT_EQ(late_values[late.length - 1], first_released_first ? 5.5 : 2.5);
    EXPECT_EQ(late_values[0], first_released_first ? 3.5 : 1.5);
    late.release(&late);
    EXPECT_TRUE(watch.expired());
  }
}

TEST(OutputArrowCapsule, AnUnconsumedCapsuleReleasesItsStructureOnce) {
  ReleaseLog log;
  ArrowSchema schema{};
  testing::export_schema(fixed<int64_t>("l", {}), &schema, log);
  {
    // The capsule takes over the schema by nulling the source's release pointer and releases what
    // it holds when destroyed: one live structure inside the block, none after it.
    auto capsule = make_schema_capsule(&schema);
    ASSERT_TRUE(capsule.ok());
    EXPECT_EQ(schema.release, nullptr);  // taken over
    EXPECT_TRUE(PyCapsule_IsValid(capsule->get(), kSchemaCapsuleName));
    EXPECT_EQ(log.live, 1);
  }
  EXPECT_EQ(log.live, 0);
}

TEST(OutputArrowCapsule, AConsumedCapsuleReleasesNothing) {
  ReleaseLog log;
  ArrowArray array{};
  testing::export_array(fixed<int64_t>("l", {1}), &array, log);
  ArrowArray taken{};
  {
    auto capsule = make_array_capsule(&array);
    ASSERT_TRUE(capsule.ok());
    // What a consumer does on import: move the structure out.
    auto* inside = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule->get(), kArrayCapsuleName));
    taken = *inside;
    inside->release = nullptr;
  }
  // The capsule found its structure already released and released nothing, so the moved copy alone
  // holds the data until it is released.
  EXPECT_EQ(log.live, 1);
  taken.release(&taken);
  EXPECT_EQ(log.live, 0);
}

TEST(OutputArrowCapsule, AnExportedImportedArrayIsReleasedByItsCapsule) {
  ReleaseLog log;
  ArrayRef imported = import_layout(strings({"a", std::nullopt}), log);
  ArrowArray exported{};
  ASSERT_TRUE(export_array_data(imported, &exported).ok());
  imported.reset();
  {
    // Destroying the capsule runs the exported array's release, which lets go of the imported
    // producer data the export held.
    auto capsule = make_array_capsule(&exported);
    ASSERT_TRUE(capsule.ok());
    EXPECT_GT(log.live, 0);
  }
  EXPECT_EQ(log.live, 0);
}

TEST(OutputArrowCapsule, SchemaCapsulesAreReadBack) {
  ReleaseLog log;
  const FieldRef field = read_layout(named(list_of(named(strings({}), "item"), {0}), "l"), log);
  ArrowSchema exported{};
  ASSERT_TRUE(export_field(*field, &exported).ok());
  auto capsule = make_schema_capsule(&exported);
  ASSERT_TRUE(capsule.ok());
  // The capsule's schema reads back equal to the field exported into it.
  auto copy = read_schema_capsule(capsule->get());
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(field_equal(**copy, *field));

  // An object that is not a capsule is refused with an error result, and no Python exception is
  // left pending.
  EXPECT_FALSE(read_schema_capsule(Py_None).ok());
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace tarnvel::arrow_c
