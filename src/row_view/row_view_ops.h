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

#include "row_cursor/source_cell.h"
#include "row_view/logical_row_view.h"
#include "row_view/row_view_error.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionState;

// A RENAME map: old name -> new name, keys unique, in the map's order.
using RenameMap = std::vector<std::pair<std::string, std::string>>;  // runtime/execution_state.h

// Trims Unicode White_Space and applies the full upper-case mapping; an empty
// result is an error.
Result<std::string> normalize_logical_name(std::string_view name);
// As above, with the view's error (InvalidAlias carrying the name as passed).
Result<std::string, RowViewError> normalize_logical_name_checked(std::string_view name);
// An Owned binding's name must be non-empty and already normalised.
Result<void, RowViewError> check_binding_name(std::string_view logical_name, std::string_view binding_name);
Result<NameMap<size_t>, RowViewError> build_logical_name_index(
    const std::vector<ColumnBinding>& bindings);

// A view over Source bindings: binds their cursors (giving them their id and
// the registry handle when they have none) and copies their Arrow fields.
Result<LogicalRowView, RowViewError> new_logical_row_view(const std::shared_ptr<ExecutionRegistry>& registry,
                                                          const std::vector<ColumnBinding>& bindings);
// One Source binding per cursor column, positioned on row 0; a RowViewError
// comes back as its display text.
Result<LogicalRowView> build_cursor_row_view(const std::shared_ptr<ExecutionRegistry>& registry,
                                             const std::shared_ptr<SourceCursor>& cursor);

Result<void, RowViewError> declare_owned_column(LogicalRowView& view, std::string_view name);
void reset_view_for_row(LogicalRowView& view, uint64_t row, size_t base_count);
Status begin_row_iteration(ExecutionState& state, int64_t counter);
Status set_automatic_value(ExecutionState& state, std::string_view name, LogicalValue value);
Status assign_logical_value(ExecutionState& state, std::string_view name, LogicalValue value);

// Absent (nullopt) when the view knows no such name. Automatic values come
// first, then a value written in this row, then the source.
Result<std::optional<ColumnValueRef>, RowViewError> lookup_logical_value(const LogicalRowView& view,
                                                                         std::string_view name);
// The same lookup into the caller's ref, for the paths that run for every
// row: true when found (the ref then holds the value), false when the view
// knows no such name (the ref is then left as it was).
Result<bool, RowViewError> lookup_logical_value_into(const LogicalRowView& view, std::string_view name,
                                                     ColumnValueRef& ref);
Result<ColumnValueRef, RowViewError> read_source_binding(const LogicalRowView& view, std::string_view logical_name,
                                                         SourceId source_id, uint64_t slot);
// Absent when the name is no column; an owned copy otherwise.
Result<std::optional<LogicalValue>> resolve_runtime_value(ExecutionState& state, std::string_view name);
Result<RuntimeValue> expect_scalar_value(const LogicalValue& value);
// The scalar a ref holds (for SourceScalar, a pointer into the ref or the
// decode cache), or the "scalar conversion" nested-cell text for a cell.
Result<const RuntimeValue*> expect_scalar_cell(const ColumnValueRef& ref);

Result<LogicalRowView, RowViewError> snapshot_row_view(const LogicalRowView& view, uint64_t row);
// What taking a snapshot on `row` checks, without taking it: every Source
// binding's cursor is there and holds a cell on that row.
Result<void, RowViewError> check_row_for_snapshot(const LogicalRowView& view, uint64_t row);
// The lookup that a snapshot on `row` would answer, without copying the
// view, into the caller's ref: the same bindings, source columns read on
// `row`, no automatic and no written values (an Owned column fails with
// OwnedValueMissing). True when found, false for a name the view does not
// know. The caller has passed check_row_for_snapshot for `row`.
Result<bool, RowViewError> lookup_logical_value_at_row(const LogicalRowView& view, std::string_view name,
                                                       uint64_t row, ColumnValueRef& ref);
// KEEP, DROP and RENAME, names compared ASCII-case-insensitively. Afterwards
// the step's written values are keyed by the kept bindings' new names only.
// With `origins`, which holds for each of the view's bindings the binding it
// started from (0, 1, ... before any projection), it then holds the same for
// the kept bindings, so that projections applied one after another trace
// back to the bindings they started from. A projection with no option keeps
// every binding and leaves `origins` as it is.
Result<void, RowViewError> apply_output_projection(LogicalRowView& view, const std::vector<std::string>& keep,
                                                   const std::vector<std::string>& drop, const RenameMap& rename,
                                                   std::vector<size_t>* origins = nullptr);

// One entry per binding, in order, borrowed from the view.
struct ColumnRef {
  const ColumnBinding* binding = nullptr;                       // logical name and kind
  const std::shared_ptr<const ArrowFieldInfo>* field = nullptr;  // holds null for Owned bindings
};
std::vector<ColumnRef> collect_column_refs(const LogicalRowView& view);

}  // namespace tarnvel
