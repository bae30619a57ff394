/*
 * Reads a Source binding's cells through a cached SourceColumnReader instead of the full per-cell
 * lookup. make_reader, called once a general scalar read has succeeded, records the cursor, source
 * view, decoded column and row range of the batch holding that row. read_with_reader checks that
 * the registry and the cursors map still give those same objects before reading, and otherwise
 * returns false so the caller falls back to the general read.
 */
#include "row_view/source_column_reader.h"

#include <algorithm>

#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/logical_row_view.h"
#include "source_view/source_view.h"

namespace tarnvel {

const SourceCursor* view_cursor(const LogicalRowView& view, SourceId source_id) {
  // A view nearly always reads one source: no hashing for that one.
  if (view.cursors.size() == 1) {
    const auto& only = *view.cursors.begin();
    return only.first == source_id ? only.second.get() : nullptr;
  }
  auto found = view.cursors.find(source_id);
  return found == view.cursors.end() ? nullptr : found->second.get();
}

bool read_with_reader(const LogicalRowView& view, const SourceColumnReader& reader, SourceId source_id,
                      uint64_t slot, uint64_t row, ColumnValueRef& ref) {
  // Each mismatch returns false before `ref` is touched, so the general read starts from the ref
  // as the caller left it.
  if (reader.cursor == nullptr || reader.source_id != source_id || reader.slot != slot) return false;
  if (row < reader.first_row || row >= reader.end_row) return false;
  if (!view.registry || source_id.value >= view.registry->sources.size() ||
      view.registry->sources[source_id.value].cursor.get() != reader.cursor)
    return false;
  if (view_cursor(view, source_id) != reader.cursor || reader.cursor->view.get() != reader.source_view) return false;
  // The cell index is relative to the batch: row 105 in a batch starting at 100 reads cell 5.
  read_decoded_cell(*reader.column, static_cast<int64_t>(row - reader.first_row), ref.scalar, ref.scalar_value);
  ref.kind = ColumnValueRef::Kind::SourceScalar;
  // When the decode leaves no pointer, ref.scalar is pointed at the ref's own scalar_value.
  if (ref.scalar == nullptr) ref.scalar = &ref.scalar_value;
  ref.cell.reset();
  ref.stored = nullptr;
  return true;
}

SourceColumnReader make_reader(const LogicalRowView& view, SourceId source_id, uint64_t slot, uint64_t row) {
  SourceColumnReader reader;
  const SourceCursor* cursor = view_cursor(view, source_id);
  // Each early return leaves cursor null, which read_with_reader treats as no reader.
  if (cursor == nullptr || !cursor->view) return reader;
  SourceView& source_view = *cursor->view;
  Result<RowLocation> location = locate_row(source_view, row);
  if (!location.ok() || location->batch >= source_view.batches.size()) return reader;
  const size_t batch = location->batch;
  if (slot >= source_view.batches[batch].columns.size() ||
      arrow_c::is_nested_source_kind(source_view.batches[batch].columns[slot]->type->id))
    return reader;
  Result<const DecodedColumn*> column = decoded_column_at(source_view, batch, slot);
  if (!column.ok()) return reader;
  // The rows of this batch that the general read accepts.
  const uint64_t first = source_view.batch_starts[batch];
  uint64_t end = first + static_cast<uint64_t>(column.value()->length);
  if (batch + 1 < source_view.batch_starts.size()) end = std::min(end, source_view.batch_starts[batch + 1]);
  // The end is the smallest of the column's length, the next batch's start and both row counts.
  // For example, start 100, length 50, next batch at 140 and cursor rows 130 give the range [100,
  // 130).
  end = std::min({end, source_view.row_count, cursor->row_count});
  reader.source_id = source_id;
  reader.slot = slot;
  reader.cursor = cursor;
  reader.source_view = &source_view;
  reader.first_row = first;
  reader.end_row = end;
  reader.column = column.value();
  return reader;
}

}  // namespace tarnvel
