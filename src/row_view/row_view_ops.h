// Operations on the logical row view that the rest of the engine calls:
// building a view over a registered source, the per-row reset, the automatic
// values, writes, lookups by logical name, projection and snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "row_view/logical_row_view.h"
#include "row_view/row_view_error.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionState;  // runtime/execution_state.h

// Trims Unicode White_Space and applies the full upper-case mapping; an empty
// result is an error.
Result<std::string> normalize_logical_name(std::string_view name);

Result<LogicalRowView> build_cursor_row_view(const std::shared_ptr<ExecutionRegistry>& registry,
                                             const std::shared_ptr<SourceCursor>& cursor);
Result<void, RowViewError> declare_owned_column(LogicalRowView& view, std::string_view name);
void reset_view_for_row(LogicalRowView& view, uint64_t row, size_t base_count);
Status begin_row_iteration(ExecutionState& state, int64_t counter);
Status set_automatic_value(ExecutionState& state, std::string_view name, LogicalValue value);
Status assign_logical_value(ExecutionState& state, std::string_view name, LogicalValue value);

// Absent (nullopt) when the view knows no such name.
Result<std::optional<ColumnValueRef>, RowViewError> lookup_logical_value(const LogicalRowView& view,
                                                                         std::string_view name);
// Absent when the name is no column; an owned copy otherwise.
Result<std::optional<LogicalValue>> resolve_runtime_value(ExecutionState& state, std::string_view name);
Result<RuntimeValue> expect_scalar_value(const LogicalValue& value);

Result<LogicalRowView, RowViewError> snapshot_row_view(const LogicalRowView& view, uint64_t row);
Result<void, RowViewError> apply_output_projection(LogicalRowView& view, const std::vector<std::string>& keep,
                                                   const std::vector<std::string>& drop,
                                                   const std::vector<std::pair<std::string, std::string>>& rename);

// "nested source cell access is unsupported for {context} (source_id=SourceId(n), row={}, slot={})"
std::string nested_cell_error(const SourceCell& cell, std::string_view context);

}  // namespace tarnvel
