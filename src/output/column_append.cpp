/*
 * Appends one output row at a time into the collector's columns, then ends the row by padding or
 * checking every column. Columns are found by position in column_order through a cached pointer
 * index, cell_lists, which is rebuilt when the number of names or buffers changes. A source cell
 * is copied straight from its input array when the array's type allows it; otherwise it is decoded
 * with read_cursor_cell_into and appended as a value or a source cell. The direct-read decision is
 * kept per array in source_array_kinds, and the located array is kept per column in source_read. A
 * missing column, a failed allocation or a failed read is recorded once on the collector, and
 * end_row reports it and clears the flag.
 */
#include "output/column_append.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "source_view/array_checks.h"
#include "source_view/source_view.h"
#include "support/internal_failure.h"

namespace tarnvel {
namespace {

constexpr const char* kOutOfMemory = "out of memory while collecting output rows";

// Only the first failure of a row is kept; later ones are dropped until end_row clears
// append_failed.
void record_failure(OutputCollector& collector, std::string message) {
  if (collector.append_failed) return;
  collector.append_failed = true;
  collector.append_failure = std::move(message);
}

// The columns of the collector in column order (rebuilt when columns were
// added since).
const std::vector<OutputColumn*>& columns_of(OutputCollector& collector) {
  CellListIndex& index = collector.cell_lists;
  // The index is stale when its length differs from column_order or when buffers were added to
  // column_cells since it was built. Comparing counts is enough to notice new columns.
  if (index.lists.size() != collector.column_order.size() || index.list_count != collector.column_cells.size()) {
    index.lists.clear();
    for (const std::string& name : collector.column_order) {
      auto found = collector.column_cells.find(name);
      // A name without a buffer gets a null entry, so that positions stay aligned with
      // column_order.
      OutputColumn* column = found == collector.column_cells.end() ? nullptr : &found->second;
      // In generic mode every column is demoted whenever the index is rebuilt, so a column added
      // later is demoted once it enters the index.
      if (column != nullptr && collector.generic_columns) column->demote();
      index.lists.push_back(column);
    }
    index.list_count = collector.column_cells.size();
  }
  return index.lists;
}

OutputColumn* column_at(OutputCollector& collector, size_t column) {
  // The common case first: the index is current and the column exists.
  const CellListIndex& index = collector.cell_lists;
  // The same staleness test as columns_of, checked inline so that the usual lookup skips the
  // rebuild call.
  if (column < index.lists.size() && index.lists.size() == collector.column_order.size() &&
      index.list_count == collector.column_cells.size() && index.lists[column] != nullptr) {
    return index.lists[column];
  }
  const std::vector<OutputColumn*>& columns = columns_of(collector);
  if (column < columns.size() && columns[column] != nullptr) return columns[column];
  // The name is used when the position lies within column_order, and the number otherwise: column
  // 7 with three names gives "output column index out of range: 7".
  record_failure(collector, column < collector.column_order.size()
                                ? "missing output column buffer for '" + collector.column_order[column] + "'"
                                : "output column index out of range: " + std::to_string(column));
  return nullptr;
}

// Runs one append, turning a failed allocation into the row's failure.
template <typename Append>
void guarded(OutputCollector& collector, size_t column, Append append) {
  // A missing column has already been recorded by column_at. Only allocation failures (bad_alloc
  // and length_error) are caught here; any other exception propagates.
  OutputColumn* target = column_at(collector, column);
  if (target == nullptr) return;
  try {
    append(*target);
  } catch (const std::bad_alloc&) {
    record_failure(collector, kOutOfMemory);
  } catch (const std::length_error&) {
    record_failure(collector, kOutOfMemory);
  }
}

// Points the cache at the input array holding (`slot`, `row`) of `cursor`
// and decides how its cells are read: directly for the types whose decoded
// value is a plain copy of the element, through the decoder otherwise.
void locate_source_array(OutputCollector& collector, SourceReadCache& cache, const SourceCursor& cursor,
                         uint64_t slot, uint64_t row) {
  // The cache is reset first, so an early return below leaves no pointer to a previously located
  // array.
  cache = SourceReadCache{};
  if (!cursor.view || !cursor.source_id || slot >= cursor.column_names.size() || row >= cursor.row_count) return;
  const SourceView& view = *cursor.view;
  if (slot >= view.column_names.size() || row >= view.row_count) return;
  // batch_starts holds each batch's first row in ascending order. With starts {0, 100, 250} and
  // row 120, upper_bound lands on 250, so the batch is 1 and first_row is 100.
  auto after = std::upper_bound(view.batch_starts.begin(), view.batch_starts.end(), row);
  if (after == view.batch_starts.begin()) return;
  const size_t batch = static_cast<size_t>(after - view.batch_starts.begin()) - 1;
  if (batch >= view.batches.size() || slot >= view.batches[batch].columns.size()) return;
  const arrow_c::ArrayRef& array = view.batches[batch].columns[slot];
  if (!array || !array->type) return;
  cache.cursor = &cursor;
  cache.slot = slot;
  cache.first_row = view.batch_starts[batch];
  // The covered rows run from the batch start to the start plus the array length.
  cache.end_row = cache.first_row + static_cast<uint64_t>(array->length);
  cache.array = array;
  // The kind is memoised by array pointer, so the type checks run once per input array.
  if (auto known = collector.source_array_kinds.find(array.get()); known != collector.source_array_kinds.end()) {
    cache.kind = known->second;
    return;
  }
  cache.kind = direct_read_kind_at(*cursor.view, batch, slot);
  collector.source_array_kinds.emplace(array.get(), cache.kind);
}

// Appends the cell straight from the input array; false (nothing appended)
// when the decoder must read it.
bool append_direct(OutputCollector& collector, OutputColumn& column, const SourceCursor& cursor, uint64_t slot,
                   uint64_t row) {
  SourceReadCache& cache = column.source_read;
  // The cache is reused only for the same cursor and slot, with the row inside the located array's
  // range.
  if (cache.cursor != &cursor || cache.slot != slot || row < cache.first_row || row >= cache.end_row) {
    locate_source_array(collector, cache, cursor, slot, row);
  }
  // The range is tested again because relocation may have failed and left the cache reset.
  if (cache.kind == SourceReadCache::Kind::Decode || row < cache.first_row || row >= cache.end_row) return false;
  // The array's own offset is added because the element index counts from the start of the array's
  // buffers.
  const int64_t index = cache.array->offset + static_cast<int64_t>(row - cache.first_row);
  // The column first tries to extend its current run. When it declines, the element is appended on
  // its own.
  if (!column.extend_run(cache.array, index, cache.kind)) column.append_element(*cache.array, index, cache.kind);
  return true;
}

}  // namespace

SourceReadCache::Kind direct_read_kind_at(SourceView& view, size_t batch, uint64_t slot) {
  // When the view has no decode cache for this batch and slot, no checks are passed and
  // direct_read_kind works without them.
  ArrayChecks* checks = batch < view.decode_caches.size() && slot < view.decode_caches[batch].size()
                            ? &view.decode_caches[batch][slot].checks
                            : nullptr;
  return direct_read_kind(*view.batches[batch].columns[slot], checks);
}

SourceReadCache::Kind direct_read_kind(const arrow_c::ArrayData& array, ArrayChecks* known) {
  // The values buffer is at index 1. An empty array needs none.
  const bool has_values = array.length == 0 || (array.buffers.size() > 1 && array.buffers[1] != nullptr);
  switch (array.type->id) {
    case arrow_c::TypeId::Int64:
      if (has_values) return SourceReadCache::Kind::Int64;
      break;
    case arrow_c::TypeId::Float64:
      if (has_values) return SourceReadCache::Kind::Float64;
      break;
    case arrow_c::TypeId::Boolean:
      if (has_values) return SourceReadCache::Kind::Bool;
      break;
    case arrow_c::TypeId::Timestamp:
      if (has_values) return SourceReadCache::Kind::Timestamp;
      break;
    case arrow_c::TypeId::Date32:
      // Dates are read directly only when date32_days_in_python_years accepts the array.
      if (has_values && date32_days_in_python_years(array, known)) return SourceReadCache::Kind::Date32;
      break;
    case arrow_c::TypeId::Decimal128:
      // A negative scale the decoder refuses, and so the output.
      if (has_values && array.type->scale >= 0) return SourceReadCache::Kind::Decimal128;
      break;
    case arrow_c::TypeId::Utf8:
      // Text types skip the values-buffer test; text_offsets_readable alone decides.
      if (text_offsets_readable(array, known)) return SourceReadCache::Kind::Utf8;
      break;
    case arrow_c::TypeId::LargeUtf8:
      if (text_offsets_readable(array, known)) return SourceReadCache::Kind::LargeUtf8;
      break;
    default:
      break;
  }
  // Every other type, and any failed check above, goes through the decoder.
  return SourceReadCache::Kind::Decode;
}

bool append_source_rows_to(OutputCollector& collector, OutputColumn& column, const SourceCursor& cursor,
                           uint64_t slot, uint64_t first_row, uint64_t count) {
  // Zero rows is success with nothing appended.
  if (count == 0) return true;
  // The first row also locates the array. A false result means nothing was appended, and the
  // caller decodes every row.
  if (!append_direct(collector, column, cursor, slot, first_row)) return false;
  uint64_t row = first_row + 1;
  const SourceReadCache& cache = column.source_read;
  // This is the bulk path, taken when every remaining row lies in the first row's array. For
  // example, first_row 10, count 5 and range [0, 100) copy rows 11 to 14 starting at the array
  // offset plus 11.
  if (count > 1 && row >= cache.first_row && first_row + count <= cache.end_row) {
    // The rest of the rows continue the first one's run, or are copied at once.
    const int64_t index = cache.array->offset + static_cast<int64_t>(row - cache.first_row);
    if (!column.extend_last_run(cache.array, index, static_cast<size_t>(count - 1)))
      column.append_copied_elements(*cache.array, index, static_cast<size_t>(count - 1), cache.kind);
    return true;
  }
  // Rows that cross into another batch are appended one at a time. A later array whose kind needs
  // decoding is an internal failure, because the first row has already been appended directly.
  for (; row < first_row + count; ++row) {
    if (!append_direct(collector, column, cursor, slot, row)) internal_failure("a source cell read directly was refused");
  }
  return true;
}

// An allocation failure is recorded and still returns true, so the caller does not also try the
// decoder. False means the column is missing or the cell needs decoding.
bool append_source_directly(OutputCollector& collector, size_t column, const SourceCursor& cursor, uint64_t slot,
                            uint64_t row) {
  OutputColumn* target = column_at(collector, column);
  if (target == nullptr) return false;
  try {
    return append_direct(collector, *target, cursor, slot, row);
  } catch (const std::bad_alloc&) {
    record_failure(collector, kOutOfMemory);
  } catch (const std::length_error&) {
    record_failure(collector, kOutOfMemory);
  }
  return true;
}

// This is a linear search, and the first matching name wins.
std::optional<size_t> find_output_column(const OutputCollector& collector, std::string_view name) {
  for (size_t i = 0; i < collector.column_order.size(); ++i) {
    if (collector.column_order[i] == name) return i;
  }
  return std::nullopt;
}

void append_scalar(OutputCollector& collector, size_t column, const RuntimeValue& value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append(value); });
}

void append_number(OutputCollector& collector, size_t column, double value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_number(value); });
}

void append_integer(OutputCollector& collector, size_t column, int64_t value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_integer(value); });
}

void append_text(OutputCollector& collector, size_t column, std::string_view value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_text(value); });
}

void append_bool(OutputCollector& collector, size_t column, bool value) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_bool(value); });
}

void append_missing(OutputCollector& collector, size_t column) {
  guarded(collector, column, [](OutputColumn& target) { target.append_null(); });
}

void append_source_cell(OutputCollector& collector, size_t column, const SourceCell& cell) {
  guarded(collector, column, [&](OutputColumn& target) { target.append_source_cell(cell); });
}

void append_source(OutputCollector& collector, size_t column, SourceId source, uint64_t slot, uint64_t row) {
  if (!collector.registry) {
    record_failure(collector, "output collector has no execution registry");
    return;
  }
  const std::vector<RegisteredSource>& sources = collector.registry->sources;
  // For an unknown source or an empty cursor, lookup_source supplies the registry's error text.
  if (source.value >= sources.size() || !sources[source.value].cursor) {
    // The registry's own words for an unknown source.
    auto cursor = lookup_source(*collector.registry, source);
    record_failure(collector, cursor.ok() ? "source cursor is not available"
                                          : display_source_registry_error(cursor.error()));
    return;
  }
  const SourceCursor& cursor = *sources[source.value].cursor;
  // Generic columns never take the direct path. Otherwise the decoder is used only when the direct
  // append declines.
  if (!collector.generic_columns && append_source_directly(collector, column, cursor, slot, row)) return;
  const RuntimeValue* borrowed = nullptr;
  RuntimeValue value;
  std::optional<SourceCell> cell;
  // The read sets either a borrowed value, an owned value or a source cell.
  Status read = read_cursor_cell_into(cursor, row, slot, borrowed, value, cell);
  if (!read.ok()) {
    record_failure(collector, std::move(read).error());
    return;
  }
  if (cell) {
    append_source_cell(collector, column, *cell);
  } else {
    // The borrowed value is preferred when it is set, and the owned copy is used otherwise.
    append_scalar(collector, column, borrowed != nullptr ? *borrowed : value);
  }
}

// After a row, each column must hold exactly row_count + 1 values. A column one short (not written
// this row) gets a null, and any other count fails. For example, with row_count 4 a column holding
// 4 gets a null, 5 passes, and 3 or 6 fails.
Status end_row(OutputCollector& collector) {
  const std::vector<OutputColumn*>& columns = columns_of(collector);
  const uint64_t rows = collector.row_count + 1;
  for (size_t i = 0; i < columns.size(); ++i) {
    OutputColumn* column = columns[i];
    if (column == nullptr) continue;
    if (column->size() + 1 == rows) {
      try {
        column->append_null();
      } catch (const std::bad_alloc&) {
        record_failure(collector, kOutOfMemory);
      }
    } else if (column->size() != rows) {
      record_failure(collector, "output column '" + collector.column_order[i] + "' got " +
                                    std::to_string(column->size()) + " values for " + std::to_string(rows) + " rows");
    }
  }
  if (collector.append_failed) {
    collector.append_failed = false;
    // On failure the flag is cleared for the next row and row_count is not advanced.
    return fail(std::move(collector.append_failure));
  }
  collector.row_count = rows;
  return ok_status();
}

}  // namespace tarnvel
