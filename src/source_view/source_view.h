// SourceView: one imported input stream, read whole at import. It keeps the
// stream's schema, every record batch that has rows, the global row at which
// each starts, the column names and one decode cache per batch and column,
// and hands out cells by (global row, source slot).
//
// Ownership: the view owns its batches, which share the imported Arrow data
// (arrow_c/array_data.h); `source_column_array` hands out one more share of a
// column array, which may outlive the view. Decoded values stay in the decode
// caches until the view goes; `source_cell_value` lends text values from
// there and builds the other kinds by value (source_view/column_decode.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow_c/array_data.h"
#include "arrow_c/data_type.h"
#include "source_view/column_decode.h"
#include "support/result.h"

namespace tarnvel {

struct SourceView {
  arrow_c::SchemaRef schema;                 // the schema the stream reported
  std::vector<arrow_c::RecordBatch> batches; // only batches with rows, in stream order
  std::vector<uint64_t> batch_starts;        // global row of each batch's first row
  std::vector<std::string> column_names;     // the declared slots
  std::vector<std::vector<DecodeCache>> decode_caches;  // [batch][slot]
  uint64_t row_count = 0;
};

struct RowLocation {
  size_t batch = 0;
  uint64_t row_in_batch = 0;
};

std::vector<std::string> collect_field_names(const std::vector<arrow_c::FieldRef>& fields);
std::vector<std::vector<DecodeCache>> new_decode_caches(size_t batch_count, size_t column_count);

// "row index out of range: {}" past the last row.
Result<RowLocation> locate_row(const SourceView& view, uint64_t row);

// Succeeds when (row, slot) names a cell of an existing column array.
Status check_row_slot(const SourceView& view, uint64_t row, uint64_t slot);

// A new share of the column array at `slot` in the batch holding `row`.
Result<arrow_c::ArrayRef> source_column_array(const SourceView& view, uint64_t row, uint64_t slot);

// The decoded value of a cell, decoding its batch's column on first use.
Result<CellValue> source_cell_value(SourceView& view, uint64_t row, uint64_t slot);

// The cached decoding of the column at `slot` of batch `batch`, filled
// on first use: the decoded column or the failure text. The caller has
// checked that the batch exists and that slot is a declared slot.
Result<const DecodedColumn*> decoded_column_at(SourceView& view, size_t batch, uint64_t slot);

}  // namespace tarnvel
