// SourceColumnReader: where a Source binding's cells are, found once for the
// record batch that holds the rows being read, so that reading a cell of the
// next rows skips the registry, cursor and batch look-ups that the general
// read repeats every time.
//
// A reader is made after a general read of a scalar cell has succeeded, and
// is used only while everything that read went through is still the same:
// the view's registry holds the same cursor under the binding's source id,
// the view's cursors map gives that cursor, the cursor still has the same
// source view, and the row lies in the same batch. A source view does not
// change once imported and a decode cache, once decoded, keeps its column,
// so every check the general read makes then passes again. Nested columns
// get no reader: their cells are made anew on every read.
#pragma once

#include <cstdint>

#include "row_cursor/source_id.h"

namespace tarnvel {

struct ColumnValueRef;
struct DecodedColumn;
struct LogicalRowView;
struct SourceCursor;
struct SourceView;

struct SourceColumnReader {
  SourceId source_id;
  uint64_t slot = 0;
  const SourceCursor* cursor = nullptr;  // null: no reader
  const SourceView* source_view = nullptr;
  uint64_t first_row = 0;  // the batch's rows that the checks cover: [first_row, end_row)
  uint64_t end_row = 0;
  const DecodedColumn* column = nullptr;
};

// Reads the cell at `row` through `reader` into `ref` (a SourceScalar), when
// the reader still applies; false leaves `ref` alone for the general read.
bool read_with_reader(const LogicalRowView& view, const SourceColumnReader& reader, SourceId source_id,
                      uint64_t slot, uint64_t row, ColumnValueRef& ref);

// After a general read of (source_id, slot) at `row` succeeded with a
// scalar: the reader for that row's batch, or none (cursor null).
SourceColumnReader make_reader(const LogicalRowView& view, SourceId source_id, uint64_t slot, uint64_t row);

// The cursor that the view's cursors map holds for `source_id`, or null.
const SourceCursor* view_cursor(const LogicalRowView& view, SourceId source_id);

}  // namespace tarnvel
