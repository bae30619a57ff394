// Appending rows to an output collector column by column, for any row loop.
//
// Before rows of a source layout are appended, the loop registers the
// columns that layout shows, once: declare_target_columns or
// register_row_view_columns (output/row_collection.h). Registration may add
// columns to the end of column_order (never while the plan fixes the
// columns) and back-fills them with missing rows; it never moves a column.
//
// A column is addressed by its index in collector.column_order. For each
// row, call one append per column (in any order), then end_row. A column
// that gets no append in a row is missing in that row. The appends do not
// report failures themselves: the first one (out of memory, an unreadable
// source cell, two values in one row) is kept and end_row returns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "arrow_c/array_data.h"
#include "expressions/value.h"
#include "output/output_collector.h"
#include "row_cursor/source_id.h"
#include "source_view/array_checks.h"
#include "support/result.h"

namespace tarnvel {

struct SourceCursor;  // row_cursor/source_cursor.h
struct SourceView;    // source_view/source_view.h

// The index of the column named exactly `name`, or nullopt.
std::optional<size_t> find_output_column(const OutputCollector& collector, std::string_view name);

// An owned or written value; Null is a missing value.
void append_scalar(OutputCollector& collector, size_t column, const RuntimeValue& value);

// Exactly append_scalar of RuntimeValue::number / integer / text / boolean,
// without building the RuntimeValue.
void append_number(OutputCollector& collector, size_t column, double value);
void append_integer(OutputCollector& collector, size_t column, int64_t value);
void append_text(OutputCollector& collector, size_t column, std::string_view value);
void append_bool(OutputCollector& collector, size_t column, bool value);

// The cell of `source` at (`slot`, `row`) unchanged: a scalar cell as the
// row view reads it, a nested cell as a reference into the input data.
void append_source(OutputCollector& collector, size_t column, SourceId source, uint64_t slot, uint64_t row);

// The same for a cursor the caller holds, for the element types read
// straight from the input array (int64, float64, boolean, timestamp, utf8
// and large utf8): true when the cell was appended (or the append failed
// and the failure is kept), false when nothing was appended and the cell
// must be read through the decoder (other types, or a cell the decoder
// would refuse).
bool append_source_directly(OutputCollector& collector, size_t column, const SourceCursor& cursor, uint64_t slot,
                            uint64_t row);

// Rows first_row .. first_row + count - 1 of `cursor` (all in one input
// array), as append_source_directly of each, into a column the caller
// holds: one run where the column keeps its input arrays, the values
// copied at once into a column that holds their form. False, with nothing
// appended, when the first
// is not read directly (its array's cells go through the decoder). Throws
// std::bad_alloc when memory runs out.
bool append_source_rows_to(OutputCollector& collector, OutputColumn& column, const SourceCursor& cursor,
                           uint64_t slot, uint64_t first_row, uint64_t count);

// How append_source_directly reads the cells of an input array: Decode
// when they go through the decoder, else the element type read directly.
// `known`, the checks kept for the array, takes the answers of an earlier
// scan and keeps those of this one.
SourceReadCache::Kind direct_read_kind(const arrow_c::ArrayData& array, ArrayChecks* known = nullptr);

// The same for column `slot` of batch `batch` of a source view, the scan's
// answers kept with the array's decode cache for every other reader of it
// in the call (the row loop, other collectors, the export).
SourceReadCache::Kind direct_read_kind_at(SourceView& view, size_t batch, uint64_t slot);

// A nested source cell the caller already holds (as the row view hands
// them out).
void append_source_cell(OutputCollector& collector, size_t column, const SourceCell& cell);

// A missing value (a column the row does not have, or a back-filled one).
void append_missing(OutputCollector& collector, size_t column);

// Ends the row: columns without a value in it get a missing one, and the
// row counts. Returns the first failure of the row's appends, if any.
Status end_row(OutputCollector& collector);

}  // namespace tarnvel
