/*
 * Tests the path from an Arrow C stream to row reads. It covers: plan slot-order checks over
 * cursor column names; the ExecutionRegistry's source numbering and its single prepared MERGE
 * source; binding a cursor to its id and registry handle; and read_cursor_cell, which returns a
 * value for scalar columns and a SourceCell reference for list columns. A cell resolves its batch,
 * row, array and field through the registry and does not keep it alive, so once the registry is
 * released every lookup fails with a fixed message. Capsules come from arrow_builders, whose
 * ReleaseLog counts the buffers still alive.
 */
#include <gtest/gtest.h>

#include "arrow_builders.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cell.h"
#include "row_cursor/source_cursor.h"

namespace tarnvel {
namespace {

using namespace tarnvel::testing;
using std::nullopt;

// plan lists the expected names in order and columns are the cursor's column names. error is the
// cursor column expected in the message, or empty when the order must be accepted.
struct SlotOrderCase {
  const char* label;
  std::vector<std::string> plan;
  std::vector<std::string> columns;
  std::string error;  // empty: accepted
};

class SlotOrder : public ::testing::TestWithParam<SlotOrderCase> {};

TEST_P(SlotOrder, ChecksPlanPositions) {
  SourceCursor cursor;
  cursor.column_names = GetParam().columns;
  Status status = check_source_slot_order(cursor, GetParam().plan);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(status.ok()) << status.error();
  } else {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "source slot order mismatch: cursor slot '" + GetParam().error +
                                  "' violates row_loop_plan.source_slot_order");
  }
}

// Names are trimmed of blanks and compared without case, including beyond ASCII, and columns with
// no plan entry are ignored. A name listed twice takes its last position, so in plan A,B,A column
// B comes after A's position and is reported. Two columns mapping to one position also fail, so
// positions must strictly increase. An empty plan accepts anything, even duplicate columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotOrder,
    ::testing::Values(SlotOrderCase{"empty_plan", {}, {"b", "a", "b"}, ""},
                      SlotOrderCase{"exact", {"A", "B", "C"}, {"A", "B", "C"}, ""},
                      SlotOrderCase{"other_case", {"a", "B"}, {"A", "b"}, ""},
                      SlotOrderCase{"unnamed_columns_anywhere", {"A", "B", "C"}, {"a", "x", "c"}, ""},
                      SlotOrderCase{"other_order", {"A", "B", "C"}, {"b", "a"}, "a"},
                      SlotOrderCase{"listed_twice_counts_last", {"A", "B", "A"}, {"A", "B"}, "B"},
                      SlotOrderCase{"blank_padded_plan_name", {" a\t"}, {"A"}, ""},
                      SlotOrderCase{"two_columns_one_name", {"a"}, {" a ", "A"}, "A"},
                      SlotOrderCase{"unicode_upper_case", {"stra\xC3\x9F" "e", "b"}, {"STRASSE", "B"}, ""}),
    [](const auto& info) { return std::string(info.param.label); });

std::shared_ptr<SourceCursor> bare_cursor() { return std::make_shared<SourceCursor>(); }

// Sources are numbered from 0 in registration order, and a prepared merge source takes the next
// number. A second merge source is refused without being added, so three sources remain and the
// recorded merge id stays 2. An id past the end fails to resolve, while a valid id yields the
// stored cursor.
TEST(Registry, NumbersSourcesAndRecordsOnePreparedMergeSource) {
  ExecutionRegistry registry;
  EXPECT_EQ(register_source(registry, bare_cursor()), SourceId{0});
  EXPECT_EQ(register_source(registry, bare_cursor()), SourceId{1});
  auto merge = register_prepared_merge_source(registry, bare_cursor());
  ASSERT_TRUE(merge.ok());
  EXPECT_EQ(*merge, SourceId{2});
  auto second = register_prepared_merge_source(registry, bare_cursor());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(display_source_registry_error(second.error()), "prepared MERGE source is already registered");
  EXPECT_EQ(registry.sources.size(), 3u);
  EXPECT_EQ(registry.prepared_merge_source, SourceId{2});
  auto missing = lookup_source(registry, SourceId{3});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(display_source_registry_error(missing.error()), "invalid source id: SourceId(3)");
  EXPECT_EQ(**lookup_source(registry, SourceId{1}), registry.sources[1].cursor);
}

// Assigning the id a cursor already has succeeds, while a different id fails. A live registry
// replaces the handle, but an expired one fails and leaves the current handle as it was.
TEST(Registry, CursorIdsAndHandles) {
  SourceCursor cursor;
  EXPECT_TRUE(assign_cursor_source_id(cursor, SourceId{0}).ok());
  EXPECT_TRUE(assign_cursor_source_id(cursor, SourceId{0}).ok());
  EXPECT_EQ(assign_cursor_source_id(cursor, SourceId{1}).error(),
            "source cursor already belongs to source id SourceId(0)");

  EXPECT_EQ(attach_registry_handle(cursor, std::weak_ptr<ExecutionRegistry>()).error(),
            "source registry was already released");
  auto registry = std::make_shared<ExecutionRegistry>();
  EXPECT_TRUE(attach_registry_handle(cursor, registry).ok());
  auto other = std::make_shared<ExecutionRegistry>();
  EXPECT_TRUE(attach_registry_handle(cursor, other).ok());  // replaces the first
  EXPECT_EQ(cursor.registry.lock(), other);
  std::weak_ptr<ExecutionRegistry> released = registry;
  registry.reset();
  EXPECT_EQ(attach_registry_handle(cursor, released).error(), "source registry was already released");
  EXPECT_EQ(cursor.registry.lock(), other);  // left as it was
}

// One source of two batches: an Int64 column and a List<Int64> column.
class CursorCells : public ::testing::Test {
 protected:
  // Two batches of 2 and 3 rows give 5 rows; the Int64 column ends up unnamed. In the first batch,
  // list offsets 0,1,3 give one item and then two. In the second, offsets 0,0,1,1 with validity
  // true,false,true give an empty list, a null entry and an empty list.
  void SetUp() override {
    PyRef capsule = stream_capsule(
        stream_of({batch({fixed<int64_t>("l", {1, 2}), named(list_of(fixed<int64_t>("l", {7, 8, 9}), {0, 1, 3}), "xs")}),
                   batch({fixed<int64_t>("l", {3, 4, 5}),
                          named(list_of(fixed<int64_t>("l", {10}), {0, 0, 1, 1}, {true, false, true}), "xs")})}),
        log_);
    auto opened = open_source_cursor(capsule.get());
    ASSERT_TRUE(opened.ok()) << opened.error();
    cursor_ = std::make_shared<SourceCursor>(std::move(opened).value());
  }

  // Registers the cursor as source 0 of a fresh registry and records that id on it. Only when
  // attach is set does the cursor also get the registry handle that nested reads need.
  void register_cursor(bool attach) {
    registry_ = std::make_shared<ExecutionRegistry>();
    const SourceId id = register_source(*registry_, cursor_);
    ASSERT_TRUE(assign_cursor_source_id(*cursor_, id).ok());
    if (attach) ASSERT_TRUE(attach_registry_handle(*cursor_, registry_).ok());
  }

  // Reduces a read to its error text, or to <ok> on success, so each expectation compares one
  // string.
  std::string read_error(uint64_t row, uint64_t slot) {
    auto cell = read_cursor_cell(*cursor_, row, slot);
    return cell.ok() ? "<ok>" : cell.error();
  }

  ReleaseLog log_;
  std::shared_ptr<SourceCursor> cursor_;
  std::shared_ptr<ExecutionRegistry> registry_;
};

// Range checks come before the registration check: slot 2 and row 5 fail on range, and only an
// in-range read reports the missing registry.
TEST_F(CursorCells, AnUnregisteredCursorReadsNothing) {
  EXPECT_EQ(cursor_->row_count, 5u);
  EXPECT_EQ(cursor_->column_names, (std::vector<std::string>{"", "xs"}));
  EXPECT_EQ(read_error(0, 2), "source slot index out of range: 2");
  EXPECT_EQ(read_error(5, 0), "row index out of range: 5");
  EXPECT_EQ(read_error(0, 0), "source cursor is not registered in an execution registry");
}

// With an id but no handle, the list column fails while scalars still read. Row 3 is the second
// row of the second batch, holding 4.
TEST_F(CursorCells, NestedCellsNeedTheRegistryHandle) {
  register_cursor(false);
  EXPECT_EQ(read_error(0, 1), "source cursor has no execution registry handle");
  auto scalar = read_cursor_cell(*cursor_, 3, 0);
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(std::get<CellValue>(*scalar).get(), RuntimeValue::integer(4));
}

// Row 4 is the third row of the second batch, so it has batch index 1 and row in batch 2. The
// cell's array is that batch's whole list column, of length 3.
TEST_F(CursorCells, NestedCellsResolveThroughTheRegistry) {
  register_cursor(true);
  auto read = read_cursor_cell(*cursor_, 4, 1);
  ASSERT_TRUE(read.ok()) << read.error();
  const SourceCell cell = std::get<SourceCell>(*read);
  EXPECT_EQ(cell.source_id, SourceId{0});
  EXPECT_EQ(cell.row, 4u);
  EXPECT_EQ(cell.slot, 1u);
  EXPECT_EQ(*source_cell_batch_index(cell), 1u);
  EXPECT_EQ(*source_cell_row_in_batch(cell), 2u);
  auto array = source_cell_array(cell);
  ASSERT_TRUE(array.ok());
  EXPECT_EQ((*array)->length, 3);
  auto field = source_cell_field(cell);
  ASSERT_TRUE(field.ok());
  EXPECT_EQ((*field)->name, "xs");
  EXPECT_EQ(resolve_source_cell_cursor(cell)->get(), cursor_.get());
  EXPECT_EQ(nested_cell_error(cell, "scalar conversion"),
            "nested source cell access is unsupported for scalar conversion (source_id=SourceId(0), row=4, slot=1)");

  // Changing only the id to one never registered makes every lookup fail, with the registry's own
  // error appended.
  SourceCell beyond = cell;
  beyond.source_id = SourceId{1};
  EXPECT_EQ(source_cell_array(beyond).error(),
            "nested source cell access is unsupported for registry lookup (source_id=SourceId(1), row=4, slot=1): "
            "invalid source id: SourceId(1)");
  EXPECT_EQ(create_source_cell(registry_, SourceId{0}, 5, 1).error(), "row index out of range: 5");
  EXPECT_EQ(create_source_cell(registry_, SourceId{2}, 0, 1).error(), "invalid source id: SourceId(2)");

  // Overwrites the array and field results and drops the test's cursor before releasing the
  // registry, so nothing held here can keep the batches alive; live == 0 then checks that they
  // were released.
  array = fail("dropped");
  field = fail("dropped");
  cursor_.reset();
  registry_.reset();  // the last share of the registry, and with it the cursor and its data
  EXPECT_EQ(log_.live, 0);
  // With the registry gone, each lookup fails with the plain lookup message and no registry error
  // appended.
  const std::string lookup =
      "nested source cell access is unsupported for registry lookup (source_id=SourceId(0), row=4, slot=1)";
  EXPECT_EQ(source_cell_batch_index(cell).error(), lookup);
  EXPECT_EQ(source_cell_row_in_batch(cell).error(), lookup);
  EXPECT_EQ(source_cell_array(cell).error(), lookup);
  EXPECT_EQ(source_cell_field(cell).error(), lookup);
  EXPECT_EQ(create_source_cell(cell.registry, SourceId{0}, 0, 1).error(),
            "source registry was released before cell creation");
}

// A dictionary column whose values are lists fails to read as a cell. Only the message up to the
// opening parenthesis of the List type is compared, so the rest of the type text is not pinned.
TEST(CursorCellsOfDictionaries, ADictionaryOfListsIsDecodedNotReferenced) {
  ReleaseLog log;
  PyRef capsule = stream_capsule(
      stream_of({batch({dictionary(fixed<int8_t>("c", {0}), list_of(fixed<int64_t>("l", {1}), {0, 1}))})}), log);
  auto cursor = std::make_shared<SourceCursor>(std::move(open_source_cursor(capsule.get())).value());
  auto registry = std::make_shared<ExecutionRegistry>();
  ASSERT_TRUE(assign_cursor_source_id(*cursor, register_source(*registry, cursor)).ok());
  ASSERT_TRUE(attach_registry_handle(*cursor, registry).ok());
  auto cell = read_cursor_cell(*cursor, 0, 0);
  ASSERT_FALSE(cell.ok());
  EXPECT_EQ(cell.error().substr(0, 71),
            "source-backed value required for nested Arrow source column type: List(");
}

// Lookup is exact: a name differing only in case gives a null cursor, not an error. A non-capsule
// entry fails with its Python type in the message. A found stream opens with no source id yet. A
// second import of the same capsule fails because the first already released the stream.
TEST(InputStreams, LooksTheNameUpExactly) {
  ReleaseLog log;
  PyRef streams = PyRef::steal(PyDict_New());
  PyRef good = stream_capsule(stream_of({batch({named(fixed<int64_t>("l", {1}), "v")})}), log);
  PyRef not_a_capsule = PyRef::steal(PyLong_FromLong(3));
  ASSERT_EQ(PyDict_SetItemString(streams.get(), "Work.In", good.get()), 0);
  ASSERT_EQ(PyDict_SetItemString(streams.get(), "bad", not_a_capsule.get()), 0);

  auto missing = import_input_stream(streams.get(), "work.in");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, nullptr);

  auto bad = import_input_stream(streams.get(), "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Arrow C stream payload is not a capsule: 'int' object is not an instance of 'PyCapsule'");

  auto found = import_input_stream(streams.get(), "Work.In");
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->column_names, std::vector<std::string>{"v"});
  EXPECT_EQ((*found)->row_count, 1u);
  EXPECT_FALSE((*found)->source_id.has_value());

  auto again = import_input_stream(streams.get(), "Work.In");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "failed to import Arrow C stream reader: the Arrow C stream was already released");
}

}  // namespace
}  // namespace tarnvel
