/*
 * Checks that importing an Arrow C stream capsule builds a SourceView, and that cells are
 * addressed by global row and slot across its batches. Each producer gets a ReleaseLog, whose live
 * count shows how many producer objects are still unreleased, so the tests can see who holds what
 * after each step. Import drains the stream into kept batches, per-batch row starts and per-batch,
 * per-column decode caches. Reads then go through locate_row, check_row_slot, source_column_array
 * or source_cell_value, and each of these has its own error text.
 */
#include "source_view/source_view.h"

#include <gtest/gtest.h>

#include "arrow_builders.h"
#include "source_view/stream_import.h"

namespace tarnvel {
namespace {

using namespace tarnvel::testing;
using std::nullopt;

RuntimeValue I(int64_t v) { return RuntimeValue::integer(v); }
RuntimeValue T(std::string v) { return RuntimeValue::text(std::move(v)); }

// The capsule is dropped on return, so the log counts a caller sees show only what the view itself
// keeps.
Result<SourceView> import_layout(StreamLayout layout, ReleaseLog& log) {
  PyRef capsule = stream_capsule(std::move(layout), log);
  return import_arrow_stream(capsule.get());
}

// A failed read is recorded as a test failure and yields null, so one bad cell does not stop the
// remaining checks.
RuntimeValue cell(SourceView& view, uint64_t row, uint64_t slot) {
  auto value = source_cell_value(view, row, slot);
  EXPECT_TRUE(value.ok()) << value.error();
  return value.ok() ? value->get() : RuntimeValue::null();
}

// Returns the marker <ok> on success, so an expected error compared against it fails with a
// readable value.
std::string cell_error(SourceView& view, uint64_t row, uint64_t slot) {
  auto value = source_cell_value(view, row, slot);
  return value.ok() ? "<ok>" : value.error();
}

TEST(StreamImport, RefusesWhatIsNotAStreamCapsule) {
  PyRef dict = PyRef::steal(PyDict_New());
  EXPECT_EQ(import_arrow_stream(dict.get()).error(),
            "Arrow C stream payload is not a capsule: 'dict' object is not an instance of 'PyCapsule'");
  EXPECT_EQ(import_arrow_stream(Py_None).error(),
            "Arrow C stream payload is not a capsule: 'None' is not an instance of 'PyCapsule'");

  ReleaseLog log;
  {
    // An empty stream is wrapped under another capsule name, and the name check fails before
    // anything is taken from the capsule.
    PyRef other = stream_capsule(stream_of({}), log, "arrow_array");
    EXPECT_EQ(import_arrow_stream(other.get()).error(),
              "failed to access Arrow C stream capsule: ValueError: PyCapsule_GetPointer called with incorrect name");
    // The Python error raised by the name check is folded into the message and cleared.
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(log.live, 1);  // untouched: still the capsule's to release
  }
  // Leaving the scope destroys the capsule, which releases the stream it still owns.
  EXPECT_EQ(log.live, 0);
}

TEST(StreamImport, TakesAStreamOverOnlyOnce) {
  ReleaseLog log;
  PyRef capsule = stream_capsule(stream_of({batch({fixed<int64_t>("l", {1, 2})})}), log);
  auto first = import_arrow_stream(capsule.get());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->row_count, 2u);
  EXPECT_EQ(log.live, 2);  // the stream is gone; the batch and its column stay with the view

  // The first import took the stream out of the capsule, so a second import finds it released
  // instead of reading it again.
  auto second = import_arrow_stream(capsule.get());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "failed to import Arrow C stream reader: the Arrow C stream was already released");
  capsule.reset();  // the capsule finds nothing left to release
  EXPECT_EQ(log.live, 2);
  // Overwriting the result destroys the view, which releases the batch and column it held.
  first = fail("dropped");
  EXPECT_EQ(log.live, 0);
}

TEST(StreamImport, ProducerFailuresReleaseEverything) {
  ReleaseLog log;
  StreamLayout schema_fails = stream_of({batch({fixed<int64_t>("l", {1})})});
  schema_fails.fail_schema = true;
  // The schema failure is reported before any batch is read, and nothing stays live.
  auto refused = import_layout(schema_fails, log);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "failed to import Arrow C stream reader: producer failed on purpose");
  EXPECT_EQ(log.live, 0);

  StreamLayout mid_stream = stream_of({batch({fixed<int64_t>("l", {1, 2})}), batch({fixed<int64_t>("l", {3})}),
                                     batch({fixed<int64_t>("l", {4})})});
  // The failure comes after earlier batches were read: created above four shows objects were made
  // first, and live at zero shows all of them were released.
  mid_stream.fail_at_batch = 2;
  auto failed = import_layout(mid_stream, log);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "failed to read next record batch: producer failed on purpose");
  EXPECT_EQ(log.live, 0);
  EXPECT_GT(log.created, 4);
}

TEST(StreamImport, DropsEmptyBatchesAndNumbersRowsGlobally) {
  ReleaseLog log;
  auto view = import_layout(stream_of({batch({fixed<int64_t>("l", {10, 11, 12}), strings({"a", "b", "c"})}),
                                     batch({fixed<int64_t>("l", {}), strings({})}),
                                     batch({fixed<int64_t>("l", {13, 14}), strings({"d", nullopt})})}),
                          log);
  ASSERT_TRUE(view.ok()) << view.error();
  // The empty middle batch is dropped, so batch_starts holds the first global row of each kept
  // batch: 0 and 3.
  EXPECT_EQ(view->batches.size(), 2u);
  EXPECT_EQ(view->batch_starts, (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(view->row_count, 5u);
  // There is one decode cache per kept batch, each with one entry per column.
  ASSERT_EQ(view->decode_caches.size(), 2u);
  EXPECT_EQ(view->decode_caches[1].size(), 2u);

  // Row 3 is at or past start 3, so it lands in batch 1 at row 3 - 3 = 0; row 4 gives row 1.
  auto third = locate_row(*view, 3);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->batch, 1u);
  EXPECT_EQ(third->row_in_batch, 0u);
  EXPECT_EQ(locate_row(*view, 4)->row_in_batch, 1u);
  EXPECT_EQ(cell(*view, 2, 0), I(12));
  EXPECT_EQ(cell(*view, 3, 0), I(13));
  EXPECT_EQ(cell(*view, 4, 1), RuntimeValue::null());
  EXPECT_EQ(cell(*view, 1, 1), T("b"));
}

TEST(StreamImport, AStreamWithoutBatchesKeepsItsColumnNames) {
  ReleaseLog log;
  StreamLayout layout;
  // With no batches, the column names come from the schema fields alone.
  layout.fields = {named(fixed<int64_t>("l", {}), "a"), named(strings({}), "b")};
  auto view = import_layout(layout, log);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->row_count, 0u);
  EXPECT_TRUE(view->batches.empty());
  EXPECT_EQ(view->column_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cell_error(*view, 0, 0), "row index out of range: 0");
}

TEST(StreamImport, KeepsColumnNamesExactly) {
  ReleaseLog log;
  auto view = import_layout(stream_of({batch({named(fixed<int64_t>("l", {1}), "x"), named(fixed<int64_t>("l", {2}), "X"),
                                            named(fixed<int64_t>("l", {3}), " x")})}),
                          log);
  ASSERT_TRUE(view.ok());
  // Names are kept as given, with case and leading blanks untouched, and slot 2 still reads the
  // third column.
  EXPECT_EQ(view->column_names, (std::vector<std::string>{"x", "X", " x"}));
  EXPECT_EQ(cell(*view, 0, 2), I(3));
}

TEST(StreamImport, AppliesTheBatchWindowToItsColumns) {
  ReleaseLog log;
  BatchLayout windowed = batch({fixed<int32_t>("i", {1, nullopt, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                              strings({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"})});
  // The window covers rows 9 and 10 of eleven values, so the view sees two rows: the int column
  // gives 10 and the text column gives k, which shows the offset is applied to each column.
  windowed.offset = 9;
  windowed.length = 2;
  auto view = import_layout(stream_of({windowed}), log);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->row_count, 2u);
  EXPECT_EQ(cell(*view, 0, 0), I(10));
  EXPECT_EQ(cell(*view, 1, 1), T("k"));
}

TEST(StreamImport, RefusesABatchThatDisagreesWithItsSchema) {
  ReleaseLog log;
  StreamLayout layout = stream_of({batch({fixed<int64_t>("l", {1})})});
  // The schema gains a second field that the batch has no column for.
  layout.fields.push_back(named(fixed<int64_t>("l", {}), "extra"));
  auto view = import_layout(layout, log);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), "failed to read next record batch: Arrow record batch has 1 columns, its schema 2");
  EXPECT_EQ(log.live, 0);
}

class CellAddressing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two batches hold rows 0-1 and 2-4, each with an int64, a time32[s] and a text column; the
    // decode tests expect 86400, at global row 3 (batch 1, row 1), to fail.
    auto imported = import_layout(stream_of({batch({fixed<int64_t>("l", {1, 2}), fixed<int32_t>("tts", {5, 6}),
                                                  strings({"a", "b"})}),
                                           batch({fixed<int64_t>("l", {3, 4, 5}), fixed<int32_t>("tts", {7, 86400, 8}),
                                                  strings({"c", "d", "e"})})}),
                                log_);
    ASSERT_TRUE(imported.ok()) << imported.error();
    view_ = std::move(imported).value();
  }
  ReleaseLog log_;
  SourceView view_;
};

// Out-of-range texts differ by entry point: a cell read names the declared slot count, the check
// says source slot index, and every row error shares one text.
TEST_F(CellAddressing, BoundsTextsDependOnTheOperation) {
  EXPECT_EQ(cell_error(view_, 0, 3), "source slot index 3 out of range for declared slot count 3");
  EXPECT_EQ(check_row_slot(view_, 0, 3).error(), "source slot index out of range: 3");
  EXPECT_EQ(cell_error(view_, 5, 0), "row index out of range: 5");
  EXPECT_EQ(check_row_slot(view_, 5, 0).error(), "row index out of range: 5");
  EXPECT_EQ(source_column_array(view_, 5, 0).error(), "row index out of range: 5");
  EXPECT_EQ(locate_row(view_, 5).error(), "row index out of range: 5");
  // Row 4, slot 2 is the last valid cell.
  EXPECT_TRUE(check_row_slot(view_, 4, 2).ok());
}

TEST_F(CellAddressing, AFailedDecodeIsStickyForItsBatchOnly) {
  // Row 2 is batch 1, row 0, whose value 7 is fine, yet the read fails naming batch row 1.
  // Decoding covers the whole batch column, and the failure is cached, so row 4 gets the same
  // error.
  EXPECT_EQ(cell_error(view_, 2, 1), "failed to decode time32[s] value at row 1");
  EXPECT_EQ(cell_error(view_, 4, 1), "failed to decode time32[s] value at row 1");
  EXPECT_EQ(view_.decode_caches[1][1].state, DecodeCache::State::Failed);
  // Batch 0 keeps its own cache for the same slot, so its row 1 still decodes to 6 seconds.
  EXPECT_EQ(cell(view_, 1, 1), RuntimeValue::time(Time{6, 0}));
  EXPECT_EQ(cell(view_, 4, 0), I(5));
  EXPECT_EQ(view_.decode_caches[0][0].state, DecodeCache::State::Unset);  // never read
}

TEST_F(CellAddressing, ABatchWithFewerColumnsRefusesTheMissingSlot) {
  // Batch 1 loses its text column, while the decode caches keep their size.
  view_.batches[1].columns.pop_back();
  EXPECT_EQ(check_row_slot(view_, 3, 2).error(), "source slot index out of range: 2");
  EXPECT_EQ(source_column_array(view_, 3, 2).error(), "source slot index out of range: 2");
  // A cell read reports its own text and marks that batch's cache Failed, while batch 0 still
  // reads its text column.
  EXPECT_EQ(cell_error(view_, 3, 2), "slot index out of range: 2");
  EXPECT_EQ(view_.decode_caches[1][2].state, DecodeCache::State::Failed);
  EXPECT_EQ(cell(view_, 0, 2), T("a"));
}

TEST_F(CellAddressing, ColumnSharesOutliveTheView) {
  auto column = source_column_array(view_, 3, 2);
  ASSERT_TRUE(column.ok());
  EXPECT_EQ((*column)->length, 3);
  const int before = log_.live;
  // Replacing the view releases what only it held; the column share still holds some objects until
  // it too is dropped.
  view_ = SourceView();
  EXPECT_GT(log_.live, 0);
  EXPECT_LT(log_.live, before);  // the first batch went with the view
  column = fail("dropped");
  EXPECT_EQ(log_.live, 0);
}

}  // namespace
}  // namespace tarnvel
