/*
 * Finds cells of a SourceView by global row and source slot, and hands out their column arrays or
 * decoded values. A global row maps to its batch by binary search over batch_starts, then to a row
 * in that batch by subtracting that batch's start. Decoding is lazy: decoded_column_at fills a
 * cache once and afterwards returns the same column or the same failure text.
 */
#include "source_view/source_view.h"

#include <algorithm>

namespace tarnvel {

std::vector<std::string> collect_field_names(const std::vector<arrow_c::FieldRef>& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& field : fields) names.push_back(field->name);
  return names;
}

// Each batch gets one unset cache for each slot below column_count, so decode_caches[batch][slot]
// exists before anything is decoded.
std::vector<std::vector<DecodeCache>> new_decode_caches(size_t batch_count, size_t column_count) {
  std::vector<std::vector<DecodeCache>> caches(batch_count);
  for (auto& batch : caches) batch.resize(column_count);
  return caches;
}

namespace {

// The last batch whose first row is at or before `row` (row < row_count).
size_t batch_of(const SourceView& view, uint64_t row) {
  // upper_bound finds the first start past `row`, and the batch before it holds the row: with
  // starts {0, 100, 250}, row 120 gives after = 2 and batch 1, and row 100 also gives batch 1,
  // since an equal start is not past it.
  auto it = std::upper_bound(view.batch_starts.begin(), view.batch_starts.end(), row);
  const size_t after = static_cast<size_t>(it - view.batch_starts.begin());
  // after is 0 when no start lies at or before the row, as with no batches; batch 0 is returned
  // then, and callers check it against the vectors' sizes.
  return after == 0 ? 0 : after - 1;
}

std::string row_out_of_range(uint64_t row) { return "row index out of range: " + std::to_string(row); }

}  // namespace

Result<RowLocation> locate_row(const SourceView& view, uint64_t row) {
  if (row >= view.row_count) return fail(row_out_of_range(row));
  const size_t batch = batch_of(view, row);
  if (batch >= view.batch_starts.size()) return fail("batch index out of range: " + std::to_string(batch));
  return RowLocation{batch, row - view.batch_starts[batch]};
}

Status check_row_slot(const SourceView& view, uint64_t row, uint64_t slot) {
  // The declared slot is checked first, then the row, then that this batch's own array list
  // reaches the slot; the first check that fails gives the error.
  if (slot >= view.column_names.size()) return fail("source slot index out of range: " + std::to_string(slot));
  TV_ASSIGN_OR_RETURN(RowLocation location, locate_row(view, row));
  if (location.batch >= view.batches.size())
    return fail("source batch index out of range: " + std::to_string(location.batch));
  if (slot >= view.batches[location.batch].columns.size())
    return fail("source slot index out of range: " + std::to_string(slot));
  return ok_status();
}

Result<arrow_c::ArrayRef> source_column_array(const SourceView& view, uint64_t row, uint64_t slot) {
  TV_TRY_STATUS(check_row_slot(view, row, slot));
  const size_t batch = batch_of(view, row);
  return view.batches[batch].columns[slot];
}

Result<const DecodedColumn*> decoded_column_at(SourceView& view, size_t batch, uint64_t slot) {
  if (batch >= view.decode_caches.size() || slot >= view.decode_caches[batch].size())
    return fail("slot index out of range: " + std::to_string(slot));
  DecodeCache& cache = view.decode_caches[batch][slot];
  // Only an unset cache is filled; a failed decode stays Failed, so later reads of that column get
  // the same text without decoding again.
  if (cache.state == DecodeCache::State::Unset) init_decoded_column_cache(cache, view.batches[batch].columns, slot);
  if (cache.state == DecodeCache::State::Failed) return fail(cache.failure);
  return cache.column.get();
}

Result<CellValue> source_cell_value(SourceView& view, uint64_t row, uint64_t slot) {
  if (slot >= view.column_names.size())
    return fail("source slot index " + std::to_string(slot) + " out of range for declared slot count " +
                std::to_string(view.column_names.size()));
  if (row >= view.row_count) return fail(row_out_of_range(row));
  const size_t batch = batch_of(view, row);
  if (batch >= view.batch_starts.size() || batch >= view.batches.size())
    return fail("batch index out of range: " + std::to_string(batch));
  const uint64_t row_in_batch = row - view.batch_starts[batch];
  TV_ASSIGN_OR_RETURN(const DecodedColumn* column, decoded_column_at(view, batch, slot));
  // A decoded array may be shorter than its batch's row count, so the row is checked against the
  // column's own length.
  if (row_in_batch >= static_cast<uint64_t>(column->length)) return fail(row_out_of_range(row));
  CellValue cell;
  read_decoded_cell(*column, static_cast<int64_t>(row_in_batch), cell);
  return cell;
}

}  // namespace tarnvel
