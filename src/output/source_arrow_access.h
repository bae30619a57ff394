// What the output side reads of the imported input data, in the terms of
// the engine's own C Data layer: the Arrow fields of source columns and the
// column arrays that nested source cells point into.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "arrow_c/abi.h"
#include "arrow_c/export_schema.h"
#include "row_cursor/source_id.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionRegistry;  // row_cursor/execution_registry.h
struct ArrowFieldInfo;     // source_view/

// A copy of a source column's Arrow field (name, type, nullability, metadata).
Result<arrow_c::OwnedSchema> describe_source_field(const ArrowFieldInfo& field);

// For each registered source in registration order that has a column whose
// name equals `name` ignoring ASCII case: the first such column's slot and
// its schema field, or no field when the slot lies beyond the schema's fields.
struct SourceColumnMatch {
  uint64_t slot = 0;
  std::shared_ptr<const ArrowFieldInfo> field;
};
std::vector<SourceColumnMatch> match_source_columns(const ExecutionRegistry& registry, std::string_view name);

// The column array that a nested source cell lies in, ready to be exported
// as a view: the data type of the column, the array itself, the part of it
// that belongs to the cell's batch, and the handle that keeps both alive.
struct SourceColumnArray {
  const arrow_c::ArrowSchema* type = nullptr;
  const arrow_c::ArrowArray* array = nullptr;
  int64_t offset = 0;
  int64_t length = 0;
  std::shared_ptr<const void> keep_alive;
};

// The accessors of a nested source cell; each error is the input side's text.
Result<arrow_c::OwnedSchema> source_cell_field_schema(const SourceCell& cell);
Result<uint64_t> source_cell_batch(const SourceCell& cell);
Result<uint64_t> source_cell_batch_row(const SourceCell& cell);
Result<SourceColumnArray> source_cell_column_array(const SourceCell& cell);

}  // namespace tarnvel
