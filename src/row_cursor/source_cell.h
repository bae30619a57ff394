// Source cells: references to cells of nested input columns (List,
// FixedSizeList, LargeList, Struct) that stay in the source's Arrow data.
// The row view hands them out; only the output side resolves them, through
// the accessors below. A cell holds a non-owning registry handle and three
// numbers (SourceCell, row_cursor/source_id.h): it keeps nothing alive, and
// once the registry is gone every accessor fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "arrow_c/array_data.h"
#include "arrow_c/data_type.h"
#include "row_cursor/source_id.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionRegistry;
struct SourceCursor;

Result<SourceCell> create_source_cell(std::weak_ptr<ExecutionRegistry> registry, SourceId source_id, uint64_t row,
                                      uint64_t slot);

// The cursor the cell refers to (a new share).
Result<std::shared_ptr<SourceCursor>> resolve_source_cell_cursor(const SourceCell& cell);

// The index of the record batch holding the cell's row, and the row's
// offset within that batch.
Result<size_t> source_cell_batch_index(const SourceCell& cell);
Result<uint64_t> source_cell_row_in_batch(const SourceCell& cell);

// The column array of the cell's batch (shared, not copied; see
// arrow_c/array_data.h for what a share keeps alive).
Result<arrow_c::ArrayRef> source_cell_array(const SourceCell& cell);

// The Arrow field of the cell's slot in the source's schema (shared).
Result<arrow_c::FieldRef> source_cell_field(const SourceCell& cell);

// "nested source cell access is unsupported for {context} (source_id=SourceId(n), row={}, slot={})"
std::string nested_cell_error(const SourceCell& cell, std::string_view context);

}  // namespace tarnvel
